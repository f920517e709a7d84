// The key API's routes that change the user's own key pair: generation, passphrase change
// and the rewrite of its user ids.
#include <mutex>

#include "base/log.hpp"
#include "base/time.hpp"
#include "crypto/pgp.hpp"
#include "keys/api_support.hpp"
#include "keys/handlers.hpp"
#include "keys/key_store.hpp"
#include "keys/key_sync.hpp"
#include "keys/passphrase.hpp"
#include "keys/service_call.hpp"
#include "service/contacts_api.hpp"
#include "session/locks.hpp"
#include "session/web_session.hpp"
#include "store/account_settings.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"

namespace qvx::keys {

namespace log = base::log;
using namespace api;

// Makes the key pair, stores both halves as the active keys, uploads the public half and points
// the user record at the new rows. The local pair stays in use even when the upload is refused;
// the answer then carries the service's status and error.
void Generate(Request& request, Response& response) {
  PgpKeyGenerateRequest form{request.Input("passphrase")};
  if (auto invalid = mime::IsValid(form)) return Invalid(response, *invalid);
  Caller c = CurrentCaller();
  auto user = store::GetQvxUserByQvxId(c.user);
  if (!user) return Error(response, 404, "not_found", "user not found in DB.");

  // One user id per mail account, primary first: the first becomes the key's main user id.
  nlohmann::json uids = nlohmann::json::array();
  for (const auto& account : store::GetAllEmailAccountWithDetails(user->QvxId, "")) {
    uids.push_back({{"Name", user->FirstName + " " + user->LastName}, {"Comment", ""}, {"Email", account.EmailAccountEmail}});
  }
  // Making an RSA key takes time and needs no stored row, so it happens before the lock is taken
  // and does not hold up other key changes.
  auto pair = crypto::GenerateKey(uids.dump(), form.Passphrase, "rsa", KeyBits());
  if (!pair) return Error(response, 401, "netpgp", pair.error().message);
  // Each progress word is sent once its step is over: "generate" after the key is made, "storing"
  // after the transaction, "uploading" after the service's reply, even if that reply is an error.
  PublishGenerating("generate");

  // Filled under the lock by the upload, but sent only after the lock is released.
  int status = 0;
  nlohmann::ordered_json body;
  {
    std::lock_guard lock(session::KeyRewriteLock());
    store::PgpKey pub = NewRow(c.user, store::kKeyTypePublic, pair->KeyId, pair->Fingerprint, pair->PublicKey, 1);
    store::PgpKey priv = NewRow(c.user, store::kKeyTypePrivate, pair->KeyId, pair->Fingerprint, pair->PrivateKey, 1);
    priv.Uids = pair->UidEmails;
    // Earlier keys stay active unless the whole new pair is stored.
    auto stored = store::InTransaction([&]() -> base::Status {
      // The old keys are disabled before the new rows go in; the other way round the new rows,
      // added active, could be switched off as well.
      if (auto st = store::DisableAllActivePgpKeys(c.user, ""); !st) return st;
      if (auto id = store::AddPgpKey(pub); !id) return id.error();
      if (auto id = store::AddPgpKey(priv); !id) return id.error();
      return {};
    });
    if (!stored) return Error(response, 401, "sqlite", stored.error().message);
    PublishGenerating("storing");

    // The public row is read back from the store, and this copy is what gets uploaded, marked and
    // written; the client also gets its content from here.
    auto rows = UserKeys(c.user, {{"KeyId", store::Value(pair->KeyId)}, {"KeyType", store::Value(std::string("public"))}}, 1);
    if (rows.size() != 1) return Json(response, 404, nullptr);
    store::PgpKey& row = rows.front();
    auto reply = service::UploadNewPgpKey(c.tokens, row.KeyType, row.KeyId, row.Content, row.Purpose, 0,
                                          DeviceId(c.user), status);
    Conclude(reply, "POST", "/keys", status, &c.tokens);
    if (reply.ok() && status == 201) {
      row.ServerKeyId = reply.Value->Id;
      row.UploadedAt = base::NowUnix();
      if (auto st = store::UpdatePgpKeyById(row); !st) log::Error("Generate:", st.error().message);
      body = {{"key", {{"content", row.Content}, {"fingerprint", row.Fingerprint}, {"key_id", row.KeyId}}}};
    } else {
      // A reply without an error object still needs a body, so a default error stands in for it.
      body = ErrorJson(reply.Error.value_or(service::CommonError{}));
    }
    PublishGenerating("uploading");

    // Read again: a sync may have changed the record while the key was made.
    if (auto fresh = store::GetQvxUserByQvxId(c.user)) user = std::move(fresh);
    // Done whatever the upload gave, because the earlier keys are already disabled and the user
    // record must name the rows now active.
    user->ActivePublicKeyId = row.Id;
    user->ActivePrivateKeyId = priv.Id;
    if (auto st = store::UpdateQvxUserById(*user); !st) log::Error("Generate:", st.error().message);
    PublishGenerating("completed");
  }
  // An HTTP 204 answer may not carry a body, so it takes its own path.
  if (status == 204) {
    NoBody(response, status);
  } else {
    Json(response, status, body);
  }
  // Also reached after a refused upload: the private key is stored by then and this passphrase
  // opens it.
  RememberKeyPassphrase(c.user, request.session, form.Passphrase);
}

// Locks the active private key with a new passphrase in its existing row, so the row id held by
// the user record stays valid.
void ChangePassphrase(Request& request, Response& response) {
  PgpKeyChangePassphraseRequest form{request.Input("old_passphrase"), request.Input("new_passphrase")};
  if (auto invalid = mime::IsValid(form)) return Invalid(response, *invalid);
  Caller c = CurrentCaller();
  {
    std::lock_guard lock(session::KeyRewriteLock());
    auto rows = UserKeys(c.user,
                         {{"Purpose", store::Value(std::string(store::kPurposeEmail))},
                          {"KeyType", store::Value(std::string(store::kKeyTypePrivate))},
                          {"IsActive", store::Value(std::int64_t{1})}},
                         1);
    if (rows.empty()) return PrivateKeyMissing(response, 403, "No active private key exist", true);
    store::PgpKey& row = rows.front();
    // A wrong old passphrase fails here, before the row has been changed.
    auto changed = crypto::ChangePassphrase(row.Content, form.OldPassphrase, form.NewPassphrase);
    if (!changed) return PrivateKeyMissing(response, 401, changed.error().message, false);
    // The store is written only if the key text differs; the new passphrase is remembered either
    // way.
    if (changed->PrivateKey != row.Content) {
      row.Fingerprint = changed->Fingerprint;
      row.KeyId = changed->KeyId;
      row.Content = changed->PrivateKey;
      // This return comes before the new passphrase is remembered, so the remembered one keeps
      // matching the key still in the store.
      if (auto st = store::UpdatePgpKeyById(row); !st) {
        log::Error("ChangePassphrase:", st.error().message);
        return Error(response, 401, "sqlite", st.error().message);
      }
    }
  }
  // The new passphrase is remembered before the answer.
  if (auto settings = store::GetAccountSettingsByQvxUserId(c.user)) {
    SetPassphraseValue(*settings, form.NewPassphrase);
    // The session copy is left out for users who chose never to have the passphrase remembered;
    // SetPassphraseValue is called in both cases. Without a settings row neither happens, and the
    // change is still answered with 200.
    if (!settings->NeverRemeberPassphrase()) session::SavePassphraseInSession(request.session, c.user, form.NewPassphrase);
  }
  Json(response, 200, true);
}

// Has the user ids of the active private key rewritten, which needs the passphrase. Though the
// user is read first, an invalid form is answered before a missing user.
void SyncUids(Request& request, Response& response) {
  Caller c = CurrentCaller();
  auto user = store::GetQvxUserByQvxId(c.user);
  PgpKeyGenerateRequest form{request.Input("passphrase")};
  if (auto invalid = mime::IsValid(form)) return Invalid(response, *invalid);
  if (!user) return Error(response, 404, "not_found", "user not found in DB.");
  {
    std::lock_guard lock(session::KeyRewriteLock());
    auto row = store::GetPgpKeyById(user->ActivePrivateKeyId);
    // An id that leads to no row, or to a row of another user, means there is nothing to rewrite,
    // so the answer is 204 and not an error.
    if (!row || row->PgpKeyQvxUserId != c.user) return NoBody(response, 204);
    if (auto st = SyncUidsToOpenPGPKey(*user, *row, form.Passphrase); !st) {
      return Error(response, 401, "netpgp", st.error().message);
    }
  }
  Json(response, 201, "");
  // Reached only after the rewrite reported success; the paths for a missing key and a failed
  // rewrite have returned above.
  RememberKeyPassphrase(c.user, request.session, form.Passphrase);
}

}  // namespace qvx::keys
