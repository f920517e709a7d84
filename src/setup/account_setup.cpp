/*
 * Carries out what the mail account handlers share: queueing an account's first fetch, changing
 * the user ids on the user's key, and removing an account. Both key changes run through
 * RewriteKeyUids, which gets the passphrase from the session or the settings, rewrites the private
 * key under KeyRewriteLock and hands the new pair to StoreRewrittenKey. Removal stops the
 * account's connections, deletes its rows and then its files, so a failure at the rows leaves the
 * files for a later try.
 */
#include "setup/account_setup.hpp"

#include <filesystem>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "crypto/pgp.hpp"
#include "jobs/request_queues.hpp"
#include "keys/key_store.hpp"
#include "keys/passphrase.hpp"
#include "session/events.hpp"
#include "session/locks.hpp"
#include "session/request_account.hpp"
#include "session/web_session.hpp"
#include "setup/internal.hpp"
#include "store/account_settings.hpp"
#include "store/db.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "store/signature_attachment.hpp"
#include "store/upper_account_rows.hpp"
#include "sync/jobs.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::setup::api {

void PublishSetupStep(bool success, const std::string& step) {
  session::BroadcastEmailSetupManual(success, step);
}

// A first fetch that cannot be scheduled is logged, and the request for relayed mail is still
// queued.
void QueueFirstFetch(std::int64_t user, std::int64_t account_id, const std::string& triggered_by) {
  if (auto st = sync::ScheduleFirstFetchOfAccount(user, account_id); !st) {
    log::Error("ScheduleAfterEmailAuthenticationTask failed", st.error());
  }
  jobs::QueueEncryptedEmailRequest(user, triggered_by);
}

std::optional<store::EmailAccount> OwnAccount(std::int64_t id) {
  return session::UserAccount(CurrentUserId(), id, session::AccountNeed::kOwned);
}

std::string UserPassphrase(const web::Request& request, std::int64_t user) {
  if (request.session) {
    // An empty session value counts as none, so the lookup goes on to the settings.
    if (std::string p = session::PassphraseFromSession(*request.session, user); !p.empty()) return p;
  }
  auto settings = store::GetAccountSettingsByQvxUserId(user);
  if (!settings) return "";
  return keys::GetPassphraseValue(*settings);
}

namespace {

struct KeyRows {
  store::QvxUser user;
  store::PgpKey private_key;
};
// Reads the user and private key rows as one unit; a missing user and a missing key give the same
// empty result, which RewriteKeyUids takes as nothing to rewrite.
std::optional<KeyRows> ActiveKey(std::int64_t user_id) {
  auto user = store::GetQvxUserByQvxId(user_id);
  if (!user) return std::nullopt;
  auto key = store::GetPgpKeyById(user->ActivePrivateKeyId);
  if (!key) return std::nullopt;
  return KeyRows{*user, *key};
}

// JSON text for the rewrite, an array holding one object: first name "First" and last name "Last"
// give a Name of "First Last", with the address as Email and an empty Comment.
std::string UidList(const store::QvxUser& user, const std::string& address) {
  nlohmann::json uid;
  uid["Name"] = user.FirstName + " " + user.LastName;
  uid["Comment"] = "";
  uid["Email"] = address;
  return nlohmann::json::array({uid}).dump();
}

void StoreRewrittenKey(const KeyRows& rows, const crypto::PGPKeyPair& pair) {
  store::PgpKey key = rows.private_key;
  key.Content = pair.PrivateKey;
  key.Uids = pair.UidEmails;
  if (auto st = store::UpdatePgpKeyById(key); !st) log::Error("UpdatePgpKeyById", st.error());
  if (auto pub = store::GetPgpKeyById(rows.user.ActivePublicKeyId)) {
    pub->Content = pair.PublicKey;
    keys::ExportContent(*pub);
  }
}

using UidRewrite = base::Result<crypto::PGPKeyPair> (*)(std::string_view key, std::string_view passphrase,
                                                        std::string_view uids_json);

// Adds or removes the address among the user ids of the current user's active key. True when
// the key could not be rewritten: without the passphrase (`no_passphrase` is logged) or when
// the rewrite failed (`failed` is logged with its error). Without an active key nothing is to
// be rewritten, and a missing passphrase counts only when there is a key, unless
// `passphrase_first` makes it count either way.
bool RewriteKeyUids(const web::Request& request, const std::string& address, UidRewrite rewrite,
                    const char* no_passphrase, const char* failed, bool passphrase_first) {
  const std::int64_t user = CurrentUserId();
  std::string passphrase;
  if (passphrase_first) {
    passphrase = UserPassphrase(request, user);
    if (passphrase.empty()) {
      log::Error(no_passphrase);
      return true;
    }
  }
  // The key is read, rewritten and stored under the lock every rewrite of it takes.
  std::lock_guard lock(session::KeyRewriteLock());
  // Must be read after the lock is taken: two rewrites starting from the same Content would each
  // add their own address, and the later store would drop the other's.
  auto rows = ActiveKey(user);
  if (!rows) return false;
  if (!passphrase_first) passphrase = UserPassphrase(request, user);
  if (passphrase.empty()) {
    log::Error(no_passphrase);
    return true;
  }
  auto pair = rewrite(rows->private_key.Content, passphrase, UidList(rows->user, address));
  if (!pair) {
    log::Error(failed, pair.error());
    return true;
  }
  StoreRewrittenKey(*rows, *pair);
  return false;
}

}  // namespace

bool AddAddressToKey(const web::Request& request, const std::string& address, bool oauth) {
  return RewriteKeyUids(request, address, crypto::AddUids,
                        oauth ? "Add new email using oauth :: empty passphrase" : "Add new email :: empty passphrase",
                        "AddUids", false);
}

// With neither a key nor a passphrase this returns true while AddAddressToKey returns false, since
// the passphrase is asked for first here.
bool RemoveAddressFromKey(const web::Request& request, const std::string& address) {
  return RewriteKeyUids(request, address, crypto::RemoveUids, "DeleteEmailAccount :: empty passphrase",
                        "DeleteUserIdFromKey error", true);
}

namespace {

// The files of the account's signature images.
std::vector<std::string> SignatureImageFiles(std::int64_t account_id) {
  store::ListQuery q;
  q.query = {{"EmailAccountId", store::Value(account_id)}};
  q.limit = -1;
  auto rows = store::GetAllSignatureAttachment(q);
  if (!rows) {
    log::Error("RemoveAccountData signature images", rows.error());
    return {};
  }
  std::vector<std::string> files;
  for (const auto& row : *rows) files.push_back(row.AttachmentPath);
  return files;
}

}  // namespace

void RemoveAccountData(const store::EmailAccount& account) {
  // Watches and pooled connections go first, so that they do not work on rows that are being
  // deleted.
  sync::DeleteEmailAccountImapIdleConnectionForAllFolder(account.Id);
  sync::DeleteImapConnectionPool(account.Id);
  // Read now, since the paths come from rows the next step deletes.
  const auto images = SignatureImageFiles(account.Id);
  // All of the account's rows or none; the files they name go once the rows are gone.
  if (auto st = store::DeleteEmailAccountRows(account.Id); !st) {
    log::Error("RemoveAccountData", st.error());
    return;
  }
  for (const auto& image : images) {
    std::error_code ec;
    // The error_code overload does not throw for file errors, so one stuck image does not stop the
    // rest.
    std::filesystem::remove(image, ec);
  }
  const std::string mail_dir = base::GetRuntimeKey("qvx_mail_dir");
  // With an empty base the joined path would be relative, and remove_all would work under the
  // current directory.
  if (!mail_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(mail_dir) / account.GetEmailDir(), ec);
    if (ec) log::Error("RemoveAccountData mail folder", ec.message());
  }
}

}  // namespace qvx::setup::api
