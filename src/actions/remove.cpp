// Delete and empty trash. Direct delete in trash, drafts and junk (\Deleted, then an
// expunge of the operation's own UIDs); elsewhere a move to the trash.
#include <algorithm>
#include <set>

#include "actions/internal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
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
    if (auto st = MarkDeleted(conn, prefix, g.uids, "Imap mark as deleted error "); !st) return st;
    // UID EXPUNGE of these UIDs where offered: another client's \Deleted messages stay.
    (void)conn->Expunge(g.uids);
    return {};
  }
  if (trash.Id == 0) {
    log::Error(prefix, "trash folder not found in DB.");
    return base::MakeError("trash folder not found in DB.");
  }
  log::Info(prefix, "Moving to trash folder.", trash.FullName);
  auto done = MoveOnServer(conn, prefix, g.uids, trash.FullName, "Imap copy error ", "Imap mark as deleted error ",
                           settings.ForceExpunge());
  if (!done) return done.error();
  if (copied) *copied = std::move(*done);
  return {};
}

}  // namespace detail

namespace {

// The row goes to the trash in the store (only the columns a move changes are written),
// with the UID of its copy there when the server told it (else "").
base::Status MoveToTrash(store::QvxEmail& row, const store::EmailFolder& trash, const std::string& new_uid) {
  std::vector<store::QvxEmail*> one{&row};
  const std::vector<std::string> uids{new_uid};
  return store::CloneEmailsToNewFolder(one, trash, &uids);
}

}  // namespace

RemoveResult RemoveEmails(const store::EmailAccount& account, const std::vector<std::string>& identifiers) {
  const std::string prefix = "RemoveEmails.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, base::Join(identifiers, ","));
  RemoveResult out;
  auto settings = AuthenticatedSettings(account);
  if (!settings) {
    out.status = settings.error();
    return out;
  }
  auto rows = OwnedRows(prefix, account, identifiers, true);
  if (!rows) {
    out.status = rows.error();
    return out;
  }
  if (auto st = SyncMissingUids(prefix, account, *settings, *rows); !st) {
    out.status = st;
    return out;
  }
  for (const auto& r : *rows) {
    if (!RowUid(r)) {
      out.status = base::MakeError("email UID isn't synced yet");
      return out;
    }
  }
  if (rows->empty()) {
    log::Info(prefix, "No email found to delete.");
    return out;
  }
  const auto trash = store::GetEmailTrashFolder(account.Id);
  if (trash.Id == 0) {
    log::Error(prefix, "trash folder not found in DB.");
    out.status = base::MakeError("trash folder not found in DB.");
    return out;
  }
  auto conn = Borrow(prefix, account);
  if (!conn) {
    out.status = conn.error();
    return out;
  }
  const std::string account_dir = account.GetEmailDir();
  bool to_trash = false;
  bool trash_uids_known = true;
  std::set<std::string> requested;
  for (const auto& r : *rows) requested.insert(r.Identifier);
  std::set<std::int64_t> conversations;
  std::string reload;
  auto groups = GroupByFolder(prefix, account, *rows);
  for (auto& g : groups) {
    log::Info("Requesting Folder selection ", g.folder.FullName);
    if (auto s = SelectChecked(*conn, prefix, "Imap seq error ", g.folder); !s) {
      out.status = s.error();
      return out;
    }
    bool moved = false;
    net::imap::CopyResult copied;
    if (auto st = DeleteOnServer(*conn, prefix, *settings, g, trash, &moved, &copied); !st) {
      out.status = st;
      return out;
    }
    to_trash = to_trash || moved;
    reload = moved ? trash.FullName : g.folder.FullName;
    const auto new_uids = NewUids(copied, g.rows, trash);
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
      auto* row = g.rows[i];
      log::Info(prefix, "Deleting email from ", g.folder.FullName, "local identifier", row->Identifier, "MessageId",
                row->MessageId, "uid", row->UniqueIdentifier);
      auto siblings = store::GetQvxEmailSiblings(*row);
      if (!siblings) {
        log::Error(prefix, "GetQvxEmailSiblings error", siblings.error());
      } else {
        log::Info(prefix, "len(emailSiblings)", siblings->size());
        for (const auto& s : *siblings) {
          // A local copy without a UID (an outbox copy being sent) stays; so do copies that
          // this request deletes on their own.
          if (s.IsLocal || !RowUid(s) || requested.count(s.Identifier) || s.QvxUserId != row->QvxUserId) continue;
          DeleteSingleQvxEmail(account_dir, true, s);
        }
      }
      if (!moved) {
        DeleteSingleQvxEmail(account_dir, true, *row);
      } else {
        trash_uids_known = trash_uids_known && !new_uids[i].empty();
        if (auto st = MoveToTrash(*row, trash, new_uids[i]); !st) {
          log::Error(prefix, "CloneEmailToNewFolder error", st.error());
          out.status = st;
          return out;
        }
        out.trashed.push_back(row->Identifier);
      }
      if (auto st = store::DeleteConversationFoldersWithoutVisibleCopies(row->ConversationID); !st) {
        log::Error(prefix, "DeleteEmptyConversationFolder error", st.error());
        out.status = st;
        return out;
      }
      if (row->ConversationID) conversations.insert(row->ConversationID);
    }
    // Each folder loses its own rows; the count never falls below 0.
    if (auto folder = store::GetEmailFolderById(g.folder.Id); folder) {
      const std::int64_t count = static_cast<std::int64_t>(folder->MailCount) - static_cast<std::int64_t>(g.rows.size());
      folder->MailCount = static_cast<std::uint32_t>(std::max<std::int64_t>(0, count));
      log::Info(folder->FullName, "mail count after delete", folder->MailCount);
      if (auto st = store::UpdateColumnsById(*folder, {"MailCount"}); !st) {
        log::Error("email folder update db error", st.error());
      }
    }
  }
  (void)conn->Close();
  if (to_trash && !trash_uids_known) SyncFolderNow(prefix, account, *settings, trash);
  if (account.ConversationViewEnabled && !conversations.empty()) {
    ScheduleConversationUpdates({conversations.begin(), conversations.end()});
  }
  if (!reload.empty()) ScheduleReload(account.Id, reload);
  return out;
}

base::Status RemoveConversations(const store::EmailAccount& account, const std::string& folder_identifier,
                                 const std::vector<std::string>& keys) {
  const std::string prefix = "RemoveConversations.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, folder_identifier, base::Join(keys, ","));
  auto settings = AuthenticatedSettings(account);
  if (!settings) return settings.error();
  auto in_view = store::GetEmailFolderByIdentifier(folder_identifier, account.Id, account.EmailAccountQvxUserId);
  const std::int64_t only_folder = in_view && in_view->FolderType == "trash" ? in_view->Id : 0;
  std::vector<store::QvxEmail> rows;
  for (const auto& key : keys) {
    auto found = ConversationRows(prefix, account, key, only_folder, 0, true);
    if (!found) return found.error();
    for (auto& r : *found) rows.push_back(std::move(r));
  }
  if (auto st = SyncMissingUids(prefix, account, *settings, rows); !st) return st;
  // Local copies that were never on the server stay as they are.
  std::vector<store::QvxEmail> with_uid;
  for (auto& r : rows) {
    if (RowUid(r)) with_uid.push_back(std::move(r));
  }
  log::Info(prefix, "total email to remove", with_uid.size());
  const auto trash = store::GetEmailTrashFolder(account.Id);
  if (trash.Id == 0) {
    log::Error(prefix, "trash folder not found in DB.");
    return base::MakeError("trash folder not found in DB.");
  }
  auto conn = Borrow(prefix, account);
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
        DeleteSingleQvxEmail(account_dir, true, *row);
        continue;
      }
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
  if (to_trash && !trash_uids_known) SyncFolderNow(prefix, account, *settings, trash);
  ScheduleReload(account.Id, trash.FullName);
  return {};
}

base::Status RemoveEncryptedEmails(const store::EmailAccount& account, const std::vector<std::string>& identifiers) {
  const std::string prefix = "RemoveEncryptedEmails.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, base::Join(identifiers, ","));
  auto settings = AuthenticatedSettings(account);
  if (!settings) return settings.error();
  auto rows = OwnedRows(prefix, account, identifiers, true);
  if (!rows) return rows.error();
  if (auto st = SyncMissingUids(prefix, account, *settings, *rows); !st) return st;
  auto conn = Borrow(prefix, account);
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
      DeleteSingleQvxEmail(account_dir, true, *row);
    }
  }
  // Local copies that were never on the server.
  for (const auto& row : *rows) {
    if (RowUid(row)) continue;
    log::Error("Deleting email ", row.Identifier);
    DeleteSingleQvxEmail(account_dir, true, row);
  }
  (void)conn->Close();
  if (to_trash) SyncFolderNow(prefix, account, *settings, trash);
  if (!reload.empty()) ScheduleReload(account.Id, reload);
  return {};
}

base::Status EmptyTrashFolder(const store::EmailAccount& account, const store::EmailFolder& trash,
                              const std::vector<std::string>& identifiers) {
  const std::string prefix = "EmptyTrashFolder.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, base::Join(identifiers, ","));
  if (trash.FolderEmailAccountId != account.Id) return base::MakeError("folder not found");
  auto conn = Begin(prefix, account);
  if (!conn) return conn.error();
  auto status = SelectChecked(*conn, prefix, "trashFolder selection error ", trash);
  if (!status) return status.error();
  log::Info(prefix, trash.FullName, "status ", status->Messages);
  net::imap::SearchCriteria all;
  all.All = true;
  auto uids = (*conn)->UidSearch(all);
  if (!uids) return uids.error();
  if (uids->empty()) return {};
  const auto set = net::imap::SeqSet::Of(*uids);
  if (auto st = MarkDeleted(*conn, prefix, set, "Imap mark as deleted error "); !st) return st;
  if (auto st = (*conn)->Expunge(set); !st) return st;
  store::ListQuery q;
  q.query = {{"FolderId", store::Value(trash.Id)}, {"QvxUserId", store::Value(store::CurrentQvxUserId())}};
  q.limit = -1;
  auto rows = store::GetAllQvxEmail(q);
  if (!rows) return rows.error();
  log::Info("len(qvxEmails)", rows->size());
  const std::string account_dir = account.GetEmailDir();
  for (const auto& r : *rows) DeleteSingleQvxEmail(account_dir, false, r);
  return {};
}

}  // namespace qvx::actions
