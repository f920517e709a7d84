// Delete and empty trash. Direct delete in trash, drafts and junk (\Deleted, then an
// expunge of the operation's own UIDs); elsewhere a move to the trash.
#include <algorithm>
#include <set>

#include "actions/internal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "reading/copy_flags.hpp"
#include "store/conversation.hpp"
#include "store/current_signin.hpp"
#include "store/email_actions.hpp"

namespace qvx::actions {

namespace log = base::log;
using namespace detail;

namespace detail {

// The server part of deleting one folder group; `moved` tells whether the messages went to
// the trash (false: deleted directly).
base::Status DeleteOnServer(sync::ImapConnection& conn, const std::string& prefix, const store::EmailSettings& settings,
                            const Group& g, const store::EmailFolder& trash, bool* moved,
                            net::imap::CopyResult* copied) {
  *moved = !IsDirectDeleteFolder(g.folder);
  if (!*moved) {
    log::Info(prefix, "Trash to direct delete");
    // The mark has to succeed, but the result of the expunge is dropped: a message that is marked
    // \Deleted counts as deleted here, and the caller goes on to remove its row.
    if (auto st = MarkDeleted(conn, prefix, g.uids, "Imap mark as deleted error "); !st) return st;
    // UID EXPUNGE of these UIDs where offered: another client's \Deleted messages stay.
    (void)conn->Expunge(g.uids);
    return {};
  }
  // An Id of 0 means that the account has no known trash folder. The test comes after the direct
  // branch, so a group in drafts or junk can be deleted without one. RemoveEmail and
  // RemoveEncryptedEmails rely on this test, as they pass the trash on unchecked.
  if (trash.Id == 0) {
    log::Error(prefix, "trash folder not found in DB.");
    return base::MakeError("trash folder not found in DB.");
  }
  log::Info(prefix, "Moving to trash folder.", trash.FullName);
  auto done = MoveOnServer(conn, prefix, g.uids, trash.FullName, "Imap copy error ", "Imap mark as deleted error ",
                           settings.ForceExpunge());
  if (!done) return done.error();
  // Callers that drop their rows afterwards pass no `copied`, since they have no row to give the
  // new UID to. After a direct delete it is left as the caller made it.
  if (copied) *copied = std::move(*done);
  return {};
}

}  // namespace detail

namespace {

// The row goes to the trash in the store (only the columns a move changes are written),
// with the UID of its copy there when the server told it (else "").
base::Status MoveToTrash(store::QvxEmail& row, const store::EmailFolder& trash, const std::string& new_uid) {
  // The store call takes lists, with one UID for each row at the same index, so the single row and
  // its UID are wrapped as lists of one.
  std::vector<store::QvxEmail*> one{&row};
  const std::vector<std::string> uids{new_uid};
  return store::CloneEmailsToNewFolder(one, trash, &uids);
}

// What one RemoveEmails run shares between its folder groups, and what they leave for its end.
struct RemoveRun {
  // The references point at locals and parameters of RemoveEmails, so a run must not outlive that
  // call.
  const sync::SyncServices& services;
  const store::EmailAccount& account;
  const std::string& prefix;
  const store::EmailSettings& settings;
  const store::EmailFolder& trash;
  std::string account_dir;
  std::set<std::string> requested;  // the identifiers the request names
  // These two are read together at the end: the trash is synchronised only if some group moved
  // there and some copy's UID is missing. `trash_uids_known` starts true and stays false after the
  // first empty UID.
  bool to_trash = false;
  bool trash_uids_known = true;
  // Local conversation ids without 0. As a set it gives one update per conversation: five deleted
  // messages of one conversation leave a single entry.
  std::set<std::int64_t> conversations;
  // Full name of the folder to reload. Each group overwrites it, so the last group decides.
  std::string reload;
};

// The rows to delete, each with its UID; an error for a row whose UID is still unknown.
base::Result<std::vector<store::QvxEmail>> RowsToRemove(const sync::SyncServices& services, const std::string& prefix,
                                                        const store::EmailAccount& account,
                                                        const store::EmailSettings& settings,
                                                        const std::vector<std::string>& identifiers) {
  auto rows = OwnedRows(prefix, account, identifiers, true);
  if (!rows) return rows.error();
  if (auto st = SyncMissingUids(services, prefix, account, settings, *rows); !st) return st.error();
  // Checked for all rows before the server is asked to delete anything: one row that is still
  // without a UID after the synchronisation fails the whole request, and nothing is half done.
  for (const auto& r : *rows) {
    if (!RowUid(r)) return base::MakeError("email UID isn't synced yet");
  }
  return rows;
}

// The row's other copies from the server go with it. A local copy without a UID (an outbox
// copy being sent) stays; so do copies that this request deletes on their own.
void DeleteSiblings(const RemoveRun& run, const store::QvxEmail& row) {
  auto siblings = store::GetQvxEmailSiblings(row);
  // Only logged, because the message has already left its folder on the server by now and the row
  // itself must still be dealt with.
  if (!siblings) {
    log::Error(run.prefix, "GetQvxEmailSiblings error", siblings.error());
    return;
  }
  log::Info(run.prefix, "len(emailSiblings)", siblings->size());
  for (const auto& s : *siblings) {
    // A requested sibling is skipped because its own folder group still holds a pointer to its row
    // and will delete or move it. Removing it here would pull the stored row away before that
    // group's turn. Copies of another user are left alone too.
    if (s.IsLocal || !RowUid(s) || run.requested.count(s.Identifier) || s.QvxUserId != row.QvxUserId) continue;
    reading::DeleteSingleQvxEmail(run.account_dir, true, s);
  }
}

// The store's part for one row whose message the server deleted (`moved`: moved to the trash,
// where its copy got `new_uid`).
base::Status RemoveRow(RemoveRun& run, const std::string& folder_name, store::QvxEmail& row, bool moved,
                       const std::string& new_uid, RemoveResult& out) {
  log::Info(run.prefix, "Deleting email from ", folder_name, "local identifier", row.Identifier, "MessageId",
            row.MessageId, "uid", row.UniqueIdentifier);
  // Siblings are looked up while the row still describes its place before the deletion; the steps
  // below remove the row or change its folder.
  DeleteSiblings(run, row);
  if (!moved) {
    reading::DeleteSingleQvxEmail(run.account_dir, true, row);
  } else {
    // Counted for moved rows only. After a direct delete there is no copy in the trash whose UID
    // could be missing.
    run.trash_uids_known = run.trash_uids_known && !new_uid.empty();
    if (auto st = MoveToTrash(row, run.trash, new_uid); !st) {
      log::Error(run.prefix, "CloneEmailToNewFolder error", st.error());
      return st;
    }
    // Read after the move, since the move can give the row a new identifier; MoveRowsInStore saves
    // the old ones beforehand for that reason. DeleteConversationEmail finds the trashed copy by
    // this value.
    out.trashed.push_back(row.Identifier);
  }
  // Has to follow the deletion or the move: before it, the row would still count as a visible copy
  // in its old folder and keep the conversation listed there.
  if (auto st = store::DeleteConversationFoldersWithoutVisibleCopies(row.ConversationID); !st) {
    log::Error(run.prefix, "DeleteEmptyConversationFolder error", st.error());
    return st;
  }
  if (row.ConversationID) run.conversations.insert(row.ConversationID);
  return {};
}

// Each folder loses its own rows; the count never falls below 0.
void LowerMailCount(std::int64_t folder_id, std::size_t removed) {
  // The folder is read again instead of using the group's copy, which was loaded earlier and may
  // carry an older count.
  auto folder = store::GetEmailFolderById(folder_id);
  if (!folder) return;
  // Subtracted as signed numbers, because MailCount is unsigned: 3 mails less 5 removed rows gives
  // -2, which becomes 0 below, where unsigned arithmetic would wrap to about four billion.
  const std::int64_t count = static_cast<std::int64_t>(folder->MailCount) - static_cast<std::int64_t>(removed);
  folder->MailCount = static_cast<std::uint32_t>(std::max<std::int64_t>(0, count));
  log::Info(folder->FullName, "mail count after delete", folder->MailCount);
  // Names the one column to write, so the other columns of the folder are not overwritten with the
  // values read above. A failure is logged and does not fail the deletion.
  if (auto st = store::UpdateColumnsById(*folder, {"MailCount"}); !st) {
    log::Error("email folder update db error", st.error());
  }
}

// Deletes one folder group: on the server, then its rows in the store.
base::Status RemoveGroup(RemoveRun& run, sync::ImapConnection& conn, Group& g, RemoveResult& out) {
  log::Info("Requesting Folder selection ", g.folder.FullName);
  // The UIDs of the group are valid only in its own folder, so the selection must succeed before
  // the delete. Otherwise the same numbers could hit other messages in the folder selected before.
  if (auto s = SelectChecked(conn, run.prefix, "Imap seq error ", g.folder); !s) return s.error();
  bool moved = false;
  net::imap::CopyResult copied;
  if (auto st = DeleteOnServer(conn, run.prefix, run.settings, g, run.trash, &moved, &copied); !st) return st;
  run.to_trash = run.to_trash || moved;
  run.reload = moved ? run.trash.FullName : g.folder.FullName;
  // One entry per row, in the order of `g.rows`. After a direct delete `copied` is still empty and
  // RemoveRow does not use the UID.
  const auto new_uids = NewUids(copied, g.rows, run.trash);
  for (std::size_t i = 0; i < g.rows.size(); ++i) {
    if (auto st = RemoveRow(run, g.folder.FullName, *g.rows[i], moved, new_uids[i], out); !st) return st;
  }
  LowerMailCount(g.folder.Id, g.rows.size());
  return {};
}

// Deletes the rows' messages folder by folder on one connection, then has the trash read
// again where the server did not tell its new UIDs, and the views reloaded.
void RemoveRows(RemoveRun& run, sync::ImapConnection& conn, std::vector<store::QvxEmail>& rows, RemoveResult& out) {
  // Filled from all rows before the first group runs. If a message is requested in two folders,
  // the first group must already know that the second copy has its own turn, or DeleteSiblings
  // would remove it.
  for (const auto& r : rows) run.requested.insert(r.Identifier);
  auto groups = GroupByFolder(run.prefix, run.account, rows);
  for (auto& g : groups) {
    if (auto st = RemoveGroup(run, conn, g, out); !st) {
      // The first failing group ends the run. What earlier groups did stands, and `out.trashed`
      // keeps the identifiers collected so far.
      out.status = st;
      return;
    }
  }
  (void)conn.Close();
  // With every UID reported, the trash rows are complete and this extra synchronisation is spared;
  // a single unknown UID among the moved rows is enough to need it.
  if (run.to_trash && !run.trash_uids_known)
    SyncFolderNow(run.services, run.prefix, run.account, run.settings, run.trash);
  if (run.account.ConversationViewEnabled && !run.conversations.empty()) {
    ScheduleConversationUpdates({run.conversations.begin(), run.conversations.end()});
  }
  if (!run.reload.empty()) ScheduleReload(run.services, run.account.Id, run.reload);
}

}  // namespace

// Prepares everything that can fail without touching a message (settings, rows with UIDs, trash
// folder, connection) and then hands over to RemoveRows. Finding no row is a success with an empty
// `trashed`. A direct delete also leaves `trashed` empty, so callers must look at `status` to tell
// success from failure.
RemoveResult RemoveEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                          const std::vector<std::string>& identifiers) {
  const std::string prefix = "RemoveEmails.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, base::Join(identifiers, ","));
  RemoveResult out;
  auto settings = AuthenticatedSettings(account);
  if (!settings) {
    out.status = settings.error();
    return out;
  }
  auto rows = RowsToRemove(services, prefix, account, *settings, identifiers);
  if (!rows) {
    out.status = rows.error();
    return out;
  }
  if (rows->empty()) {
    log::Info(prefix, "No email found to delete.");
    return out;
  }
  const auto trash = store::GetEmailTrashFolder(account.Id);
  // Required for each request that has rows, even if they all lie in folders with direct delete.
  if (trash.Id == 0) {
    log::Error(prefix, "trash folder not found in DB.");
    out.status = base::MakeError("trash folder not found in DB.");
    return out;
  }
  auto conn = Borrow(services, prefix, account);
  if (!conn) {
    out.status = conn.error();
    return out;
  }
  // Positional: the values must keep the order of the fields in RemoveRun. The two flags are
  // `to_trash` false and `trash_uids_known` true.
  RemoveRun run{services, account, prefix, *settings, trash, account.GetEmailDir(), {}, false, true, {}, {}};
  RemoveRows(run, *conn, *rows, out);
  return out;
}

// Collects the copies of all named conversations first, then deletes them folder by folder. Unlike
// RemoveEmails it looks for no siblings, accepts rows without a UID by leaving them out, and keeps
// no list of trashed identifiers.
base::Status RemoveConversations(const sync::SyncServices& services, const store::EmailAccount& account,
                                 const std::string& folder_identifier, const std::vector<std::string>& keys) {
  const std::string prefix = "RemoveConversations.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, folder_identifier, base::Join(keys, ","));
  auto settings = AuthenticatedSettings(account);
  if (!settings) return settings.error();
  auto in_view = store::GetEmailFolderByIdentifier(folder_identifier, account.Id, account.EmailAccountQvxUserId);
  // Seen from the trash, a conversation loses only its copies there, so its messages in other
  // folders survive. From another folder, or one that is not found, the value is 0 and names no
  // single folder.
  const std::int64_t only_folder = in_view && in_view->FolderType == "trash" ? in_view->Id : 0;
  std::vector<store::QvxEmail> rows;
  for (const auto& key : keys) {
    auto found = ConversationRows(prefix, account, key, only_folder, 0, true);
    if (!found) return found.error();
    for (auto& r : *found) rows.push_back(std::move(r));
  }
  if (auto st = SyncMissingUids(services, prefix, account, *settings, rows); !st) return st;
  // Local copies that were never on the server stay as they are.
  std::vector<store::QvxEmail> with_uid;
  // The rows are moved out, so `rows` must not be used after this loop. The groups built below
  // point into `with_uid`, which therefore must not grow or go away while they are in use.
  for (auto& r : rows) {
    if (RowUid(r)) with_uid.push_back(std::move(r));
  }
  log::Info(prefix, "total email to remove", with_uid.size());
  const auto trash = store::GetEmailTrashFolder(account.Id);
  if (trash.Id == 0) {
    log::Error(prefix, "trash folder not found in DB.");
    return base::MakeError("trash folder not found in DB.");
  }
  auto conn = Borrow(services, prefix, account);
  if (!conn) return conn.error();
  const std::string account_dir = account.GetEmailDir();
  bool to_trash = false;
  bool trash_uids_known = true;
  auto groups = GroupByFolder(prefix, account, with_uid);
  for (auto& g : groups) {
    log::Info(prefix, "Selecting folder ", g.folder.FullName);
    if (auto s = SelectChecked(*conn, prefix, "Imap folder selection error ", g.folder); !s) return s.error();
    bool moved = false;
    net::imap::CopyResult copied;
    if (auto st = DeleteOnServer(*conn, prefix, *settings, g, trash, &moved, &copied); !st) return st;
    to_trash = to_trash || moved;
    const auto new_uids = NewUids(copied, g.rows, trash);
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
      auto* row = g.rows[i];
      if (!moved) {
        reading::DeleteSingleQvxEmail(account_dir, true, *row);
        continue;
      }
      // A single copy without a reported UID makes the trash be synchronised once after all
      // groups, not once per row.
      trash_uids_known = trash_uids_known && !new_uids[i].empty();
      if (auto st = MoveToTrash(*row, trash, new_uids[i]); !st) {
        log::Error(prefix, "CloneEmailToNewFolder error", st.error());
        return st;
      }
      if (auto st = store::DeleteConversationFoldersWithoutVisibleCopies(row->ConversationID); !st) {
        log::Error(prefix, "DeleteEmptyConversationFolder error", st.error());
        return st;
      }
    }
  }
  (void)conn->Close();
  if (to_trash && !trash_uids_known) SyncFolderNow(services, prefix, account, *settings, trash);
  ScheduleReload(services, account.Id, trash.FullName);
  return {};
}

// Removes the named rows from the store in each case, even where the server moved the message to
// the trash. No row is carried over, so the trash is synchronised after any move, whether or not
// the server reported UIDs.
base::Status RemoveEncryptedEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                                   const std::vector<std::string>& identifiers) {
  const std::string prefix = "RemoveEncryptedEmails.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, base::Join(identifiers, ","));
  auto settings = AuthenticatedSettings(account);
  if (!settings) return settings.error();
  auto rows = OwnedRows(prefix, account, identifiers, true);
  if (!rows) return rows.error();
  if (auto st = SyncMissingUids(services, prefix, account, *settings, *rows); !st) return st;
  auto conn = Borrow(services, prefix, account);
  if (!conn) return conn.error();
  const std::string account_dir = account.GetEmailDir();
  const auto trash = store::GetEmailTrashFolder(account.Id);
  bool to_trash = false;
  std::string reload;
  auto groups = GroupByFolder(prefix, account, *rows);
  for (auto& g : groups) {
    log::Info("Requesting Folder selection ", g.folder.FullName);
    if (auto s = SelectChecked(*conn, prefix, "Imap folder selection error ", g.folder); !s) return s.error();
    bool moved = false;
    if (auto st = DeleteOnServer(*conn, prefix, *settings, g, trash, &moved); !st) return st;
    to_trash = to_trash || moved;
    reload = moved ? trash.FullName : g.folder.FullName;
    // The rows go; the trash's copies arrive with its next synchronisation.
    for (auto* row : g.rows) {
      log::Error("Deleting email ", row->Identifier);
      reading::DeleteSingleQvxEmail(account_dir, true, *row);
    }
  }
  // Local copies that were never on the server.
  for (const auto& row : *rows) {
    // Rows with a UID were dealt with in their folder group; deleting them here again would repeat
    // the store's work for a row that is gone.
    if (RowUid(row)) continue;
    log::Error("Deleting email ", row.Identifier);
    reading::DeleteSingleQvxEmail(account_dir, true, row);
  }
  (void)conn->Close();
  if (to_trash) SyncFolderNow(services, prefix, account, *settings, trash);
  if (!reload.empty()) ScheduleReload(services, account.Id, reload);
  return {};
}

// Takes the list of messages from the server, not from the store, so messages that were never
// synchronised are deleted as well. `identifiers` is only logged and does not narrow what is
// deleted.
base::Status EmptyTrashFolder(const sync::SyncServices& services, const store::EmailAccount& account,
                              const store::EmailFolder& trash, const std::vector<std::string>& identifiers) {
  const std::string prefix = "EmptyTrashFolder.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, base::Join(identifiers, ","));
  // Comes before the connection is opened: the folder's name would otherwise be selected in the
  // mailbox of a different account.
  if (trash.FolderEmailAccountId != account.Id) return base::MakeError("folder not found");
  auto conn = Begin(services, prefix, account);
  if (!conn) return conn.error();
  auto status = SelectChecked(*conn, prefix, "trashFolder selection error ", trash);
  if (!status) return status.error();
  log::Info(prefix, trash.FullName, "status ", status->Messages);
  net::imap::SearchCriteria all;
  all.All = true;
  auto uids = (*conn)->UidSearch(all);
  if (!uids) return uids.error();
  if (uids->empty()) return {};
  // The same set serves the mark and the expunge, so a message that arrives in the trash after the
  // search is not part of either.
  const auto set = net::imap::SeqSet::Of(*uids);
  if (auto st = MarkDeleted(*conn, prefix, set, "Imap mark as deleted error "); !st) return st;
  // Checked here, unlike in DeleteOnServer: the rows are deleted only after the server has
  // accepted the expunge.
  if (auto st = (*conn)->Expunge(set); !st) return st;
  store::ListQuery q;
  q.query = {{"FolderId", store::Value(trash.Id)}, {"QvxUserId", store::Value(store::CurrentQvxUserId())}};
  q.limit = -1;
  auto rows = store::GetAllQvxEmail(q);
  if (!rows) return rows.error();
  log::Info("len(qvxEmails)", rows->size());
  const std::string account_dir = account.GetEmailDir();
  for (const auto& r : *rows) reading::DeleteSingleQvxEmail(account_dir, false, r);
  return {};
}

}  // namespace qvx::actions
