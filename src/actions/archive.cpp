// Archive: messages go to the account's archive folder on the server and leave the store;
// the archive's copies arrive with its next synchronisation. No events.
#include "actions/internal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "store/conversation.hpp"
#include "store/email_actions.hpp"

namespace qvx::actions {

namespace log = base::log;
using namespace detail;

namespace {

// Archives the messages of one folder: select and check it, move its UIDs on the server, then
// delete the rows from the store. The server goes first, so a failed select or move leaves the
// store rows as they were. Groups finished before a failing one stay archived, since nothing is
// rolled back.
base::Status ArchiveGroup(sync::ImapConnection& conn, const std::string& prefix, const std::string& select_failure,
                          Group& g, const store::EmailFolder& archive, bool tidy_conversations) {
  log::Info(prefix, "Selecting folder ", g.folder.FullName);
  auto status = SelectChecked(conn, prefix, select_failure, g.folder);
  if (!status) return status.error();
  // The UID list is logged only when its text is under 200 characters, so a large selection does
  // not flood the log.
  log::Info(prefix, "Folder status ", status->Messages, g.uids.String().size() < 200 ? g.uids.String() : "");
  if (auto moved = MoveOnServer(conn, prefix, g.uids, archive.FullName, "Imap copy error ", "Imap mark as deleted error ");
      !moved) {
    return moved.error();
  }
  for (auto* row : g.rows) {
    log::Error("Deleting email ", row->Identifier);
    (void)store::DeleteQvxEmailWithoutCommonData(row->Id);
    // Has to follow the row's deletion, otherwise the row itself would still count as a copy in
    // the conversation's folder. A ConversationID of 0 means the row belongs to no conversation.
    if (tidy_conversations && row->ConversationID) {
      if (auto st = store::DeleteConversationFoldersWithoutVisibleCopies(row->ConversationID); !st) {
        log::Error(prefix, "DeleteEmptyConversationFolder error", st.error());
        return st;
      }
    }
  }
  return {};
}

}  // namespace

// Narrows the identifiers step by step before touching the server: owned rows, then those outside
// the archive, then those with a UID. Identifiers that match no owned row are skipped without a
// log line, because log_missing is false.
base::Status ArchiveEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                           const std::vector<std::string>& identifiers) {
  const std::string prefix = "ArchiveEmails.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, base::Join(identifiers, ","));
  auto settings = AuthenticatedSettings(account);
  if (!settings) return settings.error();
  const auto archive = store::GetEmailArchiveFolder(account.Id);
  // An Id of 0 is how the lookup tells that the account has no archive folder.
  if (archive.Id == 0) {
    log::Error(prefix, "Archive folder not found");
    return base::MakeError("Archive folder not found");
  }
  auto rows = OwnedRows(prefix, account, identifiers, false);
  if (!rows) return rows.error();
  std::vector<store::QvxEmail> candidates;
  for (auto& r : *rows) {
    // Copies already archived are not copied onto themselves.
    if (r.FolderId != archive.Id) candidates.push_back(std::move(r));
  }
  // Rows stored before their UID was known get one here by a header synchronisation. If one still
  // has none, the action stops before anything has moved.
  if (auto st = SyncMissingUids(services, prefix, account, *settings, candidates); !st) return st;
  std::vector<store::QvxEmail> taken;
  for (auto& r : candidates) {
    // Local copies that were never on the server stay untouched.
    if (RowUid(r)) taken.push_back(std::move(r));
  }
  // Nothing left to move counts as success, and no connection is borrowed for it.
  if (taken.empty()) return {};
  auto groups = GroupByFolder(prefix, account, taken);
  // For a "google" account only inbox messages may be archived. All groups are checked before the
  // first move, so a selection of inbox and junk messages is refused whole instead of being half
  // archived.
  if (settings->GetOauthProvider() == "google") {
    for (const auto& g : groups) {
      if (g.folder.FolderType != "inbox") {
        log::Error(prefix, "Invalid folder error ", g.folder.FullName);
        return base::MakeError("Not a valid source folder");
      }
    }
  }
  auto conn = Borrow(services, prefix, account);
  if (!conn) return conn.error();
  std::string reload;
  for (auto& g : groups) {
    // The first failing group ends the action, and then neither the archive synchronisation nor
    // the reload below takes place.
    if (auto st = ArchiveGroup(*conn, prefix, "Imap folder selection error ", g, archive, false); !st) return st;
    if (reload.empty()) reload = g.folder.FullName;
  }
  (void)conn->Close();
  // Brings the moved messages back into the store as rows of the archive folder, as ArchiveGroup
  // has deleted their old rows.
  if (!groups.empty()) SyncFolderNow(services, prefix, account, *settings, archive);
  // Only the first group's folder is reloaded: with groups from INBOX and Work, in that order, it
  // is INBOX.
  if (!reload.empty()) ScheduleReload(services, account.Id, reload);
  return {};
}

// Like ArchiveEmails, but starts from conversation keys, has no source folder rule for "google"
// accounts, and tidies the conversation's folder records as rows disappear. One unknown key fails
// the whole call before any message moves.
base::Status ArchiveConversations(const sync::SyncServices& services, const store::EmailAccount& account,
                                  const std::vector<std::string>& keys) {
  const std::string prefix = "ArchiveConversations.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, base::Join(keys, ","));
  auto settings = AuthenticatedSettings(account);
  if (!settings) return settings.error();
  const auto archive = store::GetEmailArchiveFolder(account.Id);
  std::vector<store::QvxEmail> rows;
  for (const auto& key : keys) {
    // Folder 0 asks for the conversation's rows in every folder, leaving out those already in the
    // archive. With one_per_message set, a message stored in two folders is archived from one of
    // them only.
    auto found = ConversationRows(prefix, account, key, 0, archive.Id, true);
    if (!found) return found.error();
    log::Info(prefix, "conversation", key, "has ", found->size(), "emails");
    for (auto& r : *found) rows.push_back(std::move(r));
  }
  // Tested after the keys are resolved, so an unknown conversation is reported ahead of a missing
  // archive folder. Until here an Id of 0 merely means that ConversationRows skips no folder.
  if (archive.Id == 0) {
    log::Error(prefix, "Archive folder not found");
    return base::MakeError("Archive folder not found");
  }
  if (auto st = SyncMissingUids(services, prefix, account, *settings, rows); !st) return st;
  // Local copies that were never on the server stay untouched.
  std::vector<store::QvxEmail> with_uid;
  for (auto& r : rows) {
    if (RowUid(r)) with_uid.push_back(std::move(r));
  }
  log::Info(prefix, "total email to archive", with_uid.size());
  auto conn = Borrow(services, prefix, account);
  if (!conn) return conn.error();
  auto groups = GroupByFolder(prefix, account, with_uid);
  std::string reload;
  for (auto& g : groups) {
    if (auto st = ArchiveGroup(*conn, prefix, "Imap seq error ", g, archive, true); !st) return st;
    // Overwritten on each pass, so the last group's folder is the one reloaded, unlike in
    // ArchiveEmails.
    reload = g.folder.FullName;
  }
  (void)conn->Close();
  if (!groups.empty()) SyncFolderNow(services, prefix, account, *settings, archive);
  if (!reload.empty()) ScheduleReload(services, account.Id, reload);
  return {};
}

}  // namespace qvx::actions
