#include "reading/neighbours.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "store/db.hpp"

namespace qvx::reading {

namespace log = base::log;

namespace {

constexpr const char* kEncryptedContent =
    "qvx_email_data.encrypted_data_file_name IS NOT NULL AND qvx_email_data.encrypted_data_file_name != ''";

void Trace() { std::fputs("GetNextPreviousId\n", stderr); }

// The identifier of the first row, or nothing (no row, or a failure reported through `error`).
std::optional<std::string> FirstIdentifier(const std::string& sql, const store::Values& args,
                                           std::optional<base::Error>* error = nullptr) {
  auto rows = store::Query(sql, args);
  if (!rows) {
    if (error) *error = rows.error();
    return std::nullopt;
  }
  const int col = rows->ColumnIndex("identifier");
  if (rows->rows.empty() || col < 0) return std::nullopt;
  return rows->rows.front()[static_cast<std::size_t>(col)].AsText();
}

// Runs the "previous" (newer or equal, earliest first) and "next" (older or equal, latest
// first) forms of one statement; `{cmp}` and `{dir}` mark where they differ.
struct Pair {
  std::optional<std::string> previous, next;
  std::optional<base::Error> previous_error, next_error;
};

std::string Fill(std::string sql, const char* cmp, const char* dir) {
  auto put = [&](const std::string& mark, const char* text) {
    for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark)) sql.replace(at, mark.size(), text);
  };
  put("{cmp}", cmp);
  put("{dir}", dir);
  return sql;
}

Pair RunBoth(const std::string& sql, const store::Values& args) {
  Pair p;
  p.previous = FirstIdentifier(Fill(sql, ">=", "ASC"), args, &p.previous_error);
  p.next = FirstIdentifier(Fill(sql, "<=", "DESC"), args, &p.next_error);
  return p;
}

}  // namespace

std::string LikeLiteral(const std::string& term) {
  std::string out;
  out.reserve(term.size());
  for (char c : term) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

NeighbourIds GetNextPreviousId(const store::QvxEmail& copy, const std::string& search,
                               const store::QvxEmailData& content) {
  Trace();
  std::string sql =
      "SELECT id, identifier, subject FROM email WHERE time_sent {cmp} ? AND id != ? AND folder_id = ? AND "
      "qvx_user_id = ? AND is_deleted = 0";
  store::Values args{store::Value(content.TimeSent), store::Value(copy.Id), store::Value(copy.FolderId),
                     store::Value(copy.QvxUserId)};
  if (!search.empty()) {
    sql += " AND subject LIKE ? ESCAPE '\\'";
    args.emplace_back("%" + LikeLiteral(search) + "%");
  }
  sql += " ORDER BY time_sent {dir} LIMIT 0, 1";
  auto p = RunBoth(sql, args);
  return {p.previous, p.next};
}

NeighbourIds GetNextPreviousIdForEncryptedFolder(const store::QvxEmail& copy, const std::string& search,
                                                 std::int64_t email_account_id, const store::QvxEmailData& content) {
  log::Info("GetNextPreviousIdForEncryptedFolder");
  // MIN(email.id): a message stands for itself through its oldest copy, as on the folder's page.
  std::string sql =
      "SELECT email.id AS id, email.identifier AS identifier, email.subject AS subject, MIN(email.id) AS first_copy "
      "FROM email INNER JOIN folder ON folder.id = email.folder_id "
      "INNER JOIN qvx_email_data ON qvx_email_data.message_id = email.message_id AND "
      "qvx_email_data.email_account_id = ? "
      "WHERE email.email_account_id = ? AND email.qvx_user_id = ? AND email.is_deleted = 0 AND " +
      std::string(kEncryptedContent) +
      " AND folder.folder_type NOT IN ('drafts', 'trash') AND email.time_sent {cmp} ? AND email.id != ? AND "
      "email.message_id != ?";
  store::Values args{store::Value(email_account_id), store::Value(email_account_id), store::Value(copy.QvxUserId),
                     store::Value(content.TimeSent), store::Value(copy.Id), store::Value(copy.MessageId)};
  if (!search.empty()) {
    sql += " AND email.subject LIKE ? ESCAPE '\\'";
    args.emplace_back("%" + LikeLiteral(search) + "%");
  }
  sql += " GROUP BY email.message_id ORDER BY email.time_sent {dir} LIMIT 0, 1";
  auto p = RunBoth(sql, args);
  if (p.previous) log::Info("previous email", *p.previous);
  if (p.next_error) log::Error("Fetching next encrypted email identifier error ", *p.next_error);
  return {p.previous, p.next};
}

NeighbourIds GetNextPreviousConversationId(const store::QvxEmailConversation& thread, const std::string& search,
                                           const store::QvxEmailConversationFolder& folder_row) {
  Trace();
  std::string sql =
      "SELECT qvx_email_conversations.id AS id, qvx_email_conversations.conversation_id AS identifier, "
      "qvx_email_conversations.subject AS subject FROM qvx_email_conversations "
      "INNER JOIN qvx_email_conversation_folders ON qvx_email_conversation_folders.conversation_id = "
      "qvx_email_conversations.id";
  store::Values args;
  if (!search.empty()) {
    sql += " INNER JOIN email ON qvx_email_conversations.id = email.conversation_id AND email.folder_id = ?";
    args.emplace_back(folder_row.FolderId);
  }
  sql +=
      " WHERE qvx_email_conversations.email_account_id = ? AND "
      "qvx_email_conversation_folders.latest_time_sent {cmp} ? AND qvx_email_conversations.id != ? AND "
      "qvx_email_conversation_folders.folder_id = ?";
  args.insert(args.end(), {store::Value(thread.EmailAccountId), store::Value(folder_row.LatestTimeSent),
                           store::Value(thread.Id), store::Value(folder_row.FolderId)});
  if (!search.empty()) {
    sql +=
        " AND (qvx_email_conversations.subject LIKE ? ESCAPE '\\' OR email.from_personal_string LIKE ? ESCAPE '\\' "
        "OR email.from_email_address LIKE ? ESCAPE '\\')";
    const std::string t = LikeLiteral(search);
    args.insert(args.end(), {store::Value("%" + t + "%"), store::Value(t + "%"), store::Value(t + "%")});
  }
  sql += " ORDER BY qvx_email_conversation_folders.latest_time_sent {dir} LIMIT 0, 1";
  auto p = RunBoth(sql, args);
  if (p.previous_error) log::Error("GetPreviousConversationId error", *p.previous_error);
  if (p.next_error) log::Error("GetNextConversationId error", *p.next_error);
  return {p.previous, p.next};
}

NeighbourIds GetNextPreviousIdForEncryptedFolderConversation(const store::QvxEmailConversation& thread,
                                                             const std::string& search, std::int64_t latest_time,
                                                             std::int64_t qvx_user_id) {
  Trace();
  // The virtual folder's thread rows: the thread's newest copy over all folders lies in the
  // folder of its newest folder row, is the user's and is encrypted.
  std::string sql =
      "SELECT qvx_email_conversations.id AS id, qvx_email_conversations.conversation_id AS identifier, "
      "qvx_email_conversations.subject AS subject FROM qvx_email_conversations "
      "INNER JOIN qvx_email_conversation_folders ON qvx_email_conversations.id = "
      "qvx_email_conversation_folders.conversation_id "
      "INNER JOIN folder ON qvx_email_conversation_folders.folder_id = folder.id "
      "INNER JOIN email ON qvx_email_conversations.id = email.conversation_id AND email.folder_id = "
      "qvx_email_conversation_folders.folder_id "
      "INNER JOIN qvx_email_data ON email.message_id = qvx_email_data.message_id AND "
      "qvx_email_data.email_account_id = ? "
      "INNER JOIN email AS search_email ON qvx_email_conversations.id = search_email.conversation_id AND "
      "search_email.folder_id = qvx_email_conversation_folders.folder_id "
      "WHERE qvx_email_conversations.email_account_id = ? "
      "AND email.time_sent = (SELECT MAX(e.time_sent) FROM email AS e WHERE e.conversation_id = "
      "qvx_email_conversations.id) "
      "AND qvx_email_conversation_folders.latest_time_sent = (SELECT MAX(c_folder.latest_time_sent) FROM "
      "qvx_email_conversation_folders AS c_folder WHERE c_folder.conversation_id = qvx_email_conversations.id) "
      "AND " +
      std::string(kEncryptedContent) +
      " AND email.qvx_user_id = ? AND qvx_email_conversations.id != ? AND "
      "qvx_email_conversation_folders.latest_time_sent {cmp} ?";
  store::Values args{store::Value(thread.EmailAccountId), store::Value(thread.EmailAccountId),
                     store::Value(qvx_user_id), store::Value(thread.Id), store::Value(latest_time)};
  if (!search.empty()) {
    sql +=
        " AND (qvx_email_conversations.subject LIKE ? ESCAPE '\\' OR search_email.from_personal_string LIKE ? "
        "ESCAPE '\\' OR search_email.from_email_address LIKE ? ESCAPE '\\')";
    const std::string t = LikeLiteral(search);
    args.insert(args.end(), {store::Value("%" + t + "%"), store::Value(t + "%"), store::Value(t + "%")});
  }
  sql += " GROUP BY qvx_email_conversations.id ORDER BY qvx_email_conversation_folders.latest_time_sent {dir} "
         "LIMIT 0, 1";
  auto p = RunBoth(sql, args);
  if (p.previous_error) log::Error("GetPreviousEncryptedConversationId error", *p.previous_error);
  if (p.next_error) log::Error("GetNextConversationId error", *p.next_error);
  return {p.previous, p.next};
}

}  // namespace qvx::reading
