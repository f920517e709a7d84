/*
 * Finds the items just newer and just older than an opened one, for four kinds of list: copies or
 * threads, in an ordinary folder or in the encrypted one. Each public function writes one
 * statement with {cmp} and {dir} marks and a list of values in the order of its question marks.
 * RunBothDirections fills the marks twice and runs both forms with the same values, and
 * FirstIdentifier takes the identifier column of the first row. A search term travels as a bound
 * value, so text in it that looks like a mark is never replaced.
 */
#include "store/email_neighbours.hpp"

#include "base/text.hpp"
#include "store/db.hpp"

namespace qvx::store {
namespace {

// Needs qvx_email_data joined under its own name, without an alias. A content row counts as
// encrypted only when it names an encrypted part file; NULL and the empty string both mean there
// is none.
constexpr const char* kEncryptedContent =
    "qvx_email_data.encrypted_data_file_name IS NOT NULL AND qvx_email_data.encrypted_data_file_name != ''";

// The identifier of the first row, or nothing (no row, or a failure reported through `error`).
std::optional<std::string> FirstIdentifier(const std::string& sql, const Values& args,
                                           std::optional<base::Error>& error) {
  // A failed query fills error and returns nothing, while an empty result returns nothing and
  // leaves error alone. Callers must look at error to tell the end of the list from a failure.
  auto rows = Query(sql, args);
  if (!rows) {
    error = rows.error();
    return std::nullopt;
  }
  // The column is looked up by name, so each statement has to select something AS identifier or
  // under that name; otherwise the result looks like no neighbour.
  const int col = rows->ColumnIndex("identifier");
  if (rows->rows.empty() || col < 0) return std::nullopt;
  return rows->rows.front()[static_cast<std::size_t>(col)].AsText();
}

// Replaces every occurrence of both marks. The search restarts from the beginning after each
// replacement, so a replacement text must not contain its own mark, or the loop would not end.
std::string FillDirection(std::string sql, const char* cmp, const char* dir) {
  auto put = [&](const std::string& mark, const char* text) {
    for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark)) sql.replace(at, mark.size(), text);
  };
  put("{cmp}", cmp);
  put("{dir}", dir);
  return sql;
}

// Runs the "previous" and "next" forms of one statement; `{cmp}` and `{dir}` mark where they
// differ.
NeighbourIdentifiers RunBothDirections(const std::string& sql, const Values& args) {
  NeighbourIdentifiers p;
  // Ascending order from the item's time upwards puts the nearest newer item first; descending
  // order downwards puts the nearest older one first. With times 100, 200 and 300 and the item at
  // 200, previous is the one at 300 and next the one at 100. Each direction has its own error
  // slot, so one can fail while the other still gives a result.
  p.previous = FirstIdentifier(FillDirection(sql, ">=", "ASC"), args, p.previous_error);
  p.next = FirstIdentifier(FillDirection(sql, "<=", "DESC"), args, p.next_error);
  return p;
}

// The thread search: the subject contains the term, or a copy's sender starts with it.
void AddNeighbourThreadSearch(const std::string& search, const char* copies, std::string& sql, Values& args) {
  // The copies argument is the table name or alias whose sender columns are searched, and it must
  // already be joined in sql. The condition and its three values go at the end of both, so call
  // this after the other WHERE values are added and before GROUP BY or ORDER BY. For the term
  // "inv" the values are "%inv%" for the subject and "inv%" for both sender columns.
  if (search.empty()) return;
  const std::string c = copies;
  sql += " AND (qvx_email_conversations.subject LIKE ? ESCAPE '\\' OR " + c + ".from_personal_string LIKE ? "
         "ESCAPE '\\' OR " + c + ".from_email_address LIKE ? ESCAPE '\\')";
  const std::string t = base::EscapeLike(search);
  args.insert(args.end(), {Value("%" + t + "%"), Value(t + "%"), Value(t + "%")});
}

}  // namespace

NeighbourIdentifiers GetFolderCopyNeighbours(const FolderCopyPlace& place, const std::string& search) {
  // The id test is needed because >= and <= both match the opened copy's own time; without it the
  // copy would be its own neighbour.
  std::string sql =
      "SELECT id, identifier, subject FROM email WHERE time_sent {cmp} ? AND id != ? AND folder_id = ? AND "
      "qvx_user_id = ? AND is_deleted = 0";
  Values args{Value(place.time_sent), Value(place.copy_id), Value(place.folder_id), Value(place.user_id)};
  if (!search.empty()) {
    sql += " AND subject LIKE ? ESCAPE '\\'";
    args.emplace_back("%" + base::EscapeLike(search) + "%");
  }
  sql += " ORDER BY time_sent {dir} LIMIT 0, 1";
  return RunBothDirections(sql, args);
}

NeighbourIdentifiers GetEncryptedCopyNeighbours(const EncryptedCopyPlace& place, const std::string& search) {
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
  // The account id is bound twice, first for the content join and then for the WHERE clause. The
  // message_id test keeps out the same message's copies in other folders, which the id test alone
  // would let through.
  Values args{Value(place.account_id), Value(place.account_id), Value(place.user_id),
              Value(place.time_sent),  Value(place.copy_id),    Value(place.message_id)};
  if (!search.empty()) {
    sql += " AND email.subject LIKE ? ESCAPE '\\'";
    args.emplace_back("%" + base::EscapeLike(search) + "%");
  }
  // Grouping leaves one row per message even when it has copies in several folders. The first_copy
  // column is not read afterwards.
  sql += " GROUP BY email.message_id ORDER BY email.time_sent {dir} LIMIT 0, 1";
  return RunBothDirections(sql, args);
}

NeighbourIdentifiers GetFolderThreadNeighbours(const FolderThreadPlace& place, const std::string& search) {
  std::string sql =
      "SELECT qvx_email_conversations.id AS id, qvx_email_conversations.conversation_id AS identifier, "
      "qvx_email_conversations.subject AS subject FROM qvx_email_conversations "
      "INNER JOIN qvx_email_conversation_folders ON qvx_email_conversation_folders.conversation_id = "
      "qvx_email_conversations.id";
  // The values start empty because the search join, when present, holds the first question mark of
  // the statement. The folder id is then bound twice: once for that join and once for the thread's
  // folder row.
  Values args;
  if (!search.empty()) {
    // The copies are joined only for a search, which needs their sender columns. Several matching
    // copies repeat the thread's row, which does no harm as only the first row is taken.
    sql += " INNER JOIN email ON qvx_email_conversations.id = email.conversation_id AND email.folder_id = ?";
    args.emplace_back(place.folder_id);
  }
  sql +=
      " WHERE qvx_email_conversations.email_account_id = ? AND "
      "qvx_email_conversation_folders.latest_time_sent {cmp} ? AND qvx_email_conversations.id != ? AND "
      "qvx_email_conversation_folders.folder_id = ?";
  args.insert(args.end(), {Value(place.account_id), Value(place.latest_time_sent), Value(place.thread_id),
                           Value(place.folder_id)});
  AddNeighbourThreadSearch(search, "email", sql, args);
  sql += " ORDER BY qvx_email_conversation_folders.latest_time_sent {dir} LIMIT 0, 1";
  return RunBothDirections(sql, args);
}

NeighbourIdentifiers GetEncryptedThreadNeighbours(const EncryptedThreadPlace& place, const std::string& search) {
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
  // The time comes last here, as {cmp} stands at the end of the WHERE clause, unlike in the other
  // statements.
  Values args{Value(place.account_id), Value(place.account_id), Value(place.user_id), Value(place.thread_id),
              Value(place.latest_time_sent)};
  // The search runs on search_email, not on email, which is pinned to the thread's newest copy. A
  // term can so match the sender of an older copy in the same folder. That second join repeats a
  // thread once per copy, and the GROUP BY below folds the rows together again.
  AddNeighbourThreadSearch(search, "search_email", sql, args);
  sql += " GROUP BY qvx_email_conversations.id ORDER BY qvx_email_conversation_folders.latest_time_sent {dir} "
         "LIMIT 0, 1";
  return RunBothDirections(sql, args);
}

}  // namespace qvx::store
