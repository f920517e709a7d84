// The key API's routes that move keys between the local store, the service, the legacy key
// tool and the user's disk, and the unread counts of the group.
#include <mutex>

#include "base/log.hpp"
#include "base/time.hpp"
#include "crypto/pgp.hpp"
#include "keys/api_support.hpp"
#include "keys/handlers.hpp"
#include "keys/key_store.hpp"
#include "keys/key_sync.hpp"
#include "keys/legacy_export.hpp"
#include "keys/service_call.hpp"
#include "service/contacts_api.hpp"
#include "service/json_codec.hpp"
#include "session/locks.hpp"
#include "store/db.hpp"

namespace qvx::keys {

namespace log = base::log;
using namespace api;

namespace {

// Builds the std::string first, so that the literal does not reach store::Value as a bare pointer.
store::Value Text(const char* s) { return store::Value(std::string(s)); }

// Keeps the service's record id and the upload time on an uploaded row.
void MarkUploaded(store::PgpKey& row, const service::PgpKey& record) {
  // Both fields are set in memory and then written with the rest of the row, so the row must be
  // one that was read from the store under the lock the caller still holds.
  row.ServerKeyId = record.Id;
  row.UploadedAt = base::NowUnix();
  // A failed write is logged and not passed on: the service already has the key, so the caller
  // still answers as for a finished upload.
  if (auto st = store::UpdatePgpKeyById(row); !st) log::Error("pgp key upload:", st.error().message);
}

// The armored private key as a file download, nothing after the key text.
void SendKeyFile(Response& response, const std::string& content) {
  response.Send(200, "text/plain;charset=UTF-8", content);
  response.SetHeader("Content-Description", "File Transfer");
  response.SetHeader("Content-Disposition", "attachment; filename=pgp.private.key.asc");
  response.SetHeader("Expires", "0");
  response.SetHeader("Cache-Control", "must-revalidate");
  response.SetHeader("Pragma", "public");
  response.SetHeader("Content-Length", std::to_string(content.size()));
}

}  // namespace

// Adds a private row only for a key whose public row the user already has. The key id and
// fingerprint are taken from that public row, so the two halves stay paired by key id.
void StoreSecretKey(Request& request, Response& response) {
  StoreSecretKeyRequest form{request.Input("passphrase"), request.Input("key_id")};
  if (auto invalid = mime::IsValid(form)) return Invalid(response, *invalid);
  Caller c = CurrentCaller();
  auto rows = UserKeys(c.user, {{"KeyId", store::Value(form.KeyId)}, {"KeyType", Text(store::kKeyTypePublic)}}, 1);
  // With a limit of 1 the list holds one row or none, so this is the test for "no such public
  // key".
  if (rows.size() != 1) return NoBody(response, 404);
  auto content = GetPrivateKeyContent(form.KeyId, form.Passphrase);
  if (!content) return Error(response, 401, "netpgp", content.error().message);
  // Taken over inactive: the user's current keys stay as they are.
  store::PgpKey priv = NewRow(c.user, store::kKeyTypePrivate, rows.front().KeyId, rows.front().Fingerprint, *content, 0);
  if (auto id = store::AddPgpKey(priv); !id) return Error(response, 401, "sqlite", id.error().message);
  NoBody(response, 204);
  // Reached only when the key content was obtained with this passphrase and the row was stored;
  // each failure above returns first.
  RememberKeyPassphrase(c.user, request.session, form.Passphrase);
}

// The form field secret_key carries a key id: it is matched against KeyId, and the row looked up
// is the public one. No key material comes in with the request.
void UploadPublicKey(Request& request, Response& response) {
  UploadPublicKeyRequest form{request.Input("secret_key")};
  if (auto invalid = mime::IsValid(form)) return Invalid(response, *invalid);
  Caller c = CurrentCaller();
  // The row is written back whole after the upload: no rewrite may come in between.
  std::lock_guard lock(session::KeyRewriteLock());
  auto rows = UserKeys(c.user, {{"KeyId", store::Value(form.SecretKey)}, {"KeyType", Text(store::kKeyTypePublic)}}, 1);
  if (rows.size() != 1) return NoBody(response, 404);
  store::PgpKey& row = rows.front();
  int status = 0;
  auto reply = service::UploadNewPgpKey(c.tokens, row.KeyType, row.KeyId, row.Content, row.Purpose, 0,
                                        DeviceId(c.user), status);
  Conclude(reply, "POST", "/keys", status);
  // A reply that is ok is not enough, the status must be 201 as well. With an ok reply and status
  // 200, for instance, the row would keep its old ServerKeyId and UploadedAt and the caller would
  // get a service error.
  if (!reply.ok() || status != 201) return ServiceError(response, status, reply.Error);
  MarkUploaded(row, *reply.Value);
  Json(response, 201, {{"key", service::ToJson(*reply.Value)}});
}

// Uploads the user's active private e-mail keys one by one and answers with the number the service
// accepted. The lock is held over the whole loop, since each row is read before the first upload
// and written after its own.
void UploadPrivateKey(Request& request, Response& response) {
  Caller c = CurrentCaller();
  // The rows are written back whole after their uploads: no rewrite may come in between.
  std::lock_guard lock(session::KeyRewriteLock());
  auto rows = UserKeys(c.user,
                       {{"KeyType", Text(store::kKeyTypePrivate)},
                        {"Purpose", Text(store::kPurposeEmail)},
                        {"IsActive", store::Value(std::int64_t{1})}},
                       100);
  if (rows.empty()) return NoBody(response, 204);
  const std::string ttl = request.Input("time_to_live");
  // An empty time_to_live goes to the service as -1, which keeps it apart from a given value: ""
  // becomes -1, while "0" goes through Number.
  const std::int64_t time_to_live = ttl.empty() ? -1 : Number(ttl);
  const std::string device = DeviceId(c.user);
  std::int64_t submitted = 0;
  for (auto& row : rows) {
    int status = 0;
    // The armored key exactly as stored: still locked with the user's passphrase.
    auto reply = service::UploadNewPgpKey(c.tokens, row.KeyType, row.KeyId, row.Content, row.Purpose, time_to_live,
                                          device, status);
    Conclude(reply, "POST", "/keys", status, &c.tokens);
    // A refused upload is neither counted nor does it end the loop. With three rows and the second
    // refused, the answer is 202 with submitted 2, and only the first and third rows are marked.
    if (reply.ok() && status == 201) {
      MarkUploaded(row, *reply.Value);
      ++submitted;
    }
  }
  Json(response, 202, {{"submitted", submitted}});
}

// Fetches the service's private key record, proves the passphrase on it, and stores it as the
// active private key. The service call and the unlocking are done before the lock is taken; the
// lock covers only the work on the local store.
void DownloadPrivateKey(Request& request, Response& response) {
  PgpKeyGenerateRequest form{request.Input("passphrase")};
  if (auto invalid = mime::IsValid(form)) return Invalid(response, *invalid);
  Caller c = CurrentCaller();
  // Known keys are refused before the passphrase is tried.
  auto [record, needed] = CheckPrivateKeySync();
  // A missing record and a record that needs no download get the same 406.
  if (!record || !needed) return NoBody(response, 406);
  auto pair = crypto::ImportPrivateKey(record->Content, form.Passphrase);
  if (!pair) return Error(response, 401, "netpgp", pair.error().message);
  {
    std::lock_guard lock(session::KeyRewriteLock());
    // Checked again under the lock: the sync check above ran without it, so a second request may
    // have stored the same record in the meantime.
    if (store::GetPgpKeyByServerId(record->Id)) {
      return Error(response, 401, "netpgp", "Private key already exists in Keychain");
    }
    // The service's content byte for byte, still locked with the passphrase.
    store::PgpKey priv = NewRow(c.user, store::kKeyTypePrivate, pair->KeyId, pair->Fingerprint, record->Content, 1);
    priv.ServerKeyId = record->Id;
    priv.IsSynced = 1;
    priv.Uids = pair->UidEmails;
    // Disabling comes before adding, as the new row is itself active and would otherwise be
    // switched off too. Both steps share a transaction, so a failed insert leaves the earlier
    // private key active. Public rows are not touched.
    auto stored = store::InTransaction([&]() -> base::Status {
      if (auto st = store::DisableAllActivePgpKeys(c.user, store::kKeyTypePrivate); !st) return st;
      if (auto id = store::AddPgpKey(priv); !id) return id.error();
      return {};
    });
    if (!stored) return Error(response, 401, "sqlite", stored.error().message);
    // The user record is read here, under the lock, and pointed at the new row's id. A failure is
    // only logged, because the key itself is already stored.
    if (auto user = store::GetQvxUserByQvxId(c.user)) {
      user->ActivePrivateKeyId = priv.Id;
      if (auto st = store::UpdateQvxUserById(*user); !st) log::Error("DownloadPrivateKey:", st.error().message);
    }
  }
  Json(response, 200, {{"success", true}});
  RememberKeyPassphrase(c.user, request.session, form.Passphrase);
}

// Reconciles the local store with the service's key list and then reports on the private key. The
// check must follow SyncPGPKeys, or it would describe the state before the sync.
void Sync(Request& request, Response& response) {
  Caller c = CurrentCaller();
  int status = 0;
  auto reply = service::GetPGPKeys(c.tokens, request.Input("purpose"), status);
  Conclude(reply, "GET", "/keys", status);
  if (!reply.ok()) return ServiceError(response, status, reply.Error);
  // Without a user record the sync is skipped, but the check below still runs and is answered.
  if (auto user = store::GetQvxUserByQvxId(c.user)) SyncPGPKeys(*user, *reply.Value);
  const auto check = CheckPrivateKeySyncStatus();
  // A failed check is still answered with 200; "success" tells the client. The other two flags are
  // forced to false then, so leftover values never pass for findings: ok false with key_found true
  // gives key_found false.
  Json(response, 200, {{"success", check.ok}, {"key_found", check.ok && check.key_found},
                       {"synched", check.ok && check.synched}});
}

void ExportPrivateKey(Request&, Response& response) {
  Caller c = CurrentCaller();
  auto rows = UserKeys(c.user,
                       {{"KeyType", Text(store::kKeyTypePrivate)},
                        {"Purpose", Text(store::kPurposeEmail)},
                        {"IsActive", store::Value(std::int64_t{1})}},
                       100);
  if (rows.empty()) return NoBody(response, 404);
  // The stored text goes out unchanged, so no passphrase is needed. If several rows match, the
  // first one is sent.
  SendKeyFile(response, rows.front().Content);
}

void ExportInactivePrivateKey(Request& request, Response& response) {
  Caller c = CurrentCaller();
  // Private main keys only: an inactive public row or a retired password key is no export.
  auto rows = UserKeys(c.user,
                       {{"KeyId", store::Value(Param(request, "key_id"))},
                        {"KeyType", Text(store::kKeyTypePrivate)},
                        {"Purpose", Text(store::kPurposeEmail)},
                        {"IsActive", store::Value(std::int64_t{0})}},
                       100);
  if (rows.empty()) return NoBody(response, 404);
  SendKeyFile(response, rows.front().Content);
}

// Turns the unread counts it is handed into JSON and does nothing else: account 7 with 3 unread
// messages becomes [{"email_account_id":7,"total":3}], in the order of the list.
void SignMessage(Request&, Response& response, const std::vector<session::AccountUnread>& counts) {
  // No counts give null and not an empty array, so a client has to accept both shapes.
  if (counts.empty()) return Json(response, 200, nullptr);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& count : counts) out.push_back({{"email_account_id", count.EmailAccountId}, {"total", count.Total}});
  Json(response, 200, out);
}

}  // namespace qvx::keys
