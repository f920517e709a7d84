#include "store/conversation.hpp"

#include <ctime>

#include "base/ids.hpp"
#include "base/log.hpp"

namespace qvx::store {

const Table<QvxEmailConversation>& QvxEmailConversation::Schema() {
  using C = QvxEmailConversation;
  static const Table<C> table("qvx_email_conversations", {
      QVX_FIELD(C, Id).Auto(),
      QVX_FIELD(C, EmailAccountId),
      QVX_FIELD(C, ConversationID).Column("conversation_id").Size(128),
      QVX_FIELD(C, NumMessages),
      QVX_FIELD(C, Subject).Size(128),
      QVX_FIELD(C, HasEncryptedEmail),
  }, {Index({"conversation_id"}),
      // A folder's thread count checks each thread's account from this index alone.
      Index({"id", "email_account_id"})});
  return table;
}

const Table<QvxEmailConversationFolder>& QvxEmailConversationFolder::Schema() {
  using F = QvxEmailConversationFolder;
  static const Table<F> table("qvx_email_conversation_folders", {
      QVX_FIELD(F, Id).Auto(),
      QVX_FIELD(F, ConversationID).Column("conversation_id"),
      QVX_FIELD(F, EmailAccountId),
      QVX_FIELD(F, FolderId),
      QVX_FIELD(F, LatestTimeSent),
  }, {// Folder pages count and list a folder's threads, newest first, from this index alone.
      Index({"folder_id", "email_account_id", "latest_time_sent", "conversation_id"}),
      // One row per thread and folder, recorded under the thread's account: the folder pages
      // rely on both. Rows stored before this index existed are made to fit it: a thread's
      // rows of one folder become its oldest row with their latest send time, and a row takes
      // its thread's account.
      UniqueIndex({"conversation_id", "folder_id"},
                  "UPDATE qvx_email_conversation_folders SET email_account_id = (SELECT "
                  "qvx_email_conversations.email_account_id FROM qvx_email_conversations WHERE "
                  "qvx_email_conversations.id = qvx_email_conversation_folders.conversation_id) WHERE EXISTS (SELECT 1 "
                  "FROM qvx_email_conversations WHERE qvx_email_conversations.id = "
                  "qvx_email_conversation_folders.conversation_id AND qvx_email_conversations.email_account_id != "
                  "qvx_email_conversation_folders.email_account_id);"
                  "UPDATE qvx_email_conversation_folders SET latest_time_sent = (SELECT MAX(o.latest_time_sent) FROM "
                  "qvx_email_conversation_folders AS o WHERE o.conversation_id = "
                  "qvx_email_conversation_folders.conversation_id AND o.folder_id = "
                  "qvx_email_conversation_folders.folder_id) WHERE id IN (SELECT MIN(id) FROM "
                  "qvx_email_conversation_folders GROUP BY conversation_id, folder_id HAVING COUNT(*) > 1);"
                  "DELETE FROM qvx_email_conversation_folders WHERE id NOT IN (SELECT MIN(id) FROM "
                  "qvx_email_conversation_folders GROUP BY conversation_id, folder_id);")},
      WindowRule::kAlways, {
      // Superseded by the index above, which also holds the thread.
      "idx_qvx_email_conversation_folders_folder_id_email_account_id_latest_time_sent",
      // Superseded by the unique index of the same columns.
      "idx_qvx_email_conversation_folders_conversation_id_folder_id"});
  return table;
}

Result<std::int64_t> AddQvxEmailConversation(QvxEmailConversation& c) { return Add(c); }
Result<QvxEmailConversation> GetQvxEmailConversationById(std::int64_t id) {
  return GetById<QvxEmailConversation>(id);
}
Result<QvxEmailConversation> GetQvxEmailConversationByConversationId(const std::string& key) {
  return GetBy<QvxEmailConversation>({{"ConversationID", key}});
}
Result<std::vector<QvxEmailConversation>> GetAllQvxEmailConversation(const ListQuery& q) {
  return List<QvxEmailConversation>(q);
}
Status UpdateQvxEmailConversationById(const QvxEmailConversation& c) { return UpdateById(c); }

Result<bool> RaiseQvxEmailConversationCount(std::int64_t id) {
  if (auto s = EnsureTable(QvxEmailConversation::Schema().schema()); !s) return s.error();
  auto n = Exec("UPDATE qvx_email_conversations SET num_messages = num_messages + 1 WHERE id = ?", {id});
  if (!n) return n.error();
  return *n > 0;
}

Status DeleteQvxEmailConversation(std::int64_t id) {
  return InTransaction([&]() -> Status {
    if (auto n = Exec("DELETE FROM qvx_email_conversations WHERE id = ?", {id}); !n) return n.error();
    return DeleteQvxEmailConversationFolderByConversationId(id);
  });
}

Result<std::int64_t> AddQvxEmailConversationFolder(QvxEmailConversationFolder& f) { return Add(f); }

Result<QvxEmailConversationFolder> GetQvxEmailConversationFolderByConversationIdFolderId(std::int64_t account_id,
                                                                                        std::int64_t conversation_id,
                                                                                        std::int64_t folder_id) {
  if (auto s = EnsureTable(QvxEmailConversationFolder::Schema().schema()); !s) return s.error();
  // "+": the thread's own few rows are found by the thread; the folder pages' covering index,
  // which leads with the folder, would walk every thread of the folder.
  auto rows = QueryRows<QvxEmailConversationFolder>(
      "SELECT * FROM qvx_email_conversation_folders WHERE +email_account_id = ? AND conversation_id = ? AND "
      "+folder_id = ? LIMIT 1",
      {account_id, conversation_id, folder_id});
  if (!rows) return rows.error();
  if (rows->empty()) return base::Error::NotFound();
  return std::move(rows->front());
}

Result<std::vector<QvxEmailConversationFolder>> GetAllQvxEmailConversationFolder(const ListQuery& q) {
  return List<QvxEmailConversationFolder>(q);
}

Status UpdateQvxEmailConversationFolderById(const QvxEmailConversationFolder& f) { return UpdateById(f); }

Status CreateOrUpdateQvxEmailConversationFolder(const QvxEmailConversationFolder& f) {
  // One transaction (or part of the caller's): two threads recording the same conversation
  // and folder leave one row.
  return JoinOrBeginTransaction([&]() -> Status {
    auto row = GetQvxEmailConversationFolderByConversationIdFolderId(f.EmailAccountId, f.ConversationID, f.FolderId);
    if (row) {
      if (row->LatestTimeSent < f.LatestTimeSent) {
        row->LatestTimeSent = f.LatestTimeSent;
        // Not reported to the caller: the row exists, only its send time is behind. Only that
        // column is written, so the thread's unique index entry stays as it is.
        if (auto s = UpdateColumnsById(*row, {"LatestTimeSent"}); !s) {
          base::log::Error("QvxEmailConversationFolder update failed", s.error().message);
        }
      }
      return {};
    }
    QvxEmailConversationFolder fresh = f;
    fresh.Id = 0;
    if (auto id = Add(fresh); !id) {
      base::log::Error("QvxEmailConversationFolder creation failed", id.error().message);
      return id.error();
    }
    return {};
  });
}

Status DeleteQvxEmailConversationFolderByConversationId(std::int64_t conversation_id) {
  auto n = Exec("DELETE FROM qvx_email_conversation_folders WHERE conversation_id = ?", {conversation_id});
  if (!n) return n.error();
  return {};
}

Status DeleteQvxEmailConversationFolderByFolderId(std::int64_t folder_id) {
  const char* sql = "DELETE FROM qvx_email_conversation_folders WHERE folder_id = ?";
  base::log::Info(sql, folder_id);
  auto n = Exec(sql, {folder_id});
  if (!n) return n.error();
  return {};
}

std::int64_t GetConversationNumMessages(std::int64_t conversation_id) {
  auto n = QueryCount("SELECT count(DISTINCT message_id) AS total FROM email WHERE conversation_id = ?",
                      {conversation_id});
  return n ? *n : 0;
}

Status DeleteEmptyConversationFolders(std::int64_t conversation_id) {
  auto n = Exec(
      "DELETE FROM qvx_email_conversation_folders WHERE conversation_id = ? AND folder_id NOT IN "
      "(SELECT folder_id FROM email WHERE conversation_id = ?)",
      {conversation_id, conversation_id});
  if (!n) return n.error();
  return {};
}

std::string NewConversationKey() {
  return base::NewUniqueId() + "-" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

}  // namespace qvx::store
