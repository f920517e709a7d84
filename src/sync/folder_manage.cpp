// The user's folder creation, renaming and removal: the server first, the rows after, so the
// next folder synchronisation finds rows and mailboxes in agreement.
#include "base/log.hpp"
#include "base/text.hpp"
#include "sync/internal.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;
using store::EmailFolder;

namespace {

// CreateFolder, RenameFolder and RemoveFolder call this before they borrow a connection, so an
// account with missing settings, or one whose IsAuthenticated is not exactly 1, fails with
// kInvalid before the server or the rows are touched.
base::Status CheckSettings(const store::EmailAccount& account) {
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings || settings->IsAuthenticated != 1) {
    return base::MakeError("Invalid Email Settings", base::ErrorKind::kInvalid);
  }
  return {};
}

// A row may hold an empty delimiter, which counts as "/" here. Joining a name to its parent and
// cutting the old prefix off descendants both need a non-empty separator.
std::string DelimiterOf(const EmailFolder& f) { return f.Delimeter.empty() ? "/" : f.Delimeter; }

struct Placement {
  std::string full_name;
  std::string delimiter;  // for a new row
};

// The server's personal namespace prefix ("INBOX." where every folder lives below the
// inbox); "" when it has none or will not say.
std::string UserFolderPrefix(ImapConnection& conn, const std::string& log_prefix) {
  // A failed namespace query does not stop the create or rename: it is logged, and the name is
  // placed as if the server had no prefix.
  auto namespaces = conn->Namespace();
  if (!namespaces) {
    log::Warning(log_prefix, "namespace error", namespaces.error());
    return {};
  }
  return namespaces->PersonalPrefix();
}

// The full name of `name` below `parent`, or at the top of the user's folders (below the
// personal namespace prefix), with the dot rule: on an account whose inbox uses ".", every
// "/" becomes ".".
Placement Place(const store::EmailAccount& account, const std::string& name, const EmailFolder* parent,
                const std::string& personal) {
  Placement p;
  if (parent) {
    // The parent's full name already contains any personal prefix, so none is added here. Parent
    // "Work" with "/" and name "2024" give "Work/2024".
    p.full_name = parent->FullName + DelimiterOf(*parent) + name;
  } else {
    // With the prefix "INBOX.", "Notes" becomes "INBOX.Notes", while "INBOX.Notes" stays as it is
    // rather than being prefixed twice. With no prefix the test is true for any name, which then
    // stays unchanged.
    p.full_name = name.starts_with(personal) ? name : personal + name;
  }
  auto inboxes = store::GetEmailInboxFolders(account.Id);
  if (!inboxes.empty()) {
    p.delimiter = inboxes.front().Delimeter;
    // This works on the whole name, not just the joint: on such an account "Work/2024" becomes
    // "Work.2024", and a "/" typed by the user turns into a level separator too.
    if (p.delimiter == ".") p.full_name = base::ReplaceAll(p.full_name, "/", ".");
  } else {
    // Without an inbox row the parent's delimiter is copied as stored, even when empty;
    // DelimiterOf covers that case when the row is read later.
    p.delimiter = parent ? parent->Delimeter : "/";
  }
  return p;
}

}  // namespace

// Creates the mailbox first and stores the row afterwards, so a refusal by the server leaves no
// row behind. If storing fails instead, the mailbox stays on the server, and a later folder
// synchronisation finds it listed without a row and adds one.
base::Result<EmailFolder> CreateFolder(const SyncServices& services, const store::EmailAccount& account,
                                       const std::string& name, const EmailFolder* parent) {
  std::string prefix = "CreateFolder.Execute[email_account: " + account.EmailAccountEmail + ", folderName: " + name;
  if (parent) prefix += ", parentFolder: " + parent->FullName;
  prefix += "]";
  log::Info(prefix, "Started");
  if (auto st = CheckSettings(account); !st) return st.error();
  auto conn = BorrowImapConnection(services, prefix, account.Id);
  if (!conn) return conn.error();
  const Placement place = Place(account, name, parent, UserFolderPrefix(*conn, prefix));
  log::Info(prefix, "Creating new email folder", place.full_name);
  if (auto st = (*conn)->Create(place.full_name); !st) {
    log::Error(prefix, "Folder Create error", st.error());
    return st.error();
  }
  log::Info(prefix, "Folder Create success");
  EmailFolder row;
  row.Name = name;
  row.FullName = place.full_name;
  // Derived from the final full name, after prefix and dot rule, just as the folder
  // synchronisation derives it for a listed mailbox. It has to be recomputed whenever FullName
  // changes.
  row.Identifier = FolderIdentifier(place.full_name);
  row.Visible = 1;
  row.FolderEmailAccountId = account.Id;
  row.EmailAccountServerId = account.EmailAccountQvxEmailAccountId;
  row.Extra = R"(["\HasNoChildren"])";
  row.QvxUserId = account.EmailAccountQvxUserId;
  // Ordering 6 with type "unknown" is what a mailbox without a role gets from
  // GetFolderTypeAndOrderingVisibility, so the new folder sorts among the user's own.
  row.Ordering = 6;
  row.FolderType = "unknown";
  row.Delimeter = place.delimiter;
  row.ParentId = parent ? parent->Id : 0;
  row.Expanded = 0;
  auto id = store::AddEmailFolder(row);
  if (!id) return id.error();
  // An id below 1 counts as a failure even when the store reports no error.
  if (*id < 1) return base::MakeError("folder not stored");
  return row;
}

// Renames and moves in one step: a null new_parent puts the folder at the top of the user's
// folders, it does not mean "keep the present parent". Once the server has renamed the mailbox the
// call returns success, whatever happens to the row updates.
base::Status RenameFolder(const SyncServices& services, const store::EmailAccount& account, const EmailFolder& folder,
                          const std::string& new_name, const EmailFolder* new_parent) {
  const std::string prefix = "RenameFolder.Execute[email_account: " + account.EmailAccountEmail +
                             ", folderName: " + folder.FullName + ", newName: " + new_name + "]";
  log::Info(prefix, "Started");
  if (auto st = CheckSettings(account); !st) return st.error();
  auto conn = BorrowImapConnection(services, prefix, account.Id);
  if (!conn) return conn.error();
  const std::string new_full = Place(account, new_name, new_parent, UserFolderPrefix(*conn, prefix)).full_name;
  log::Info(prefix, "renaming email folder from", folder.FullName, "to", new_full);
  // IMAP RENAME also renames the mailboxes below the given one, so a single command covers the
  // whole subtree and the loop further down has just rows to correct.
  if (auto st = (*conn)->Rename(folder.FullName, new_full); !st) {
    log::Error(prefix, "Folder Rename imap error", st.error());
    return st.error();
  }
  // The change is made on a copy because folder.FullName must still hold the old name when
  // old_prefix is built.
  EmailFolder renamed = folder;
  renamed.Name = new_name;
  renamed.FullName = new_full;
  renamed.Identifier = FolderIdentifier(new_full);
  renamed.ParentId = new_parent ? new_parent->Id : 0;
  (void)internal::UpdateFields(renamed, {"Name", "FullName", "Identifier", "ParentId"});

  auto descendants = store::GetNestedEmailFolders(account.Id, folder.Id);
  log::Info(prefix, "children folder of ", account.EmailAccountEmail, new_full, descendants.size());
  const std::string delimiter = DelimiterOf(folder);
  // The trailing delimiter keeps a sibling such as "Work2/x" from matching when "Work" is renamed.
  // For "Work" to "Jobs", the child "Work/2024/May" loses "Work/" and becomes "Jobs/2024/May".
  const std::string old_prefix = folder.FullName + delimiter;
  for (auto& child : descendants) {
    if (!child.FullName.starts_with(old_prefix)) {
      // Out of step with the server: the next folder synchronisation sorts it out.
      log::Warning(prefix, "folder", child.Id, "left for the next folder synchronisation:", child.FullName);
      continue;
    }
    const std::string child_full = new_full + delimiter + child.FullName.substr(old_prefix.size());
    log::Info(prefix, "folder", child.Id, "old name", child.FullName, "new name", child_full);
    // A descendant keeps its own Name and ParentId, since its direct parent is still the same row;
    // the path and the identifier made from it are what change.
    child.FullName = child_full;
    child.Identifier = FolderIdentifier(child_full);
    (void)internal::UpdateFields(child, {"FullName", "Identifier"});
  }
  log::Info(prefix, "Folder Rename success");
  return {};
}

// Deletes the descendants first and the folder itself last. IMAP lets a server keep a deleted
// mailbox as an unselectable name while others exist below it, which this order avoids.
base::Status RemoveFolder(const SyncServices& services, const store::EmailAccount& account, const EmailFolder& folder) {
  const std::string prefix =
      "RemoveFolder.Execute[email_account: " + account.EmailAccountEmail + ", folderName: " + folder.FullName + "]";
  log::Info(prefix, "Started");
  if (auto st = CheckSettings(account); !st) return st.error();
  auto conn = BorrowImapConnection(services, prefix, account.Id);
  if (!conn) return conn.error();
  auto descendants = store::GetNestedEmailFolders(account.Id, folder.Id);
  log::Info(prefix, "children folders ", descendants.size());
  for (auto it = descendants.begin(); it != descendants.end(); ++it) {
    // The first refusal ends the run: subfolders already deleted stay deleted, and the main folder
    // is not touched. The caller gets a general message, while the server's reason goes to the
    // log.
    if (auto st = (*conn)->Delete(it->FullName); !st) {
      log::Error(prefix, "children folder[", it->FullName, "] remove error from imap", st.error());
      return base::MakeError("sub folder deletion failed");
    }
    (void)store::DeleteEmailFolder(*it, account.EmailAccountQvxUserId);
    log::Info(prefix, "delete sub folder", it->FullName);
  }
  if (!descendants.empty()) log::Info(prefix, "children folders cleanup completed");
  log::Info(prefix, "proceeding to delete the main folder");
  if (auto st = (*conn)->Delete(folder.FullName); !st) {
    log::Error(prefix, "Folder Remove imap error", st.error());
    return st.error();
  }
  (void)store::DeleteEmailFolder(folder, account.EmailAccountQvxUserId);
  log::Info(prefix, "Folder Remove success");
  return {};
}

}  // namespace qvx::sync
