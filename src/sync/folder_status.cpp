// Folder counters: the messages not marked deleted and the unread messages of each mailbox,
// asked with two UID SEARCH commands and stored in the folder rows; the interface hears of
// every change.
#include "base/log.hpp"
#include "base/time.hpp"
#include "keys/stored_secret.hpp"
#include "net/imap_client.hpp"
#include "session/events.hpp"
#include "store/changes.hpp"
#include "store/email_account.hpp"
#include "store/sync_accounts.hpp"
#include "sync/internal.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;

namespace {

// A failed lookup is logged and becomes an empty list, so the caller's loop simply does nothing.
std::vector<store::EmailAccount> EnabledAccounts(std::int64_t user, std::int64_t account_id) {
  auto accounts = store::GetEnabledEmailAccounts(user, account_id);
  if (!accounts) {
    log::Error("GetAllEmailAccount", accounts.error());
    return {};
  }
  return std::move(*accounts);
}

}  // namespace

// Counts by asking the server and leaves the rows alone; storing the result is up to
// RefreshFolderCounts. An error in either search fails the whole call, so a caller never sees one
// fresh count beside a missing one.
base::Result<FolderCounts> GrabFolderStatus(const SyncServices& services, const store::EmailAccount& account,
                                            const std::string& full_name) {
  const std::string prefix = "GrabFolderStatus[" + account.EmailAccountEmail + "] " + full_name;
  // The account is read again because the caller's copy may be old; one disabled in the meantime
  // is refused before a connection is borrowed.
  auto current = internal::EnabledAccount(account.Id);
  if (!current) return current.error();
  auto conn = BorrowImapConnection(services, prefix, account.Id);
  if (!conn) return conn.error();
  // EXAMINE opens the mailbox read-only, so counting changes no flags. It has to come before the
  // searches, which work on the mailbox currently selected.
  if (auto st = (*conn)->Examine(full_name); !st) {
    log::Error(prefix, "Folder selection error", st.error());
    return st.error();
  }
  net::imap::SearchCriteria undeleted;
  undeleted.WithoutFlags = {"\\Deleted"};
  auto kept = (*conn)->UidSearch(undeleted);
  if (!kept) {
    log::Error(prefix, "not deleted search error", kept.error());
    return kept.error();
  }
  net::imap::SearchCriteria unseen;
  // The two searches are independent, so an unread message marked deleted still counts as unread.
  // Ten messages, two of them marked deleted, and three unread including one of those two, give
  // MailCount 8 and Unseen 3.
  unseen.WithoutFlags = {"\\Seen"};
  auto unread = (*conn)->UidSearch(unseen);
  if (!unread) {
    log::Error(prefix, "unseen search error", unread.error());
    return unread.error();
  }
  return FolderCounts{static_cast<std::uint32_t>(kept->size()), static_cast<std::uint32_t>(unread->size())};
}

namespace internal {

// Updates the caller's folder in place as well as its row. When both numbers match what the folder
// already holds, nothing is written or announced, which keeps repeated refreshes quiet.
base::Result<FolderCounts> RefreshFolderCounts(const SyncServices& services, const store::EmailAccount& account,
                                               store::EmailFolder& folder) {
  auto counts = GrabFolderStatus(services, account, folder.FullName);
  if (!counts) return counts.error();
  if (counts->MailCount != folder.MailCount || counts->Unseen != folder.Unseen) {
    folder.MailCount = counts->MailCount;
    folder.Unseen = counts->Unseen;
    // A failed write is logged and the event still goes out, so the interface shows the server's
    // numbers even when the row does not have them yet.
    if (auto st = UpdateFields(folder, {"MailCount", "Unseen"}); !st) {
      log::Error("SyncFoldersStatusByImapSearch", folder.FullName, "counts not stored", st.error());
    }
    store::Announce(store::FolderCountsChanged{account, folder});
  }
  return counts;
}

// Refreshes the counters of the folders found for the identifier, working from the account as read
// again here. When none are found it runs the folder synchronisation instead. The full run calls
// this while it holds the account's sync lock, and the lighter run takes that lock again on the
// same thread, which works because the mutex is recursive.
base::Status SyncFoldersStatus(const SyncServices& services, const store::EmailAccount& account,
                               const store::EmailSettings& settings, const std::string& folder_identifier,
                               bool from_full_run) {
  auto current = internal::EnabledAccount(account.Id);
  if (!current) return current.error();
  auto folders = store::GetAllEmailFolders(current->EmailAccountQvxUserId, current->Id, folder_identifier);
  for (auto& folder : folders) {
    // Restricted is set on the "[Gmail]" row, which gets no counters.
    if (folder.Restricted == 1) continue;
    // An error affects this folder alone; the loop goes on, and the function still returns
    // success.
    if (auto counts = RefreshFolderCounts(services, *current, folder); !counts) {
      log::Error("SyncFoldersStatusByImapSearch GrabFolderStatus error", counts.error());
    }
  }
  // An account with rows can arrive here too, when none of them fits the identifier; the lighter
  // run then lists the mailboxes and adds rows that are missing.
  if (folders.empty()) {
    // From the full run's own refresh the lighter run must not hand the account back to it.
    (void)(from_full_run ? JustSyncFoldersNoHandBack(services, *current, settings)
                         : JustSyncFolders(services, *current, settings));
  }
  return {};
}

}  // namespace internal

// Passes false for from_full_run, so an account without any rows may be handed on to the full
// folder synchronisation.
base::Status SyncFoldersStatusByImapSearch(const SyncServices& services, const store::EmailAccount& account,
                                           const store::EmailSettings& settings, const std::string& folder_identifier) {
  return internal::SyncFoldersStatus(services, account, settings, folder_identifier, false);
}

// Takes the accounts one after another. One without settings is skipped silently, and one not
// authenticated is reported to the interface instead of being contacted.
void FetchAllEmailFoldersStatus(const SyncServices& services, std::int64_t user, std::int64_t account_id,
                                const std::string& folder_identifier) {
  log::Info("FetchAllEmailFoldersStatus[", folder_identifier, "]");
  for (const auto& account : EnabledAccounts(user, account_id)) {
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings) continue;
    if (settings->IsAuthenticated == 1) {
      (void)SyncFoldersStatusByImapSearch(services, account, *settings, folder_identifier);
    } else {
      session::BroadcastEmailAuthenticationFailed(account.Id, account.EmailAccountEmail, false);
    }
  }
}

// Opens a connection of its own instead of borrowing one from the pool, searches the inbox by date
// and writes the result to the log. It stores nothing and returns just a status.
base::Status Search(const store::EmailAccount& account) {
  const std::string prefix = "Search.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, "Imap search");
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings || settings->IsAuthenticated != 1) return base::MakeError("Invalid Email Settings");
  const std::string address = settings->IncomingServerHost + ":" + std::to_string(settings->IncomingServerPort);
  // Always TLS with the default certificate checks, whatever the settings say.
  net::imap::ClientOptions options;
  options.host = settings->IncomingServerHost;
  options.port = static_cast<int>(settings->IncomingServerPort);
  options.security = net::imap::Security::kTls;
  auto client = net::imap::ImapClient::Dial(options);
  if (!client) {
    log::Error(prefix, "DialTLS error at:", address, client.error());
    return client.error();
  }
  log::Info(prefix, "Connected");
  // Logs out on each return below, failed sign-ins included. It holds a reference into client and
  // is declared after it, so it is destroyed first, while the connection still exists.
  struct LogoutOnExit {
    net::imap::ImapClient& c;
    ~LogoutOnExit() { (void)c.Logout(); }
  } logout{**client};
  // Secrets are read for the account's owner, not for whoever is signed in at the moment.
  const std::int64_t owner = account.EmailAccountQvxUserId;
  // UseOauth chooses both the stored secret and the sign-in command: the access token with
  // XOAUTH2, or the password with LOGIN. There is no fallback from one to the other.
  if (settings->UseOauth == 1) {
    auto token = keys::ReadStoredSecret(owner, settings->AccessToken);
    if (!token) {
      log::Error(prefix, "Netpgp decrypt email failed:", token.error());
      return token.error();
    }
    if (auto st = (*client)->AuthenticateXoauth2(settings->IncomingUsername, *token); !st) {
      log::Error(prefix, "Oauth failed:", st.error());
      return st.error();
    }
    log::Info(prefix, "NewXoauth2Client Authenticated");
  } else {
    auto password = keys::ReadStoredSecret(owner, settings->IncomingPassword);
    if (!password) {
      log::Error(prefix, "Netpgp decrypt email failed:", password.error());
      return password.error();
    }
    if (auto st = (*client)->Login(settings->IncomingUsername, *password); !st) {
      log::Error(prefix, "Imap login err by username,password", st.error());
      return st.error();
    }
  }
  auto status = (*client)->Examine("INBOX");
  if (!status) {
    log::Error(prefix, "Imap seq error ", status.error());
    return status.error();
  }
  log::Info(prefix, "inbox status", status->Name, "messages", status->Messages, "uidnext", status->UidNext);
  net::imap::SearchCriteria since;
  // Days since 1970 times 86400 give Unix seconds at midnight UTC: 16999 * 86400 = 1468713600.
  // IMAP's SINCE compares dates without the time of day, so mail from 17 July itself is included.
  since.Since = base::DaysFromCivil(2016, 7, 17) * 86400;
  log::Info(prefix, "since 2016-07-17 SINCE 17-Jul-2016");
  auto uids = (*client)->UidSearch(since);
  if (!uids) {
    log::Error(prefix, "search error", uids.error());
    return {};
  }
  std::string list;
  // The space goes before each number but the first, so 4 and 9 give "4 9". The values are UIDs,
  // not sequence numbers.
  for (auto u : *uids) list += (list.empty() ? "" : " ") + std::to_string(u);
  log::Info(prefix, "total mails", uids->size());
  log::Info(prefix, "seqNumbers", list);
  return {};
}

}  // namespace qvx::sync
