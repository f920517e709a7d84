// Entry points of message synchronisation: all folders (or one) of a user's accounts, or one
// folder named by its full name; first batches with bodies, on the caller's thread.
#include "base/log.hpp"
#include "session/events.hpp"
#include "store/changes.hpp"
#include "store/current_signin.hpp"
#include "store/sync_accounts.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;

// Works through the accounts one after another on the calling thread. A problem with one account
// only skips it, and the result of SyncEmails is dropped, so the caller learns of no failure.
void FetchAllEmails(const SyncServices& services, std::int64_t user, std::int64_t account_id,
                    const std::string& folder_identifier) {
  auto accounts = store::GetEnabledEmailAccounts(user, account_id);
  if (!accounts || accounts->empty()) return;
  for (const auto& account : *accounts) {
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings) continue;
    // The event lets the interface ask for a new sign-in, while the loop goes on to the next
    // account.
    if (settings->IsAuthenticated != 1) {
      session::BroadcastEmailAuthenticationFailed(account.Id, account.EmailAccountEmail, false);
      continue;
    }
    log::Info("Fetching email for ", account.EmailAccountEmail, settings->IncomingUsername, settings->Id);
    // Folders are looked up under the account's own user id, and folder_identifier narrows them.
    auto folders = store::GetAllEmailFolders(account.EmailAccountQvxUserId, account.Id, folder_identifier);
    log::Info("FetchAllEmails folder count", folders.size());
    if (folders.empty()) {
      log::Info("skipping SyncEmails");
      continue;
    }
    (void)SyncEmails(services, account, *settings, folders, {});
  }
}

// Loads the three records SyncEmails needs and returns the first lookup error as it is. The status
// of the run itself is returned too, unlike in the other two entry points.
base::Status SyncFolderPage(const SyncServices& services, std::int64_t account_id, std::int64_t folder_id,
                            std::uint32_t from, std::uint32_t to, bool download_in_background) {
  auto account = store::GetEmailAccountById(account_id);
  if (!account) return account.error();
  auto settings = store::GetEmailSettingsByEmailAccountId(account_id);
  if (!settings) return settings.error();
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder) return folder.error();
  // The range is passed on unchecked, as message sequence numbers, and only headers are fetched in
  // this run; download_in_background decides whether a download is started behind it.
  return SyncEmails(services, *account, *settings, {*folder},
                    {.seq_from = from,
                     .seq_to = to,
                     .fetch_headers_only = true,
                     .start_download_in_background = download_in_background});
}

// Takes the user from the current sign-in instead of a parameter, so an account that isn't enabled
// for that user is ignored without an error.
void ReloadEmailbox(const SyncServices& services, std::int64_t account_id, const std::string& full_name) {
  log::Info("ReloadEmailbox", account_id, full_name);
  const std::int64_t user = store::CurrentQvxUserId();
  auto accounts = store::GetEnabledEmailAccounts(user, account_id);
  // Exactly one match is required, so an id that selects several accounts reloads nothing.
  if (!accounts || accounts->size() != 1) return;
  const auto& account = accounts->front();
  store::ListQuery fq;
  // A full name such as INBOX can exist in many accounts, so the account and user ids are needed
  // to find the right folder.
  fq.query = {{"FullName", store::Value(full_name)},
              {"FolderEmailAccountId", store::Value(account.Id)},
              {"QvxUserId", store::Value(user)}};
  fq.limit = 1;
  auto folders = store::GetAllEmailFolder(fq);
  if (!folders || folders->empty()) return;
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings) return;
  // Checked after the folder lookup, so an unknown folder name returns without raising the event.
  if (settings->IsAuthenticated != 1) {
    session::BroadcastEmailAuthenticationFailed(account.Id, account.EmailAccountEmail, false);
    return;
  }
  log::Info("Reloading ", full_name);
  (void)SyncEmails(services, account, *settings, {folders->front()}, {});
}

}  // namespace qvx::sync
