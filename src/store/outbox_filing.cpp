/*
 * Files a message the server now holds by running one shared helper inside a transaction. The
 * helper writes the copy, deletes its send record and then adjusts the thread's folder rows,
 * stopping at the first error. Both entry points go through it, so the steps and their order stay
 * the same for each.
 */
#include "store/outbox_filing.hpp"

#include "store/conversation.hpp"
#include "store/db.hpp"

namespace qvx::store {

namespace {

// FileLocalCopy's writes, inside the caller's transaction.
Status FileLocalCopyWrites(const QvxEmail& copy, std::int64_t meta_id, std::int64_t account_id) {
  if (auto s = UpdateQvxEmailById(copy); !s) return s;
  if (auto s = DeleteQvxEmailMeta(meta_id); !s) return s;
  // A copy with ConversationID 0 or below belongs to no thread, so filing ends here in success
  // without touching folder rows.
  if (copy.ConversationID <= 0) return {};
  QvxEmailConversationFolder row;
  row.EmailAccountId = account_id;
  row.FolderId = copy.FolderId;
  row.ConversationID = copy.ConversationID;
  row.LatestTimeSent = copy.TimeSent;
  if (auto s = CreateOrUpdateQvxEmailConversationFolder(row); !s) return s;
  return DeleteEmptyConversationFolders(copy.ConversationID);
}

}  // namespace

Status FileLocalCopy(const QvxEmail& copy, std::int64_t meta_id, std::int64_t account_id) {
  return InTransaction([&]() -> Status { return FileLocalCopyWrites(copy, meta_id, account_id); });
}

Status SaveFiledSendRecord(const QvxEmailMeta& meta, const std::optional<QvxEmail>& filed, std::int64_t account_id) {
  return InTransaction([&]() -> Status {
    if (auto s = UpdateQvxEmailMetaById(meta); !s) return s;
    // With a copy, the helper deletes the record just saved, through meta.Id; the record stays
    // only when no copy is given.
    if (!filed) return {};
    return FileLocalCopyWrites(*filed, meta.Id, account_id);
  });
}

}  // namespace qvx::store
