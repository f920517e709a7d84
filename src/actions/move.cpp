// Moves of messages and of conversations (also report spam and not spam).
#include <set>

#include "actions/internal.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "store/conversation.hpp"
#include "store/email_actions.hpp"
#include "store/group_flags.hpp"

namespace qvx::actions {

namespace log = base::log;
using namespace detail;

namespace {

// Moves rows in the store with their events: "EMAIL_REMOVE" (old identifier), then "EMAIL".
void MoveRowsInStore(const std::string& prefix, std::vector<store::QvxEmail*>& rows,
                     const store::EmailFolder& destination) {
  std::vector<std::string> old_ids;
  old_ids.reserve(rows.size());
  for (auto* r : rows) {
    log::Error("Moving email ", r->Subject, "to", destination.Identifier);
    old_ids.push_back(r->Identifier);
  }
  if (auto st = store::CloneEmailsToNewFolder(rows, destination); !st) {
    log::Error(prefix, "CloneEmailToNewFolder error", st.error());
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ActionEvents().EmailRemove(old_ids[i]);
    ActionEvents().SingleEmail(rows[i]->Id);
  }
}

}  // namespace

base::Status MoveEmails(const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                        const store::EmailFolder& source, const store::EmailFolder& destination) {
  const std::string prefix = "MoveEmail.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, base::Join(identifiers, ","), source.FullName, destination.FullName);
  auto conn = Begin(prefix, account);
  if (!conn) return conn.error();

  auto rows = OwnedRows(prefix, account, identifiers, false);
  if (!rows) return rows.error();
  // A copy already in the destination is left where it is: copying it onto itself and
  // marking it \Deleted would lose it where that COPY does nothing.
  std::vector<store::QvxEmail> taken;
  for (auto& r : *rows) {
    if (r.FolderId != destination.Id) taken.push_back(std::move(r));
  }
  if (taken.empty()) return {};
  const std::int64_t first_folder = taken.front().FolderId;
  std::vector<store::QvxEmail*> local;
  for (auto& r : taken) {
    if (!RowUid(r)) local.push_back(&r);
  }

  auto groups = GroupByFolder(prefix, account, taken);
  for (auto& g : groups) {
    if (auto s = SelectChecked(*conn, prefix, "Imap folder selection error ", g.folder); !s) return s.error();
    if (auto st = CopyThenDelete(*conn, prefix, g.uids, destination.FullName, "Imap copy error ",
                                 "Imap mark as deleted error ");
        !st) {
      return st;
    }
    MoveRowsInStore(prefix, g.rows, destination);
  }
  if (!local.empty()) MoveRowsInStore(prefix, local, destination);

  if (auto folder = store::GetEmailFolderById(first_folder); folder) ScheduleReload(account.Id, folder->FullName);
  return {};
}

base::Status MoveConversations(const store::EmailAccount& account, const std::vector<std::string>& keys,
                               const store::EmailFolder& source, const store::EmailFolder& destination) {
  const std::string prefix = "MoveConversations.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, "started", base::Join(keys, ","), source.FullName, destination.FullName);
  auto conn = Begin(prefix, account);
  if (!conn) return conn.error();

  std::vector<store::QvxEmail> with_uid;
  for (const auto& key : keys) {
    auto rows = ConversationRows(prefix, account, key, 0, destination.Id, true);
    if (!rows) return rows.error();
    log::Info(prefix, "conversation", key, "has ", rows->size(), "emails");
    std::set<std::int64_t> conversations;
    for (auto& r : *rows) {
      if (RowUid(r)) {
        with_uid.push_back(std::move(r));
        continue;
      }
      if (auto st = store::CloneEmailToNewFolder(r, destination); !st) {
        log::Error(prefix, "CloneEmailToNewFolder error", st.error());
      }
      if (!account.ConversationViewEnabled) ActionEvents().SingleEmail(r.Id);
      if (auto st = store::DeleteEmptyConversationFolders(r.ConversationID); !st) {
        log::Error("DeleteEmptyConversationFolder error", st.error());
        return st;
      }
    }
    if (account.ConversationViewEnabled) {
      if (auto c = store::GetQvxEmailConversationByConversationId(key); c) {
        ActionEvents().SingleConversation(c->Id, destination.Id);
      }
    }
  }
  log::Info(prefix, "total email to move", with_uid.size());
  auto groups = GroupByFolder(prefix, account, with_uid);
  for (auto& g : groups) {
    log::Info(prefix, "Selecting folder ", g.folder.FullName);
    auto status = SelectChecked(*conn, prefix, "Imap folder selection error ", g.folder);
    if (!status) return status.error();
    log::Info(prefix, "Folder status ", status->Messages, status->UidNext);
    if (auto st = CopyThenDelete(*conn, prefix, g.uids, destination.FullName, "Imap move email error ",
                                 "Imap remove emails error ");
        !st) {
      return st;
    }
    // The copies reach the destination's rows with its next synchronisation; the flagged
    // ones leave the source when the server expunges them.
  }
  ScheduleReload(account.Id, source.FullName);
  return {};
}

}  // namespace qvx::actions
