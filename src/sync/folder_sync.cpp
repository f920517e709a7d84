// Folder synchronisation: the account's folder rows follow the mailboxes its server lists.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "session/events.hpp"
#include "store/changes.hpp"
#include "store/current_signin.hpp"
#include "store/email.hpp"
#include "store/removal.hpp"
#include "store/sync_accounts.hpp"
#include "sync/account_work.hpp"
#include "sync/internal.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;
using net::imap::MailboxInfo;
using store::EmailFolder;

namespace {

constexpr int kListAttempts = 4;

// Background folder synchronisations go to the account's own queue (a few at once).
void SubmitBackground(std::int64_t account_id, std::function<void()> job) {
  internal::WorkOf(account_id).Background().Run(std::move(job));
}

// ---- Shared steps ----

bool HasAttribute(const MailboxInfo& mb, std::string_view attribute) {
  return std::find(mb.Attributes.begin(), mb.Attributes.end(), attribute) != mb.Attributes.end();
}

std::string AttributesJson(const MailboxInfo& mb) { return nlohmann::json(mb.Attributes).dump(); }

std::string FullNameOf(const MailboxInfo& mb) { return std::string(base::TrimSpace(mb.Name)); }

// A folder row for a mailbox, with the columns both runs fill alike.
EmailFolder NewRow(const store::EmailAccount& account, const std::string& provider, const MailboxInfo& mb) {
  EmailFolder f;
  f.Name = GetNormalizedFolderName(provider, mb);
  f.FullName = FullNameOf(mb);
  f.Identifier = FolderIdentifier(f.FullName);
  f.Restricted = f.FullName == "[Gmail]" ? 1 : 0;
  f.FolderEmailAccountId = account.Id;
  f.EmailAccountServerId = account.EmailAccountQvxEmailAccountId;
  f.Extra = AttributesJson(mb);
  f.QvxUserId = account.EmailAccountQvxUserId;
  f.Expanded = 0;
  return f;
}

EmailFolder EncryptedFolder(const store::EmailAccount& account) {
  EmailFolder f;
  f.Name = "Encrypted";
  f.FullName = "Encrypted";
  f.Identifier = FolderIdentifier("Encrypted");
  f.FolderEmailAccountId = account.Id;
  f.Ordering = 6;
  f.FolderType = "encrypted";
  f.Expanded = 0;
  return f;
}

std::map<std::string, EmailFolder> RowsByFullName(const std::vector<EmailFolder>& rows) {
  std::map<std::string, EmailFolder> m;
  for (const auto& r : rows) m.emplace(r.FullName, r);
  return m;
}

// A folder whose mailbox is no longer listed. Its copies from the server go; the row goes too
// unless it still holds copies that exist only here (local drafts, outgoing mail not yet on
// the server). Returns whether the row was deleted.
bool RemoveUnlistedFolder(const store::EmailAccount& account, const EmailFolder& row, const std::string& prefix) {
  auto local = store::GetAllQvxEmailTotal({{"FolderId", store::Value(row.Id)}, {"UniqueIdentifier", store::Value("")}});
  if (local && *local == 0) {
    // The account owner's copies, also when the run has no current sign-in.
    (void)store::DeleteEmailFolder(row, account.EmailAccountQvxUserId);
    return true;
  }
  log::Warning(prefix, "keeping folder with local messages", row.FullName);
  const std::string dir = account.GetEmailDir();
  std::int64_t after = 0;
  for (;;) {
    store::ListQuery q;
    q.query = {{"FolderId", store::Value(row.Id)},
               {"UniqueIdentifier__gt", store::Value("")},
               {"Id__gt", store::Value(after)}};
    q.sortby = {"Id"};
    q.order = {"asc"};
    q.limit = 500;
    auto batch = store::GetAllQvxEmail(q);
    if (!batch || batch->empty()) break;
    for (const auto& copy : *batch) {
      after = copy.Id;
      (void)store::DeleteSingleQvxEmailData(dir, copy);
    }
  }
  return false;
}

void RemoveUnlisted(const store::EmailAccount& account, const std::map<std::string, EmailFolder>& existing,
                    const std::set<std::string>& listed, std::vector<EmailFolder>& deleted, const std::string& prefix) {
  for (const auto& [full_name, row] : existing) {
    if (listed.count(full_name)) continue;
    log::Warning(prefix, "deleting folder", full_name);
    if (RemoveUnlistedFolder(account, row, prefix)) deleted.push_back(row);
  }
}

// Lists every mailbox; an error for a listing that failed or broke off (never taken for the
// whole list).
base::Result<std::vector<MailboxInfo>> ListAll(ImapConnection& conn) {
  std::vector<MailboxInfo> mailboxes;
  auto st = conn->List("", "*", [&](MailboxInfo mb) { mailboxes.push_back(std::move(mb)); });
  if (!st) return st.error();
  return mailboxes;
}

struct Listed {
  MailboxInfo mailbox;
  FolderRole role;
};

struct RoleFill {
  const char* folder_type;
  std::int64_t ordering;
  bool (*name_test)(const std::string&);
  const char* create_name;
  const char* error_line;
};

bool ArchiveName(const std::string& full_name) { return base::ToLower(full_name) == "archive"; }

// The part of a mailbox name below the personal namespace, or nullopt when it is not below it.
std::optional<std::string> BelowPrefix(const std::string& full_name, const std::string& prefix) {
  if (prefix.empty() || full_name.size() <= prefix.size() || full_name.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return full_name.substr(prefix.size());
}

// The server's personal namespace prefix; "" when it has none or will not say.
std::string PersonalPrefix(ImapConnection& conn, const std::string& log_prefix) {
  auto namespaces = conn->Namespace();
  if (!namespaces) {
    log::Warning(log_prefix, "namespace error", namespaces.error());
    return {};
  }
  return namespaces->PersonalPrefix();
}

constexpr RoleFill kRoleFills[] = {
    {"drafts", 2, ProbablyDraftsFolder, "Drafts", "drafts folder create error"},
    {"sent", 1, ProbablySentFolder, "Sent", "sent folder create error"},
    {"junk", 4, ProbablySpamFolder, "Junk", "Junk folder create error"},
    {"trash", 5, ProbablyTrashFolder, "Deleted Messages", "Deleted Messages folder create error"},
    {"archive", 6, ArchiveName, "Archive", "Archive folder create error"},
};

// Lists the mailboxes with their roles, with a bounded retry; `existing` gets the account's
// rows as they stood at the listing that succeeded. The connection goes back to the pool
// before each pause, so two runs never hold every slot while waiting on each other.
base::Status ListWithRetry(const SyncServices& services, const store::EmailAccount& account, const std::string& prefix,
                           ImapConnection& conn, std::vector<Listed>& listing,
                           std::map<std::string, EmailFolder>& existing) {
  for (int attempt = 0;; ++attempt) {
    auto borrowed = BorrowImapConnection(services, prefix, account.Id);
    if (!borrowed) return borrowed.error();
    conn = std::move(*borrowed);
    auto rows = store::GetAllEmailFolders(account.EmailAccountQvxUserId, account.Id, "");
    existing = RowsByFullName(rows);
    std::vector<std::string> names;
    for (const auto& r : rows) names.push_back(r.FullName);
    log::Info(prefix, "existing folders", base::Join(names, ", "));
    auto mailboxes = ListAll(conn);
    if (mailboxes && !mailboxes->empty()) {
      for (auto& mb : *mailboxes) {
        FolderRole role = GetFolderTypeAndOrderingVisibility(mb);
        listing.push_back({std::move(mb), std::move(role)});
      }
      log::Info(prefix, "total Mailboxes", listing.size());
      return {};
    }
    log::Error(prefix, "unable to fetch imap folders", mailboxes ? std::string() : mailboxes.error().message);
    (void)conn.Close();
    if (attempt + 1 >= kListAttempts) return base::MakeError("unable to fetch imap folders");
    std::this_thread::sleep_for(services.folder_list_retry_delay);
  }
}

// Gives the role to the first listed mailbox whose name (whole, or below the personal
// namespace) suits it; false when none does.
bool GiveRoleByName(std::vector<Listed>& listing, const RoleFill& fill, const std::string& personal) {
  for (auto& l : listing) {
    const auto below = BelowPrefix(l.mailbox.Name, personal);
    if (fill.name_test(l.mailbox.Name) || (below && fill.name_test(*below))) {
      l.role = {fill.folder_type, fill.ordering, 0};
      return true;
    }
  }
  return false;
}

// Creates the role's folder at the top level of the user's own folders and lists it; false
// when the server refused.
bool CreateRoleFolder(ImapConnection& conn, std::vector<Listed>& listing, const RoleFill& fill,
                      const std::string& personal, const std::string& delimiter, const std::string& prefix) {
  const std::string create_name = personal + fill.create_name;
  if (auto st = conn->Create(create_name); !st) {
    log::Error(prefix, fill.error_line, st.error());
    return false;
  }
  MailboxInfo created;
  created.Delimiter = delimiter;
  created.Name = create_name;
  listing.push_back({std::move(created), {fill.folder_type, fill.ordering, 0}});
  return true;
}

// Roles that no attribute gave: by name, else by creating the folder at the top level of
// the user's own folders (below the personal namespace's prefix where the server has one).
void FillMissingRoles(ImapConnection& conn, std::vector<Listed>& listing, const std::string& personal,
                      const std::string& created_delimiter, const std::string& prefix) {
  std::set<std::string> received;
  for (const auto& l : listing) received.insert(l.role.FolderType);
  for (const auto& fill : kRoleFills) {
    const std::string type = fill.folder_type;
    if (received.count(type)) continue;
    if (type == "archive" && received.count("all")) continue;
    if (GiveRoleByName(listing, fill, personal) ||
        CreateRoleFolder(conn, listing, fill, personal, created_delimiter, prefix)) {
      received.insert(type);
    }
  }
}

// What storing the listed mailboxes left for the rest of the run.
struct StoredListing {
  std::vector<EmailFolder> added;
  std::set<std::string> listed;
  bool first_sync = true;
  std::string last_delimiter;
};

// A listed mailbox that has its row: the row takes the listed columns, and the folder's
// background synchronisation is queued (with IDLE on the inbox when asked).
void RefreshStoredFolder(const SyncServices& services, const store::EmailAccount& account,
                         const store::EmailSettings& settings, const SyncFoldersOptions& options,
                         std::int64_t stored_id, const EmailFolder& row) {
  auto stored = store::GetEmailFolderById(stored_id);
  if (!stored) return;
  stored->Extra = row.Extra;
  stored->Restricted = row.Restricted;
  stored->Delimeter = row.Delimeter;
  (void)internal::UpdateFields(*stored, {"Extra", "Restricted", "Delimeter"});
  const bool idle = options.startImaplIdle && base::ToLower(stored->FullName) == "inbox";
  SubmitBackground(account.Id, [services, a = account.Id, s = settings.Id, f = stored->Id, options, idle] {
    FetchFolderInBackground(services, a, s, f, options.prefetchNextEmails, options.fetchHeadersOnly, idle);
  });
}

// A listed mailbox without a row: the row is added (and takes its id), and the inbox's mail
// fetched when asked.
void AddListedFolder(const SyncServices& services, const store::EmailAccount& account,
                     const store::EmailSettings& settings, const SyncFoldersOptions& options, EmailFolder& row,
                     StoredListing& stored, const std::string& prefix) {
  log::Info(prefix, row.FullName, "folder not found in db");
  auto id = store::AddEmailFolder(row);
  if (!id) log::Error(prefix, "insertion error", id.error());
  if (!id || *id <= 0) return;
  if (row.Restricted == 0) stored.added.push_back(row);
  if (options.fetchEmails && base::ToLower(row.Name) == "inbox") {
    SubmitBackground(account.Id, [services, a = account.Id, s = settings.Id, f = *id, options] {
      FetchFolderInBackground(services, a, s, f, options.prefetchNextEmails, options.fetchHeadersOnly,
                              options.startImaplIdle);
    });
  }
}

// The row of a listed mailbox, with its role and delimiter.
EmailFolder ListedRow(const store::EmailAccount& account, const std::string& provider, const Listed& l) {
  EmailFolder row = NewRow(account, provider, l.mailbox);
  row.Visible = l.role.Visible;
  row.FolderType = l.role.FolderType;
  row.Ordering = l.role.Ordering;
  row.Delimeter = l.mailbox.Delimiter.empty() ? "/" : l.mailbox.Delimiter;
  return row;
}

// Every selectable listed mailbox refreshes its row or gets one.
StoredListing StoreListedFolders(const SyncServices& services, const store::EmailAccount& account,
                                 const store::EmailSettings& settings, const SyncFoldersOptions& options,
                                 const std::vector<Listed>& listing, const std::map<std::string, EmailFolder>& existing,
                                 const std::string& prefix, const std::string& created_delimiter) {
  log::Info(prefix, "Folders info:");
  log::Info(prefix, "Name -- Full name -- Type -- Folder order -- Delimiter -- Attributes");
  StoredListing stored;
  stored.last_delimiter = created_delimiter;
  for (const auto& l : listing) {
    const MailboxInfo& mb = l.mailbox;
    if (HasAttribute(mb, "\\Noselect")) continue;
    EmailFolder row = ListedRow(account, settings.EmailProvider, l);
    stored.last_delimiter = row.Delimeter;
    log::Info(prefix, row.Name, "--", row.FullName, "--", row.FolderType, "--", row.Ordering, "--", mb.Delimiter, "--",
              row.Extra);
    if (auto it = existing.find(row.FullName); it != existing.end()) {
      stored.first_sync = false;
      RefreshStoredFolder(services, account, settings, options, it->second.Id, row);
    } else {
      AddListedFolder(services, account, settings, options, row, stored, prefix);
    }
    stored.listed.insert(row.FullName);
  }
  return stored;
}

// Rows of mailboxes no longer listed go, the tree is fixed and the interface told.
void FinishFolderSync(const store::EmailAccount& account, const std::map<std::string, EmailFolder>& existing,
                      StoredListing& stored, const std::string& personal, const std::string& prefix) {
  std::vector<EmailFolder> deleted;
  RemoveUnlisted(account, existing, stored.listed, deleted, prefix);
  AdjustFolderParents(account, stored.last_delimiter, stored.added, personal);
  if (!stored.added.empty()) {
    if (stored.first_sync) stored.added.push_back(EncryptedFolder(account));
    store::Announce(store::FoldersChanged{stored.added, deleted});
  } else if (!deleted.empty()) {
    store::Announce(store::FoldersChanged{{}, deleted});
  }
}

base::Status SyncFoldersLocked(const SyncServices& services, const store::EmailAccount& account_in,
                               const store::EmailSettings& settings, const SyncFoldersOptions& options) {
  const std::string prefix =
      "SyncFolders for [" + account_in.EmailAccountEmail + "] " + std::to_string(base::NowUnix());
  auto current = internal::EnabledAccount(account_in.Id);
  if (!current) return current.error();
  const store::EmailAccount& account = *current;

  ImapConnection conn;
  std::vector<Listed> listing;
  std::map<std::string, EmailFolder> existing;
  if (auto st = ListWithRetry(services, account, prefix, conn, listing, existing); !st) return st;

  const std::string personal = PersonalPrefix(conn, prefix);
  const std::string last_listed = listing.back().mailbox.Delimiter;
  const std::string created_delimiter = last_listed.empty() ? "/" : last_listed;
  FillMissingRoles(conn, listing, personal, created_delimiter, prefix);

  StoredListing stored =
      StoreListedFolders(services, account, settings, options, listing, existing, prefix, created_delimiter);
  (void)conn.Close();

  FinishFolderSync(account, existing, stored, personal, prefix);
  log::Info(prefix, "sync completed.");
  (void)internal::SyncFoldersStatus(services, account, settings, "", true);
  return {};
}

// The lighter run. With `hand_back`, an account without rows goes to the full run; without
// it (reached from the full run's own counter refresh) the lighter run carries on, so the
// two never hand the account to each other in a circle.
base::Status JustSyncFoldersLocked(const SyncServices& services, const store::EmailAccount& account_in,
                                   const store::EmailSettings& settings, bool hand_back) {
  const std::string prefix = "JustSyncFolders for [" + account_in.EmailAccountEmail + "]";
  auto current = internal::EnabledAccount(account_in.Id);
  if (!current) return current.error();
  const store::EmailAccount& account = *current;
  const std::string& provider = settings.EmailProvider;
  auto rows = store::GetAllEmailFolders(account.EmailAccountQvxUserId, account.Id, "");
  if (rows.empty()) {
    log::Warning(prefix, "No folder was fetched initially");
    if (hand_back) return SyncFolders(services, account, settings, {});
  }
  auto existing = RowsByFullName(rows);
  auto conn = BorrowImapConnection(services, prefix, account.Id);
  if (!conn) return conn.error();
  auto mailboxes = ListAll(*conn);
  if (!mailboxes) {
    log::Error(prefix, "folder list fetch error", mailboxes.error());
    return mailboxes.error();
  }
  log::Info(prefix, "Mailboxes:");

  const auto& p = store::Providers();
  std::set<std::string> system_names{"[Gmail]", "[Gmail]/All Mail", "[Gmail]/Spam", "INBOX",       "[Gmail]/Sent Mail",
                                     "[Gmail]/Trash", "Sent",     "INBOX.Sent",   "[Gmail]/Drafts", "Drafts",
                                     "INBOX.Drafts",  "Trash",    "INBOX.Trash"};
  if (provider == p.YahooProviderName) system_names.insert("Bulk Mail");
  if (provider == p.OutlookProviderName) system_names.insert({"Junk", "Deleted"});

  std::vector<EmailFolder> added, deleted;
  std::set<std::string> listed;
  std::string last_delimiter;
  for (const auto& mb : *mailboxes) {
    if (HasAttribute(mb, "\\Noselect")) continue;
    EmailFolder row = NewRow(account, provider, mb);
    row.Visible = system_names.count(row.FullName) ? 0 : 1;
    last_delimiter = mb.Delimiter;
    if (auto it = existing.find(row.FullName); it != existing.end()) {
      if (auto stored = store::GetEmailFolderById(it->second.Id)) {
        stored->Extra = row.Extra;
        stored->Restricted = row.Restricted;
        stored->Visible = row.Visible;
        (void)internal::UpdateFields(*stored, {"Extra", "Restricted", "Visible"});
      }
    } else {
      row.Ordering = GetFolderOrdering(provider, row.FullName);
      auto id = store::AddEmailFolder(row);
      if (id && *id > 0 && row.Restricted == 0) added.push_back(row);
      log::Info(prefix, row.Name, "--", row.FullName, "--", row.FolderType, "--", row.Ordering, "--", mb.Delimiter,
                "--", row.Extra);
    }
    listed.insert(row.FullName);
  }
  log::Info(prefix, "total Mailboxes", mailboxes->size());
  const std::string personal = PersonalPrefix(*conn, prefix);
  (void)conn->Close();

  RemoveUnlisted(account, existing, listed, deleted, prefix);
  AdjustFolderParents(account, last_delimiter, added, personal);
  if (!added.empty()) {
    store::Announce(store::FoldersChanged{added, deleted});
    for (auto& folder : store::GetAllEmailFolders(account.EmailAccountQvxUserId, account.Id, "")) {
      if (folder.Restricted == 1) continue;
      if (auto counts = internal::RefreshFolderCounts(services, account, folder)) {
        log::Info(prefix, folder.FullName, "unseen", counts->Unseen, "mailCount", counts->MailCount);
      } else {
        log::Info(prefix, folder.FullName, "unread error", counts.error());
      }
    }
    // The IDLE restart runs on a thread of its own: on this thread (the sync-request
    // consumer) it would become an IDLE loop and stall that queue.
    RestartImapIdleInBackground(services, account.Id);
  } else if (!deleted.empty()) {
    store::Announce(store::FoldersChanged{{}, deleted});
  }
  return {};
}

}  // namespace

namespace internal {

base::Result<store::EmailAccount> EnabledAccount(std::int64_t id) {
  auto account = store::GetEmailAccountById(id);
  if (!account || account->EmailAccountEnabled == 0) {
    return base::MakeError("Email account is not enabled.", base::ErrorKind::kForbidden);
  }
  return account;
}

std::shared_ptr<std::recursive_mutex> AccountSyncLock(std::int64_t account_id) {
  return WorkOf(account_id).SyncLock();
}

base::Status JustSyncFoldersNoHandBack(const SyncServices& services, const store::EmailAccount& account,
                                       const store::EmailSettings& settings) {
  auto m = AccountSyncLock(account.Id);
  std::lock_guard lock(*m);
  return JustSyncFoldersLocked(services, account, settings, false);
}

}  // namespace internal

base::Status SyncFolders(const SyncServices& services, const store::EmailAccount& account,
                         const store::EmailSettings& settings, const SyncFoldersOptions& options) {
  auto m = internal::AccountSyncLock(account.Id);
  std::lock_guard lock(*m);
  return SyncFoldersLocked(services, account, settings, options);
}

base::Status JustSyncFolders(const SyncServices& services, const store::EmailAccount& account,
                             const store::EmailSettings& settings) {
  auto m = internal::AccountSyncLock(account.Id);
  std::lock_guard lock(*m);
  return JustSyncFoldersLocked(services, account, settings, true);
}

void AdjustFolderParents(const store::EmailAccount& account, const std::string& delimiter,
                         std::vector<EmailFolder>& added, const std::string& personal_prefix) {
  auto rows = store::GetAllEmailFolders(account.EmailAccountQvxUserId, account.Id, "");
  std::map<std::string, std::size_t> by_name;
  std::map<std::int64_t, std::size_t> by_id;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    by_name.emplace(rows[i].FullName, i);
    by_id.emplace(rows[i].Id, i);
  }
  auto copy_into_added = [&](const EmailFolder& row) {
    for (auto& a : added) {
      if (a.Id == row.Id) {
        a.ParentId = row.ParentId;
        a.FolderLevel = row.FolderLevel;
        a.Name = row.Name;
      }
    }
  };

  // The qualifying parent of each row (index), or none. Without a delimiter nothing nests.
  // Below a personal namespace prefix the tree starts after the prefix: a folder right below
  // it is at the top (`top`), not a child of the inbox.
  std::vector<std::optional<std::size_t>> parent(rows.size());
  std::vector<bool> top(rows.size(), false);
  if (!delimiter.empty()) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto below = BelowPrefix(rows[i].FullName, personal_prefix);
      auto parts = base::Split(below ? *below : rows[i].FullName, delimiter);
      if (parts.size() < 2) {
        top[i] = below.has_value();
        continue;
      }
      parts.pop_back();
      auto it = by_name.find((below ? personal_prefix : std::string()) + base::Join(parts, delimiter));
      if (it == by_name.end()) continue;
      const EmailFolder& p = rows[it->second];
      if (p.Id > 0 && p.Restricted == 0 && p.Visible == rows[i].Visible) parent[i] = it->second;
    }
  }
  // Levels after this pass: a parent's level counts as already adjusted, whatever the order.
  std::vector<std::optional<std::int64_t>> level(rows.size());
  std::function<std::int64_t(std::size_t)> level_of = [&](std::size_t i) -> std::int64_t {
    if (level[i]) return *level[i];
    level[i] = parent[i] ? level_of(*parent[i]) + 1 : rows[i].FolderLevel;
    return *level[i];
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EmailFolder& row = rows[i];
    if (parent[i]) {
      const std::int64_t parent_id = rows[*parent[i]].Id;
      const std::int64_t new_level = level_of(i);
      if (row.ParentId != parent_id || row.FolderLevel != new_level) {
        row.ParentId = parent_id;
        row.FolderLevel = new_level;
        (void)internal::UpdateFields(row, {"ParentId", "FolderLevel"});
      }
      copy_into_added(row);
    } else if (row.ParentId != 0 && (top[i] || !by_id.count(row.ParentId))) {
      // Its parent's row is gone (or it sits right below the personal namespace): back to
      // the top level rather than hidden under nothing.
      row.ParentId = 0;
      row.FolderLevel = 0;
      (void)internal::UpdateFields(row, {"ParentId", "FolderLevel"});
      copy_into_added(row);
    }
  }
  // A user's folder at the top shows its whole name, without the personal namespace prefix.
  for (auto& row : rows) {
    if (row.ParentId != 0 || row.FolderType != "unknown") continue;
    const std::string shown = BelowPrefix(row.FullName, personal_prefix).value_or(row.FullName);
    if (row.Name == shown) continue;
    row.Name = shown;
    (void)internal::UpdateFields(row, {"Name"});
    copy_into_added(row);
  }
}

void FetchFolderInBackground(const SyncServices& services, std::int64_t account_id, std::int64_t settings_id,
                             std::int64_t folder_id, bool prefetch_next_emails, bool fetch_headers_only,
                             bool start_imap_idle) {
  auto account = store::GetEmailAccountById(account_id);
  if (!account || account->EmailAccountEnabled != 1) return;
  auto settings = store::GetEmailSettingsById(settings_id);
  auto folder = store::GetEmailFolderById(folder_id);
  if (!settings || !folder) return;
  const std::string prefix = "FetchFolderInBackground[" + account->EmailAccountEmail + "] " + folder->FullName;
  if (base::ToLower(folder->Name) == "inbox") {
    (void)SyncEmails(services, *account, *settings, {*folder},
                     {.prefetch_next_emails = prefetch_next_emails, .fetch_headers_only = fetch_headers_only});
    if (start_imap_idle) {
      log::Info(prefix, "startImaplIdle after authorization.", settings->IncomingUsername);
      StartImapIdleFolderInBackground(services, *account, *settings, *folder);
    }
    return;
  }
  // A folder is first filled when the user opens it.
  auto stored = store::GetAllQvxEmailTotal(
      {{"FolderId", store::Value(folder->Id)}, {"QvxUserId", store::Value(store::CurrentQvxUserId())}});
  if (!stored || *stored == 0) return;
  (void)SyncEmails(services, *account, *settings, {*folder}, {.fetch_headers_only = fetch_headers_only});
}

void WaitForBackgroundFolderSyncs() {
  internal::WaitForEveryAccount([](internal::AccountWork& work) -> base::TaskGroup& { return work.Background(); });
}

void FetchAllEmailFolders(const SyncServices& services, std::int64_t user, bool fetch_emails, bool fetch_headers_only,
                          bool skip_broadcast_authentication_failure) {
  log::Info("FetchAllEmailFolders.Exec skipBroadcastAuthenticationFailure", skip_broadcast_authentication_failure);
  auto accounts = store::GetEnabledEmailAccounts(user);
  if (!accounts) {
    log::Error("FetchAllEmailFolders", accounts.error());
    return;
  }
  bool skip = skip_broadcast_authentication_failure;
  for (const auto& account : *accounts) {
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings) continue;
    if (settings->IsAuthenticated == 1) {
      SyncFoldersOptions o;
      o.fetchEmails = fetch_emails;
      o.fetchHeadersOnly = fetch_headers_only;
      (void)SyncFolders(services, account, *settings, o);
    } else if (!skip) {
      session::BroadcastEmailAuthenticationFailed(account.Id, account.EmailAccountEmail, false);
      skip = true;
    }
  }
}

void FetchAllEmailFoldersForEmailAccount(const SyncServices& services, std::int64_t user, std::int64_t account_id,
                                         const FetchAccountFoldersOptions& options) {
  log::Info("FetchAllEmailFoldersForEmailAccount.Exec", "qvxUserId", user, "emailAccountId", account_id,
            "fetchEmails", options.fetch_emails, "prefetchNextEmails", options.prefetch_next_emails, "startImaplIdle",
            options.start_imap_idle);
  auto accounts = store::GetEnabledEmailAccounts(user, account_id);
  if (!accounts) {
    log::Error("FetchAllEmailFoldersForEmailAccount", accounts.error());
    return;
  }
  for (const auto& account : *accounts) {
    auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
    if (!settings) continue;
    if (settings->IsAuthenticated == 1) {
      SyncFoldersOptions o;
      o.fetchEmails = options.fetch_emails;
      o.prefetchNextEmails = options.prefetch_next_emails;
      o.startImaplIdle = options.start_imap_idle;
      (void)SyncFolders(services, account, *settings, o);
    } else {
      session::BroadcastEmailAuthenticationFailed(account.Id, account.EmailAccountEmail, false);
    }
  }
}

}  // namespace qvx::sync
