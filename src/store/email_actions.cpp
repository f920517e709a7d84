/*
 * Runs the batched SQL behind mailbox actions on the email table: reading rows by identifier,
 * moving copies to another folder, hiding them and setting read or flag marks. ForBatches cuts the
 * lists, and its nesting with InTransaction decides how much a failure undoes: marks and hiding
 * put every chunk in one transaction, while moves open one per chunk. A move first changes the row
 * in memory, then writes it and lists its conversation in the target folder. Errors go back to the
 * caller, except that group marks log them and the UIDVALIDITY lookup answers 0.
 */
#include "store/email_actions.hpp"

#include <algorithm>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "store/conversation.hpp"
#include "store/db.hpp"

namespace qvx::store {

namespace {

// Bound values per statement: far below SQLite's 32766, large enough that 10,000 rows take
// a couple of statements.
constexpr std::size_t kInBatch = 5000;
// Rows written per transaction, so one huge request does not hold the writer for long.
constexpr std::size_t kWriteBatch = 1000;

// Calls f(start, count) on consecutive slices and stops at the first failure. 12,000 items with
// size 5000 give (0, 5000), (5000, 5000) and (10000, 2000). An empty list calls nothing and
// succeeds; a size of 0 would never advance.
template <class T, class F>
Status ForBatches(const std::vector<T>& items, std::size_t size, F&& f) {
  for (std::size_t i = 0; i < items.size(); i += size) {
    const std::size_t n = std::min(size, items.size() - i);
    if (auto st = f(i, n); !st) return st;
  }
  return {};
}

// `column` is pasted into the SQL text, so it must be a fixed name from the code, never input; the
// values are bound. `name` is only the label of the log entry.
void MarkGroups(const char* column, const char* name, std::int64_t account_id, std::int64_t qvx_user_id,
                const std::vector<std::string>& message_ids, int value) {
  std::vector<std::string> ids;
  for (const auto& m : message_ids) {
    if (!m.empty()) ids.push_back(m);
  }
  // unique drops only neighbouring repeats, so the list has to be sorted first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return;
  auto st = InTransaction([&]() -> Status {
    return ForBatches(ids, kInBatch, [&](std::size_t from, std::size_t n) -> Status {
      // The order follows the question marks: new value, account, user, then the Message-IDs. A
      // full batch therefore binds 5003 values.
      Values args{Value(static_cast<std::int64_t>(value)), Value(account_id), Value(qvx_user_id)};
      for (std::size_t k = 0; k < n; ++k) args.emplace_back(ids[from + k]);
      auto r = Exec(std::string("UPDATE email SET ") + column +
                        " = ? WHERE email_account_id = ? AND qvx_user_id = ? AND message_id IN (" +
                        Placeholders(n) + ")",
                    args);
      if (!r) return r.error();
      return {};
    });
  });
  if (!st) base::log::Error(name, st.error().message);
}

// Like MarkGroups, this puts `column` into the statement itself. An id that matches no row still
// counts as success, since the result is tested only for an error.
Status SetColumn(const char* column, std::int64_t id, int value) {
  auto r = Exec(std::string("UPDATE email SET ") + column + " = ? WHERE id = ?",
                {Value(static_cast<std::int64_t>(value)), Value(id)});
  if (!r) return r.error();
  return {};
}

}  // namespace

Result<std::vector<QvxEmail>> GetQvxEmailsByIdentifiers(const std::vector<std::string>& identifiers) {
  std::vector<std::string> ids = identifiers;
  // Repeats must go before the list is cut: the same identifier in two batches would bring its row
  // back twice.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<QvxEmail> out;
  if (auto st = EnsureTable(QvxEmail::Schema().schema()); !st) return st.error();
  auto st = ForBatches(ids, kInBatch, [&](std::size_t from, std::size_t n) -> Status {
    Values args;
    for (std::size_t k = 0; k < n; ++k) args.emplace_back(ids[from + k]);
    auto r = Query("SELECT * FROM email WHERE identifier IN (" + Placeholders(n) + ")", args);
    if (!r) return r.error();
    auto rows = RowsToRecords<QvxEmail>(*r);
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    return {};
  });
  if (!st) return st.error();
  return out;
}

namespace {

void ApplyClone(QvxEmail& row, const EmailFolder& folder, const std::string& new_uid) {
  const bool was_draft = row.IsDraft == 1;
  row.Identifier = base::NewUniqueId();
  row.FolderId = folder.Id;
  row.UniqueIdentifier = new_uid;
  // The old mark matters only for All Mail: a draft moved there stays 1 and other mail stays 0. A
  // folder of type "drafts" gives 1 in either case, and any other folder gives 0.
  row.IsDraft = (folder.FolderType == "drafts" || (folder.FullName == "[Gmail]/All Mail" && was_draft)) ? 1 : 0;
}

// Expects a row already changed by ApplyClone. It opens no transaction itself;
// CloneEmailsToNewFolder wraps one around each chunk, so the column update and the folder listing
// succeed or fail together there.
Status SaveClone(const QvxEmail& row, const EmailFolder& folder) {
  // Only what the move changes: marks, downloads or a UID stored meanwhile stay.
  if (auto st = UpdateColumnsById(row, {"Identifier", "FolderId", "UniqueIdentifier", "IsDraft"}); !st) return st;
  // Conversation id 0 means the copy belongs to no conversation, so there is nothing to list in
  // the folder.
  if (row.ConversationID == 0) return {};
  QvxEmailConversationFolder cf;
  cf.ConversationID = row.ConversationID;
  cf.EmailAccountId = row.EmailAccountId;
  cf.FolderId = folder.Id;
  cf.LatestTimeSent = row.TimeSent;
  return CreateOrUpdateQvxEmailConversationFolder(cf);
}

}  // namespace

Status CloneEmailToNewFolder(QvxEmail& row, const EmailFolder& folder, const std::string& new_uid) {
  ApplyClone(row, folder, new_uid);
  return SaveClone(row, folder);
}

Status CloneEmailsToNewFolder(std::vector<QvxEmail*>& rows, const EmailFolder& folder,
                              const std::vector<std::string>* new_uids) {
  static const std::string kNone;
  // The transaction sits inside the batch here. With 2,500 rows the chunks are 1000, 1000 and 500;
  // an error at row 1,500 undoes the second chunk, keeps the first and never starts the third.
  return ForBatches(rows, kWriteBatch, [&](std::size_t from, std::size_t n) -> Status {
    return InTransaction([&]() -> Status {
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = from + k;
        // A missing or too short list yields the empty UID. kNone is static so that both branches
        // are lvalues and the reference binds without copying a string.
        const std::string& uid = new_uids && i < new_uids->size() ? (*new_uids)[i] : kNone;
        if (auto st = CloneEmailToNewFolder(*rows[i], folder, uid); !st) return st;
      }
      return {};
    });
  });
}

Status HideEmails(const std::vector<std::int64_t>& ids) {
  // The transaction encloses all batches, so either every listed copy is hidden or none is.
  return InTransaction([&]() -> Status {
    return ForBatches(ids, kInBatch, [&](std::size_t from, std::size_t n) -> Status {
      Values args;
      for (std::size_t k = 0; k < n; ++k) args.emplace_back(ids[from + k]);
      auto r = Exec("UPDATE email SET is_deleted = 1 WHERE id IN (" + Placeholders(n) + ")", args);
      if (!r) return r.error();
      return {};
    });
  });
}

// When no visible copy is left, the inner SELECT is empty and NOT IN holds for each row, so all
// folder rows of the conversation go. Run it after copies were hidden or moved, since it judges by
// the present state of email.
Status DeleteConversationFoldersWithoutVisibleCopies(std::int64_t conversation_id) {
  auto n = Exec(
      "DELETE FROM qvx_email_conversation_folders WHERE conversation_id = ? AND folder_id NOT IN "
      "(SELECT folder_id FROM email WHERE conversation_id = ? AND is_deleted = 0)",
      {Value(conversation_id), Value(conversation_id)});
  if (!n) return n.error();
  return {};
}

void MarkEmailGroupsReadUnread(std::int64_t account_id, std::int64_t qvx_user_id,
                               const std::vector<std::string>& message_ids, int value) {
  MarkGroups("is_read", "MarkEmailGroupReadUnread", account_id, qvx_user_id, message_ids, value);
}
void MarkEmailGroupsFlaggedUnflagged(std::int64_t account_id, std::int64_t qvx_user_id,
                                     const std::vector<std::string>& message_ids, int value) {
  MarkGroups("is_flagged", "MarkEmailGroupFlaggedUnflagged", account_id, qvx_user_id, message_ids, value);
}

Status SetEmailRead(std::int64_t id, int value) { return SetColumn("is_read", id, value); }
Status SetEmailFlagged(std::int64_t id, int value) { return SetColumn("is_flagged", id, value); }

std::uint32_t StoredFolderUidValidity(std::int64_t folder_id) {
  // The column arrives with message synchronisation; before that no value is known.
  auto r = Query("SELECT uid_validity FROM folder WHERE id = ?", {Value(folder_id)});
  // A failed query, such as one on a missing column, is treated like a missing folder: the value
  // is unknown.
  if (!r || r->rows.empty() || r->rows.front().empty()) return 0;
  const auto& v = r->rows.front().front();
  if (!v.IsInt()) return 0;
  const auto n = v.AsInt();
  // UIDVALIDITY is a nonzero unsigned 32-bit number in IMAP, which leaves 0 free for "unknown".
  // Without the range test the cast would turn 4294967297 into 1, a believable but false value.
  return n > 0 && n <= 0xFFFFFFFFLL ? static_cast<std::uint32_t>(n) : 0;
}

}  // namespace qvx::store
