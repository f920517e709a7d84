// Flag and deletion reconciliation: the copies of whole folders follow reads, flags and
// deletions made on the server by other clients.
#include <map>
#include <set>

#include "base/log.hpp"
#include "session/events.hpp"
#include "store/changes.hpp"
#include "store/email_data.hpp"
#include "store/sync_accounts.hpp"
#include "store/sync_copies.hpp"
#include "store/sync_server_changes.hpp"
#include "sync/internal.hpp"
#include "sync/message_internal.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;
using store::QvxEmail;

namespace {

// A failed read looks like a folder without copies, so the caller then removes nothing and updates
// no flags.
std::vector<QvxEmail> FolderCopies(std::int64_t user, std::int64_t folder_id) {
  auto rows = store::GetUserFolderCopies(user, folder_id);
  if (!rows) {
    log::Error("GetFolderEmails", rows.error());
    return {};
  }
  return std::move(*rows);
}

// Compares the stored copies with the UIDs and flags the server lists now. Flags are applied while
// the replies arrive; removals wait until the whole list is in. Each failure is logged and ends
// this folder only.
void ReconcileFolder(ImapConnection& conn, const store::EmailAccount& account, store::EmailFolder folder,
                     const std::string& prefix) {
  if (folder.Restricted == 1) {
    log::Error(prefix, "Folder Restricted");
    return;
  }
  // EXAMINE opens the mailbox read-only, so this run cannot change flags on the server.
  auto status = conn->Examine(folder.FullName);
  if (!status) {
    log::Error(prefix, "Folder selection error", status.error());
    return;
  }
  // A UID names the same message only while UIDVALIDITY stays the same, so this check comes before
  // any stored UID is compared.
  internal::CheckUidValidity(account, folder, status->UidValidity, prefix);
  // Only copies stored before the FETCH began can be taken for vanished ones.
  const auto copies = FolderCopies(folder.QvxUserId, folder.Id);
  // An empty mailbox has no valid range starting at 1, so it is settled without a FETCH: every
  // copy that has a UID is gone from the server.
  if (status->Messages == 0) {
    log::Error(prefix, "No Message in this folder");
    for (const auto& c : copies) {
      if (!c.UniqueIdentifier.empty()) internal::RemoveCopy(account, c);
    }
    return;
  }
  // Only logged: without new mail, old messages can still have changed flags or been deleted.
  if (status->UidNext == folder.LastUid) log::Info(prefix, "No new email. Last uid is ", folder.LastUid);
  // Several rows may share a UID. The pointers stay valid because the list of copies is constant
  // and outlives the map.
  std::map<std::string, std::vector<const QvxEmail*>> by_uid;
  for (const auto& c : copies) {
    if (!c.UniqueIdentifier.empty()) by_uid[c.UniqueIdentifier].push_back(&c);
  }
  std::set<std::string> seen;
  auto st = conn->Fetch(net::imap::SeqSet::Range(1, status->Messages), {"UID", "FLAGS"}, [&](net::imap::Message m) {
    const std::string uid = std::to_string(m.Uid);
    // Noted before the lookup and whatever the flags are, since the removal step relies on it.
    seen.insert(uid);
    const auto flags = m.Flags.value_or(std::vector<std::string>{});
    const int read = GetEmailReadStatus(flags);
    const int flagged = internal::HasFlag(flags, "\\Flagged") ? 1 : 0;
    auto it = by_uid.find(uid);
    if (it == by_uid.end()) return;
    for (const auto* c : it->second) {
      if (c->IsRead != read || c->IsFlagged != flagged) {
        // The call names the folder and UID, not a row, so the first differing row is enough and
        // the loop stops.
        store::ApplyServerFlags(account.Id, folder.Id, folder.QvxUserId, read, flagged, m.Uid);
        break;
      }
    }
  });
  // After a broken FETCH the seen set is incomplete, and going on would remove copies of messages
  // that still exist. Flags already applied stay.
  if (!st) {
    log::Error(prefix, "I am crashed.", st.error());
    return;
  }
  // With copies 3, 7 and 9 and replies for 3 and 9, copy 7 is removed. A copy without a UID cannot
  // be matched and is kept.
  for (const auto& c : copies) {
    if (!c.UniqueIdentifier.empty() && !seen.count(c.UniqueIdentifier)) internal::RemoveCopy(account, c);
  }
}

}  // namespace

base::Status SyncDeletedEmails(const SyncServices& services, const store::EmailAccount& account_in,
                               const std::vector<store::EmailFolder>& folders) {
  const std::string prefix = "SyncDeletedEmails.Execute[" + account_in.EmailAccountEmail + "]";
  log::Info(prefix);
  // Read afresh, so an account disabled since the caller loaded it is refused.
  auto account = store::GetEmailAccountById(account_in.Id);
  if (!account || account->EmailAccountEnabled == 0) return base::MakeError("Email account is not enabled.");
  auto conn = BorrowImapConnection(services, prefix, account->Id);
  if (!conn) return conn.error();
  for (const auto& folder : folders) {
    ReconcileFolder(*conn, *account, folder, prefix);
    // Other folder failures let the loop go on; after a logout each remaining folder would fail
    // too.
    if ((*conn)->State() == net::imap::ConnState::kLogout) break;  // the connection broke
  }
  (void)conn->Close();
  // Success does not mean that every folder was reconciled: their failures are only in the log.
  return {};
}

void SyncAllEmails(const SyncServices& services, std::int64_t user, std::int64_t account_id,
                   const std::vector<store::EmailFolder>& folders) {
  log::Info("SyncAllEmails.Exec");
  auto accounts = store::GetEnabledEmailAccounts(user, account_id);
  if (!accounts) {
    log::Error("SyncAllEmails", accounts.error());
    return;
  }
  for (const auto& account : *accounts) {
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings) continue;
    if (settings->IsAuthenticated == 1) {
      log::Info("Fetching email for ", account.EmailAccountEmail, settings->IncomingUsername, settings->Id);
      // An empty list stands for all folders of each account; a given list is passed unchanged to
      // every account in the loop.
      const auto list =
          folders.empty() ? store::GetAllEmailFolders(account.EmailAccountQvxUserId, account.Id, "") : folders;
      (void)SyncDeletedEmails(services, account, list);
    } else {
      // No connection is tried with settings that are not authenticated.
      session::BroadcastEmailAuthenticationFailed(account.Id, account.EmailAccountEmail, false);
    }
  }
}

}  // namespace qvx::sync
