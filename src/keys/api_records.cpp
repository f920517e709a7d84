// The key API's routes that pass the service's key records through, the two that read the
// local key store, and the import of a key file.
#include <mutex>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "crypto/pgp.hpp"
#include "keys/api_support.hpp"
#include "keys/handlers.hpp"
#include "keys/key_sync.hpp"
#include "keys/service_call.hpp"
#include "keys/temp_file.hpp"
#include "service/contacts_api.hpp"
#include "service/json_codec.hpp"
#include "session/locks.hpp"
#include "store/db.hpp"

namespace qvx::keys {

namespace log = base::log;
using namespace api;
using web::Request;
using web::Response;

// Passes the service's key list through without looking at the local store; the purpose from the
// request goes to the service as it came.
void GetAll(Request& request, Response& response) {
  Caller c = CurrentCaller();
  int status = 0;
  auto reply = service::GetPGPKeys(c.tokens, request.Input("purpose"), status);
  Conclude(reply, "GET", "/keys", status);
  if (!reply.ok()) return ServiceError(response, status, reply.Error);
  // Starting from an explicit array makes an empty list come out as "keys": [] and not as null.
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& k : *reply.Value) keys.push_back(service::ToJson(k));
  Json(response, 200, {{"keys", keys}});
}

void GetOne(Request& request, Response& response) {
  Caller c = CurrentCaller();
  const std::int64_t id = Number(Param(request, "id"));
  int status = 0;
  auto reply = service::GetPgpKey(c.tokens, id, status);
  // The path is built from the parsed id, so it names the record that was really asked for and not
  // the raw route text.
  Conclude(reply, "GET", "/keys/" + std::to_string(id), status);
  if (!reply.ok()) return ServiceError(response, status, reply.Error);
  Json(response, 200, {{"key", service::ToJson(*reply.Value)}});
}

// Changes only the service's record: a local row for the same key keeps its content. The form is
// validated before the service is called.
void Put(Request& request, Response& response) {
  PgpKeyUpdateRequest form{request.Input("content"), Number(request.Input("time_to_live"))};
  if (auto invalid = mime::IsValid(form)) return Invalid(response, *invalid);
  Caller c = CurrentCaller();
  const std::int64_t id = Number(Param(request, "id"));
  int status = 0;
  auto reply = service::UpdatePgpKey(c.tokens, id, form.Content, form.TimeToLive, status);
  Conclude(reply, "PUT", "/keys/" + std::to_string(id), status);
  if (!reply.ok()) return ServiceError(response, status, reply.Error);
  // Each successful update is answered with 204, whatever success status the service gave.
  NoBody(response, 204);
}

// The service's status becomes the answer's status, for success and failure alike, and no error
// body is sent. Local rows stay as they are.
void Delete(Request& request, Response& response) {
  Caller c = CurrentCaller();
  const std::int64_t id = Number(Param(request, "id"));
  int status = 0;
  auto reply = service::DeletePgpKey(c.tokens, id, status);
  Conclude(reply, "DELETE", "/keys/" + std::to_string(id), status);
  NoBody(response, status);
}

void PrivateKey(Request&, Response& response) {
  Caller c = CurrentCaller();
  int status = 0;
  auto reply = service::GetPrivatePGPKeys(c.tokens, status);
  Conclude(reply, "GET", "/keys/private_key", status);
  if (!reply.ok()) return ServiceError(response, status, reply.Error);
  Json(response, 200, {{"key", service::ToJson(*reply.Value)}});
}

// Needs two calls, because the service deletes by record id and the id is known only from the
// record itself.
void RemovePrivateKey(Request&, Response& response) {
  Caller c = CurrentCaller();
  int status = 0;
  auto key = service::GetPrivatePGPKeys(c.tokens, status);
  Conclude(key, "GET", "/keys/private_key", status, &c.tokens);
  // A failed fetch is answered with 404 whatever its cause, so the service's own status is not
  // visible to the client here.
  if (!key.ok()) return NoBody(response, 404);
  // This call overwrites status, so the final answer reports the deletion and not the fetch before
  // it.
  auto removed = service::DeletePgpKey(c.tokens, key.Value->Id, status);
  Conclude(removed, "DELETE", "/keys/" + std::to_string(key.Value->Id), status);
  NoBody(response, status);
}

void PrivateKeyExists(Request&, Response& response) {
  Caller c = CurrentCaller();
  int status = 0;
  auto reply = service::PrivateKeyExists(c.tokens, status);
  Conclude(reply, "GET", "/keys/private_key/exists", status);
  if (!reply.ok()) return ServiceError(response, status, reply.Error);
  // A missing key is a normal answer, 200 with "exists": false; an error status means that the
  // question itself failed.
  Json(response, 200, {{"exists", reply.Value->Exists}});
}

// Follows the user record's ActivePublicKeyId to the local row, so it returns the key that record
// names and does not search for active rows.
void GetPublicKey(Request&, Response& response) {
  Caller c = CurrentCaller();
  auto user = store::GetQvxUserByQvxId(c.user);
  // Ids of zero or below count as "no active key" and are not looked up.
  if (!user || user->ActivePublicKeyId <= 0) return NoBody(response, 404);
  auto row = store::GetPgpKeyById(user->ActivePublicKeyId);
  // The row was fetched by id alone, so its owner is compared here; a row of another user looks to
  // the client like a missing one.
  if (!row || row->PgpKeyQvxUserId != c.user) return NoBody(response, 404);
  Json(response, 200, {{"key", {{"key_id", row->KeyId}, {"fingerprint", row->Fingerprint}, {"content", row->Content}}}});
}

void GetInactiveKeys(Request&, Response& response) {
  Caller c = CurrentCaller();
  // Queries the fields directly and does not load whole rows: only the three columns named below
  // are read, and the key text is not among them. The owner has to be part of the filter, as
  // nothing else limits the query to this user.
  store::ListQuery q;
  q.query = {{"PgpKeyQvxUserId", store::Value(c.user)},
             {"KeyType", store::Value(std::string(store::kKeyTypePrivate))},
             {"Purpose", store::Value(std::string(store::kPurposeEmail))},
             {"IsActive", store::Value(std::int64_t{0})}};
  q.fields = {"Fingerprint", "KeyId", "RevokedAt"};
  q.limit = 100;
  auto rows = store::GetAllPgpKeyFields(q);
  if (!rows) {
    log::Error("GetInactiveKeys:", rows.error().message);
    return Error(response, 500, "sqlite", rows.error().message);
  }
  // No inactive keys give null, not an empty array, while a failed read was already answered with
  // 500 above.
  if (rows->empty()) return Json(response, 200, nullptr);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : *rows) {
    // at() throws on a missing name, so each name used here must also stand in q.fields.
    out.push_back({{"Fingerprint", m.at("Fingerprint").AsText()},
                   {"KeyId", m.at("KeyId").AsText()},
                   {"RevokedAt", m.at("RevokedAt").AsInt()}});
  }
  Json(response, 200, out);
}

namespace {

// Uploads a freshly stored public key; on 201 keeps the record's id and the upload time on
// the row. Returns the reply and its status.
service::Reply<service::PgpKey> UploadPublic(Caller& c, store::PgpKey& row, int& status) {
  // The row must already be in the store, since the write below finds it by its id. The caller
  // must hold the key rewrite lock, as the row is written back after the service call.
  auto reply = service::UploadNewPgpKey(c.tokens, row.KeyType, row.KeyId, row.Content, row.Purpose, 0,
                                        DeviceId(c.user), status);
  Conclude(reply, "POST", "/keys", status, &c.tokens);
  // On any other outcome the row stays as it was, and the caller decides from the reply and the
  // status what to answer.
  if (reply.ok() && status == 201) {
    row.ServerKeyId = reply.Value->Id;
    row.UploadedAt = base::NowUnix();
    if (auto st = store::UpdatePgpKeyById(row); !st) log::Error("pgp key upload:", st.error().message);
  }
  return reply;
}

// Names the key without its text; both imports answer with this on success.
nlohmann::ordered_json KeyIds(const crypto::PGPKeyPair& pair) {
  return {{"key", {{"key_id", pair.KeyId}, {"fingerprint", pair.Fingerprint}}}};
}

// Stores a private key file as the user's active pair, the public half being derived from it, then
// uploads that half. The lock is held from the duplicate check to the end of the user id sync, so
// no other key change can slip between these steps.
void ImportPrivate(Request& request, Response& response, const std::string& text) {
  PgpKeyGenerateRequest form{request.Input("passphrase")};
  if (auto invalid = mime::IsValid(form)) return Invalid(response, *invalid);
  Caller c = CurrentCaller();
  // Opening the key proves the passphrase before anything is stored, and yields the ids and the
  // public key for the rows below.
  auto pair = crypto::ImportPrivateKey(text, form.Passphrase);
  if (!pair) return Error(response, 400, "netpgp", pair.error().message);
  {
    std::lock_guard lock(session::KeyRewriteLock());
    // Check and insert share one lock, so two imports of the same key cannot both pass. Only a
    // private row counts as a duplicate; having just the public half does not stop the import.
    if (store::GetQvxUserPgpKeyByKeyIdAndType(c.user, pair->KeyId, store::kKeyTypePrivate)) {
      return Error(response, 400, "netpgp", "Private key already exists in Keychain");
    }
    // The uploaded text as received, not the import's re-armored key.
    store::PgpKey priv = NewRow(c.user, store::kKeyTypePrivate, pair->KeyId, pair->Fingerprint, text, 1);
    store::PgpKey pub = NewRow(c.user, store::kKeyTypePublic, pair->KeyId, pair->Fingerprint, pair->PublicKey, 1);
    // The earlier keys stay active unless both new rows are stored.
    auto stored = store::InTransaction([&]() -> base::Status {
      // Comes before the inserts, because the two new rows are active themselves.
      if (auto st = store::DisableAllActivePgpKeys(c.user, ""); !st) return st;
      if (auto id = store::AddPgpKey(priv); !id) return id.error();
      if (auto id = store::AddPgpKey(pub); !id) return id.error();
      return {};
    });
    if (!stored) return Error(response, 401, "sqlite", stored.error().message);

    int status = 0;
    auto reply = UploadPublic(c, pub, status);
    // The user record is moved to the new pair, and its user ids are synced, only after the
    // service has accepted the public key.
    if (reply.ok() && status == 201) {
      auto user = store::GetQvxUserByQvxId(c.user);
      if (user) {
        user->ActivePublicKeyId = pub.Id;
        user->ActivePrivateKeyId = priv.Id;
        if (auto st = store::UpdateQvxUserById(*user); !st) log::Error("pgp key import:", st.error().message);
        // The sync gets the row as it now stands in the store, read afresh by its id.
        if (auto again = store::GetPgpKeyById(priv.Id)) {
          log::Info("sync uids for private key");
          // A failure here is only logged: the pair is stored and uploaded by then, so the import
          // is still answered with 201.
          if (auto st = SyncUidsToOpenPGPKey(*user, *again, form.Passphrase); !st) {
            log::Error("sync uid error", st.error().message);
          }
        }
      }
      Json(response, 201, KeyIds(*pair));
    } else {
      ServiceError(response, status, reply.Error);
    }
  }
  // Runs after the lock is released, and also when the upload was refused, since the private key
  // is in the store by then.
  RememberKeyPassphrase(c.user, request.session, form.Passphrase);
}

// Stores a public key file as the active public key and uploads it. No passphrase is involved, and
// the lock taken after the checks on the text is held to the end of the function.
void ImportPublic(Response& response, const std::string& text) {
  log::Info("PostPublicKey");
  Caller c = CurrentCaller();
  auto pair = crypto::VerifyPublicKey(text);
  if (!pair) return Error(response, 400, "netpgp", pair.error().message);
  // A revoked or expired key is refused with its cause: nobody could encrypt to it.
  if (auto st = crypto::CheckKeyInForce(text); !st) return Error(response, 400, "netpgp", st.error().message);
  std::lock_guard lock(session::KeyRewriteLock());
  // Asks without a key type, unlike the private import.
  if (store::GetQvxUserPgpKeyByKeyId(c.user, pair->KeyId)) {
    return Error(response, 400, "netpgp", "Public key already exists in Keychain");
  }
  store::PgpKey pub = NewRow(c.user, store::kKeyTypePublic, pair->KeyId, pair->Fingerprint, pair->PublicKey, 1);
  auto stored = store::InTransaction([&]() -> base::Status {
    // Only public rows are disabled, so the user's private key stays active beside the imported
    // one.
    if (auto st = store::DisableAllActivePgpKeys(c.user, store::kKeyTypePublic); !st) return st;
    if (auto id = store::AddPgpKey(pub); !id) return id.error();
    return {};
  });
  if (!stored) return Error(response, 401, "sqlite", stored.error().message);
  int status = 0;
  auto reply = UploadPublic(c, pub, status);
  // The new row stays in the store after a refused upload, but the user record is not pointed at
  // it.
  if (!reply.ok() || status != 201) return ServiceError(response, status, reply.Error);
  if (auto user = store::GetQvxUserByQvxId(c.user)) {
    user->ActivePublicKeyId = pub.Id;
    if (auto st = store::UpdateQvxUserById(*user); !st) log::Error("pgp key import:", st.error().message);
  }
  Json(response, 201, KeyIds(*pair));
}

}  // namespace

// Takes the first uploaded file in the field pgp_file, passes it through a temporary file and
// chooses the import by the armor header found in its text. Further files under that field are
// ignored.
void Post(Request& request, Response& response) {
  const web::UploadedFile* part = nullptr;
  for (const auto& f : request.files) {
    if (f.field == "pgp_file") {
      part = &f;
      break;
    }
  }
  if (!part) return Error(response, 400, "upload", "Pgp key file is missing.");
  // The upload goes through a private temporary file that goes with this request.
  auto file = NewPrivateTempFile("uploaded_pgp_key.asc");
  if (!file) return Error(response, 400, "upload", file.error().message);
  auto data = part->Read();
  // An unreadable upload and a failed write give the same answer; the read is tested first, so
  // *data is used only when it exists.
  if (!data || !base::WriteFileAtomic(file->path(), *data).ok()) {
    return Error(response, 400, "upload", "Pgp key file upload failed.");
  }
  auto text = base::ReadFile(file->path());
  if (!text) return Error(response, 400, "upload", "Pgp key file upload failed.");
  // The private header is looked for first, so a file holding both a private and a public block
  // goes to ImportPrivate, which derives the public half itself. The header may stand anywhere in
  // the text, so leading lines do no harm.
  if (text->find("BEGIN PGP PRIVATE KEY BLOCK") != std::string::npos) return ImportPrivate(request, response, *text);
  if (text->find("BEGIN PGP PUBLIC KEY BLOCK") != std::string::npos) return ImportPublic(response, *text);
  Error(response, 400, "upload", "Not a valid PGP file.");
}

}  // namespace qvx::keys
