// Moves of messages and of conversations (also report spam and not spam).
//
// On the server a move is a MOVE where offered, else a copy with the source's messages
// marked \Deleted (and expunged where UIDPLUS allows it). The store never waits for the
// source to lose them: a moved copy leaves its folder's list at once (a moved message row
// goes to the destination; a conversation's copies are marked deleted and removed by
// synchronisation when the server expunges them). A moved row takes the UID the server
// reported for its copy; only when some UID is not known is the destination synchronised
// right after, so the new copies carry their UIDs before the next action.
#include <set>

#include "actions/internal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "reading/events.hpp"
#include "store/conversation.hpp"
#include "store/email_actions.hpp"

namespace qvx::actions {

namespace log = base::log;
using namespace detail;

namespace {

// Moves rows in the store with their events: "EMAIL_REMOVE" (old identifier), then "EMAIL".
// `new_uids` (one per row, "" where unknown) are the UIDs of the copies in the destination.
void MoveRowsInStore(const std::string& prefix, std::vector<store::QvxEmail*>& rows,
                     const store::EmailFolder& destination, const std::vector<std::string>* new_uids = nullptr) {
  std::vector<std::string> old_ids;
  old_ids.reserve(rows.size());
  for (auto* r : rows) {
    log::Error("Moving email ", r->Subject, "to", destination.Identifier);
    old_ids.push_back(r->Identifier);
  }
  if (auto st = store::CloneEmailsToNewFolder(rows, destination, new_uids); !st) {
    log::Error(prefix, "CloneEmailToNewFolder error", st.error());
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    reading::BroadcastEmailRemove(old_ids[i]);
    reading::BroadcastSingleEmail(rows[i]->Id);
  }
}

}  // namespace

base::Status MoveEmails(const sync::SyncServices& services, const store::EmailAccount& account,
                        const std::vector<std::string>& identifiers, const store::EmailFolder& source,
                        const store::EmailFolder& destination) {
  const std::string prefix = "MoveEmail.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, base::Join(identifiers, ","), source.FullName, destination.FullName);
  auto settings = AuthenticatedSettings(account);
  if (!settings) return settings.error();

  auto rows = OwnedRows(prefix, account, identifiers, false);
  if (!rows) return rows.error();
  // A copy already in the destination is left where it is: copying it onto itself and
  // marking it \Deleted would lose it where that COPY does nothing.
  std::vector<store::QvxEmail> taken;
  for (auto& r : *rows) {
    if (r.FolderId != destination.Id) taken.push_back(std::move(r));
  }
  if (auto st = SyncMissingUids(services, prefix, account, *settings, taken); !st) return st;
  if (taken.empty()) return {};
  const std::int64_t first_folder = taken.front().FolderId;
  // What is left without a UID is a local copy that was never on the server.
  std::vector<store::QvxEmail*> local;
  for (auto& r : taken) {
    if (!RowUid(r)) local.push_back(&r);
  }

  auto conn = Borrow(services, prefix, account);
  if (!conn) return conn.error();
  auto groups = GroupByFolder(prefix, account, taken);
  bool uids_known = true;
  for (auto& g : groups) {
    if (auto s = SelectChecked(*conn, prefix, "Imap folder selection error ", g.folder); !s) return s.error();
    auto moved = MoveOnServer(*conn, prefix, g.uids, destination.FullName, "Imap copy error ",
                              "Imap mark as deleted error ");
    if (!moved) return moved.error();
    const auto new_uids = NewUids(*moved, g.rows, destination);
    for (const auto& uid : new_uids) uids_known = uids_known && !uid.empty();
    MoveRowsInStore(prefix, g.rows, destination, &new_uids);
  }
  if (!local.empty()) MoveRowsInStore(prefix, local, destination);
  (void)conn->Close();

  if (!uids_known) SyncFolderNow(services, prefix, account, *settings, destination);
  if (auto folder = store::GetEmailFolderById(first_folder); folder)
    ScheduleReload(services, account.Id, folder->FullName);
  return {};
}

base::Status MoveConversations(const sync::SyncServices& services, const store::EmailAccount& account,
                               const std::vector<std::string>& keys, const store::EmailFolder& source,
                               const store::EmailFolder& destination) {
  const std::string prefix = "MoveConversations.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, "started", base::Join(keys, ","), source.FullName, destination.FullName);
  auto settings = AuthenticatedSettings(account);
  if (!settings) return settings.error();

  std::vector<store::QvxEmail> rows;
  std::vector<std::int64_t> conversations;  // local ids, in the order of the keys
  for (const auto& key : keys) {
    auto found = ConversationRows(prefix, account, key, 0, destination.Id, true);
    if (!found) return found.error();
    log::Info(prefix, "conversation", key, "has ", found->size(), "emails");
    if (auto c = store::GetQvxEmailConversationByConversationId(key); c) conversations.push_back(c->Id);
    for (auto& r : *found) rows.push_back(std::move(r));
  }
  if (auto st = SyncMissingUids(services, prefix, account, *settings, rows); !st) return st;

  auto conn = Borrow(services, prefix, account);
  if (!conn) return conn.error();
  std::set<std::int64_t> touched;
  // Local copies that were never on the server move in the store alone.
  std::vector<store::QvxEmail*> local;
  for (auto& r : rows) {
    if (!RowUid(r)) local.push_back(&r);
  }
  if (!local.empty()) {
    if (auto st = store::CloneEmailsToNewFolder(local, destination); !st) {
      log::Error(prefix, "CloneEmailToNewFolder error", st.error());
    }
    for (auto* r : local) {
      if (!account.ConversationViewEnabled) reading::BroadcastSingleEmail(r->Id);
      touched.insert(r->ConversationID);
    }
  }
  std::size_t with_uid = 0;
  for (const auto& r : rows) with_uid += RowUid(r) ? 1 : 0;
  log::Info(prefix, "total email to move", with_uid);
  auto groups = GroupByFolder(prefix, account, rows);
  for (auto& g : groups) {
    log::Info(prefix, "Selecting folder ", g.folder.FullName);
    auto status = SelectChecked(*conn, prefix, "Imap folder selection error ", g.folder);
    if (!status) return status.error();
    log::Info(prefix, "Folder status ", status->Messages, status->UidNext);
    if (auto moved = MoveOnServer(*conn, prefix, g.uids, destination.FullName, "Imap move email error ",
                                  "Imap remove emails error ");
        !moved) {
      return moved.error();
    }
    // The copies left behind are \Deleted on the server: they leave every list now.
    std::vector<std::int64_t> ids;
    ids.reserve(g.rows.size());
    for (const auto* r : g.rows) ids.push_back(r->Id);
    if (auto st = store::HideEmails(ids); !st) {
      log::Error(prefix, "hiding moved emails failed", st.error());
      return st;
    }
    for (const auto* r : g.rows) {
      reading::BroadcastEmailRemove(r->Identifier);
      touched.insert(r->ConversationID);
    }
  }
  for (auto id : touched) {
    if (id == 0) continue;
    if (auto st = store::DeleteConversationFoldersWithoutVisibleCopies(id); !st) {
      log::Error("DeleteEmptyConversationFolder error", st.error());
      return st;
    }
  }
  (void)conn->Close();

  if (!groups.empty()) SyncFolderNow(services, prefix, account, *settings, destination);
  if (account.ConversationViewEnabled) {
    for (auto id : conversations) reading::BroadcastSingleConversation(id, destination.Id);
  }
  ScheduleReload(services, account.Id, source.FullName);
  return {};
}

}  // namespace qvx::actions
