#pragma once
// Account connections and folders: one bounded pool of logged-in IMAP connections per mail
// account, the mailboxes of each account as local folders with roles, a tree and counts
// that follow the server, and the user's folder creation, renaming and removal.
//
// Log lines of every operation lead with its name and the account's address in brackets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "net/imap_types.hpp"
#include "net/pool.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "sync/services.hpp"

namespace qvx::sync {

// ---- Connections ----

using ImapPool = net::ImapPool;
using ImapConnection = net::ImapPooledConnection;

// The account's pool, made on first use. Settings that are missing or not authenticated
// give "Invalid Email Settings" on every call, also when the pool exists.
base::Result<std::shared_ptr<ImapPool>> GetImapConnection(const SyncServices& services, std::int64_t account_id);
// Borrows one connection in the standard order with its log lines, each led by `prefix`.
base::Result<ImapConnection> BorrowImapConnection(const SyncServices& services, const std::string& prefix,
                                                  std::int64_t account_id);
// Drops every account's pool (logout).
void DeleteAllImapConnectionPools();
// Drops one account's pool (account removed or its settings replaced). Its idle connections
// are closed as soon as no borrowed connection holds the pool; borrowed ones are logged out
// when they come back.
void DeleteImapConnectionPool(std::int64_t account_id);
// Whether the account has a pool now (made and not dropped since).
bool HasImapConnectionPool(std::int64_t account_id);

// The one-off login test of account setup: connect, LOGIN, LOGOUT.
base::Status ValidateImapServer(int port, const std::string& host, const std::string& security_type,
                                const std::string& username, const std::string& password);

// (display name, address) of a text such as "Name <a@b>".
std::pair<std::string, std::string> ParseImapEmailAddress(const std::string& text);
// 1 when the flags hold \Seen (any case), else 0.
int GetEmailReadStatus(const std::vector<std::string>& flags);

// ---- Folder names and roles (pure) ----

struct FolderRole {
  std::string FolderType;
  std::int64_t Ordering = 6;
  std::int64_t Visible = 1;
};
std::string GetNormalizedFolderName(const std::string& provider, const net::imap::MailboxInfo& mailbox);
FolderRole GetFolderTypeAndOrderingVisibility(const net::imap::MailboxInfo& mailbox);
std::int64_t GetFolderOrdering(const std::string& provider, const std::string& full_name);
bool ProbablyDraftsFolder(const std::string& full_name);
bool ProbablySentFolder(const std::string& full_name);
bool ProbablySpamFolder(const std::string& full_name);
bool ProbablyTrashFolder(const std::string& full_name);
// The folder identifier: MD5 of the full name, 32 lower-case hex digits.
std::string FolderIdentifier(const std::string& full_name);

// ---- Folder synchronisation ----

struct SyncFoldersOptions {
  bool fetchEmails = false;
  bool prefetchNextEmails = false;
  bool fetchHeadersOnly = false;
  bool startImaplIdle = false;
};
// The full run: list, fill roles (by name or CREATE), add, refresh and remove rows, fix the
// tree, tell the interface, start background synchronisations, refresh the counters.
// Runs for one account are serialised.
base::Status SyncFolders(const SyncServices& services, const store::EmailAccount& account,
                         const store::EmailSettings& settings, const SyncFoldersOptions& options = {});
// The lighter run: rows only, no role folders, no message synchronisation.
base::Status JustSyncFolders(const SyncServices& services, const store::EmailAccount& account,
                             const store::EmailSettings& settings);
// Parent links, levels and display names of the account's tree; `added` entries follow.
// `personal_prefix` is the server's personal namespace ("INBOX." where every folder lives
// below the inbox): a folder right below it is a top-level folder named without it.
void AdjustFolderParents(const store::EmailAccount& account, const std::string& delimiter,
                         std::vector<store::EmailFolder>& added, const std::string& personal_prefix = "");

void FetchAllEmailFolders(const SyncServices& services, std::int64_t user, bool fetch_emails, bool fetch_headers_only,
                          bool skip_broadcast_authentication_failure);
// What the fetch of one account's folders does beside the folders.
struct FetchAccountFoldersOptions {
  bool fetch_emails = false;          // the inbox's mail too
  bool prefetch_next_emails = false;  // then the inbox's next pages in the background
  bool start_imap_idle = false;       // then the inbox's IDLE watch
};
void FetchAllEmailFoldersForEmailAccount(const SyncServices& services, std::int64_t user, std::int64_t account_id,
                                         const FetchAccountFoldersOptions& options);
// The background synchronisation of one folder (queued on the account's worker).
void FetchFolderInBackground(const SyncServices& services, std::int64_t account_id, std::int64_t settings_id,
                             std::int64_t folder_id, bool prefetch_next_emails, bool fetch_headers_only,
                             bool start_imap_idle);
// Waits until no background folder synchronisation is queued or running (tests).
void WaitForBackgroundFolderSyncs();

// ---- Folder counters ----

struct FolderCounts {
  std::uint32_t MailCount = 0;
  std::uint32_t Unseen = 0;
};
base::Result<FolderCounts> GrabFolderStatus(const SyncServices& services, const store::EmailAccount& account,
                                            const std::string& full_name);
base::Status SyncFoldersStatusByImapSearch(const SyncServices& services, const store::EmailAccount& account,
                                           const store::EmailSettings& settings, const std::string& folder_identifier);
void FetchAllEmailFoldersStatus(const SyncServices& services, std::int64_t user, std::int64_t account_id,
                                const std::string& folder_identifier);
// A diagnostic search of "INBOX" that only writes log lines.
base::Status Search(const store::EmailAccount& account);

// ---- Folder management (the server first, then the rows) ----

base::Result<store::EmailFolder> CreateFolder(const SyncServices& services, const store::EmailAccount& account,
                                              const std::string& name, const store::EmailFolder* parent);
base::Status RenameFolder(const SyncServices& services, const store::EmailAccount& account,
                          const store::EmailFolder& folder, const std::string& new_name,
                          const store::EmailFolder* new_parent);
base::Status RemoveFolder(const SyncServices& services, const store::EmailAccount& account,
                          const store::EmailFolder& folder);

}  // namespace qvx::sync
