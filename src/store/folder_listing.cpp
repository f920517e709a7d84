/*
 * Builds and runs the SQL behind the message and thread lists: pages and totals for one folder,
 * and the same for an account's encrypted mail. Filters arrive as a map from names to values, and
 * a null value counts as not given. The page functions check the sort request before touching the
 * database, then create missing tables, put the statement together and run it. Values are bound by
 * position, so wherever a piece of SQL with a question mark is added, its value has to be appended
 * in the same order. Text pasted into a statement comes from constants and lookup tables, apart
 * from the extra condition CountFilteredCopies accepts.
 */
#include "store/folder_listing.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "store/conversation.hpp"
#include "store/db.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/mapper.hpp"

namespace qvx::store {
namespace {

namespace log = base::log;
using base::Error;
using base::ErrorKind;

constexpr const char* kInvalidOrder = "Error: Invalid order. Must be either [asc|desc]";
constexpr const char* kInvalidField = "Error: Invalid sort field";
// Neither NULL nor empty, written as a range so the account's encrypted rows come from the
// content index.
constexpr const char* kEncrypted = "qvx_email_data.encrypted_data_file_name > ''";

// The columns a thread row reads before the copy's.
constexpr const char* kThreadColumns =
    "qvx_email_conversations.id AS conversation_db_id, qvx_email_conversations.conversation_id AS "
    "conversation_identifier, qvx_email_conversations.num_messages, qvx_email_conversations.subject AS "
    "conversation_subject, qvx_email_conversation_folders.latest_time_sent";

// Filter names CountFilteredCopies accepts, with their columns in email. ConversationID, with a
// capital D, is the numeric key that joins to qvx_email_conversations.id; the thread listings'
// ConversationId is compared with that table's conversation_id column instead.
const std::map<std::string, std::string> kEmailFilterColumns = {
    {"EmailAccountId", "email_account_id"}, {"FolderId", "folder_id"}, {"QvxUserId", "qvx_user_id"},
    {"IsDeleted", "is_deleted"},           {"IsRead", "is_read"},     {"ConversationID", "conversation_id"},
};

bool Listed(const ListFilters& f, const std::string& key) {
  auto it = f.find(key);
  return it != f.end() && !it->second.IsNull();
}

// Unlisted filters give a default Value, so the argument list keeps its length and the later
// values stay at their places.
Value ListedValue(const ListFilters& f, const std::string& key) { return Listed(f, key) ? f.at(key) : Value(); }

// ORDER BY from the caller's lists; each field must be one of `allowed` (name -> SQL column).
Result<std::string> ListingOrderBy(const std::vector<std::string>& fields, const std::vector<std::string>& orders,
                            const std::map<std::string, std::string>& allowed) {
  // Fields {"time_sent"} with orders {"desc"} give " ORDER BY email.time_sent desc" when allowed
  // maps the name to that column. No fields give an empty string, which leaves the statement
  // unsorted.
  std::string sql;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = allowed.find(fields[i]);
    // The caller's name serves only as a key; what enters the SQL is the mapped column.
    if (it == allowed.end()) return Error{kInvalidField, ErrorKind::kInvalid};
    // A field without an order gets an empty string and is refused just below. The test is exact,
    // so "DESC" is refused too, while surplus orders are ignored.
    const std::string order = i < orders.size() ? orders[i] : std::string();
    if (order != "asc" && order != "desc") return Error{kInvalidOrder, ErrorKind::kInvalid};
    sql += sql.empty() ? " ORDER BY " : ", ";
    sql += it->second + " " + order;
  }
  return sql;
}

// Reads the filter with at(), which throws when it is absent, so callers check Listed first. The
// escaping goes with the ESCAPE clause of the LIKE the pattern is bound to.
std::string SearchContains(const ListFilters& f) {
  return "%" + base::EscapeLike(f.at("Subject__contains").AsText()) + "%";
}
// Anchored at the start: "ann" becomes "ann%", which finds Anna but not Joann.
std::string SearchPrefix(const ListFilters& f) { return base::EscapeLike(f.at("Subject__contains").AsText()) + "%"; }

// The search of a thread listing: the subject contains the term, or a copy's sender starts
// with it.
void AddThreadSearch(const ListFilters& f, const char* copies, std::string& sql, Values& args) {
  // The name goes into the SQL as it is and must be the table or alias under which the statement
  // has already joined email.
  const std::string c = copies;
  sql += " AND (qvx_email_conversations.subject LIKE ? ESCAPE '\\' OR " + c + ".from_personal_string LIKE ? "
         "ESCAPE '\\' OR " + c + ".from_email_address LIKE ? ESCAPE '\\')";
  // One value per LIKE, in the order they are written: the subject takes the contains pattern, the
  // two sender columns the prefix pattern.
  args.emplace_back(SearchContains(f));
  args.emplace_back(SearchPrefix(f));
  args.emplace_back(SearchPrefix(f));
}

// The statuses are dropped, so a table that could not be created shows up as an error of the query
// that follows.
void EnsureListingTables() {
  (void)EnsureTable(QvxEmail::Schema().schema());
  (void)EnsureTable(QvxEmailData::Schema().schema());
  (void)EnsureTable(QvxEmailConversation::Schema().schema());
  (void)EnsureTable(QvxEmailConversationFolder::Schema().schema());
  (void)EnsureTable(EmailFolder::Schema().schema());
}

// A folder's threads in send-time order, without a search. A thread has at most one row per
// folder, recorded under the thread's own account (the writes keep both true), so the page
// is a window of the folder index and only the page's own threads are read. Equal times
// keep the thread order of the sort direction.
Result<QueryResult> FolderWindowRows(const Value& folder, const Value& account, const std::string& order,
                                     std::int64_t offset, std::int64_t limit) {
  // Anything but asc sorts descending; the caller has already had the order checked by
  // ListingOrderBy.
  const std::string dir = order == "asc" ? " asc" : " desc";
  // The inner query cuts the page before the join: offset 50 and limit 25 pick rows 51 to 75, and
  // only those threads are looked up. It carries the name of the table it reads so that
  // kThreadColumns fits unchanged. The outer ORDER BY repeats the inner one because a join does
  // not promise to keep a subquery's order.
  return Query(std::string("SELECT ") + kThreadColumns +
                   ", qvx_email_conversations.email_account_id FROM (SELECT conversation_id, latest_time_sent "
                   "FROM qvx_email_conversation_folders WHERE folder_id = ? AND email_account_id = ? ORDER BY "
                   "latest_time_sent" +
                   dir + ", conversation_id" + dir +
                   " LIMIT ?, ?) AS qvx_email_conversation_folders INNER JOIN qvx_email_conversations ON "
                   "qvx_email_conversations.id = qvx_email_conversation_folders.conversation_id AND "
                   "qvx_email_conversations.email_account_id = ? ORDER BY "
                   "qvx_email_conversation_folders.latest_time_sent" +
                   dir + ", qvx_email_conversation_folders.conversation_id" + dir,
               {folder, account, offset, limit, account});
}

// The joins and conditions the encrypted message page and total share.
void EncryptedMessageWhere(const ListFilters& f, std::string& sql, Values& args) {
  const Value account = ListedValue(f, "EmailAccountId");
  sql += " FROM email INNER JOIN folder ON folder.id = email.folder_id INNER JOIN qvx_email_data ON "
         "qvx_email_data.message_id = email.message_id AND qvx_email_data.email_account_id = ? "
         // The unary plus starts the plan at the few encrypted content rows, not at every copy.
         "WHERE +email.email_account_id = ? AND email.qvx_user_id = ? AND email.is_deleted = 0 AND " +
         std::string(kEncrypted) + " AND folder.folder_type NOT IN ('drafts', 'trash')";
  // Bound twice, once for the join to the content rows and once for the copies themselves.
  args.push_back(account);
  args.push_back(account);
  args.push_back(ListedValue(f, "QvxUserId"));
  if (Listed(f, "Subject__contains")) {
    sql += " AND email.subject LIKE ? ESCAPE '\\'";
    args.emplace_back(SearchContains(f));
  }
}

}  // namespace

// Takes one of two routes: a short window query when nothing but the folder's threads is wanted,
// or a full join when copies, a search or a single conversation are asked for. The columns differ:
// with messages a row carries the whole copy, otherwise just the thread's account id.
Result<QueryResult> GetFolderThreadRows(const ListFilters& f, const ListPage& page, bool with_messages) {
  auto order_by = ListingOrderBy(page.sort_fields, page.orders,
                                 {{"latest_time_sent", "qvx_email_conversation_folders.latest_time_sent"}});
  if (!order_by) return order_by.error();
  EnsureListingTables();
  const Value folder = ListedValue(f, "FolderId");
  const Value account = ListedValue(f, "EmailAccountId");
  // The window query knows one sort column and no further conditions, so zero or several sort
  // fields also go the long way. In the short case orders has a first entry, since ListingOrderBy
  // refuses a field without one.
  const bool plain_window =
      !with_messages && !Listed(f, "Subject__contains") && !Listed(f, "ConversationId") && page.sort_fields.size() == 1;
  if (plain_window) {
    return FolderWindowRows(folder, account, page.orders.front(), page.offset, page.limit);
  }
  std::string sql = std::string("SELECT ") + kThreadColumns +
                    (with_messages ? ", email.*" : ", qvx_email_conversations.email_account_id") +
                    " FROM qvx_email_conversations INNER JOIN qvx_email_conversation_folders ON "
                    "qvx_email_conversations.id = qvx_email_conversation_folders.conversation_id";
  Values args;
  // The copies are joined twice. The email join supplies the copy that is shown, search_email
  // stands for any copy in the folder, so a thread is found by the sender of an older message and
  // still shown through its newest. These placeholders stand before those of WHERE, so their
  // values go in first.
  if (with_messages) {
    sql += " INNER JOIN email ON qvx_email_conversations.id = email.conversation_id AND email.folder_id = ?"
           " INNER JOIN email AS search_email ON qvx_email_conversations.id = search_email.conversation_id"
           " AND search_email.folder_id = ?";
    args.push_back(folder);
    args.push_back(folder);
  }
  sql += " WHERE qvx_email_conversations.email_account_id = ? AND qvx_email_conversation_folders.folder_id = ?";
  args.push_back(account);
  args.push_back(folder);
  // Keeps the newest copy within this folder, even when the thread has a later message elsewhere.
  if (with_messages) {
    sql += " AND email.time_sent = (SELECT MAX(e.time_sent) FROM email AS e WHERE e.conversation_id = "
           "qvx_email_conversations.id AND e.folder_id = ?)";
    args.push_back(folder);
  }
  if (Listed(f, "ConversationId")) {
    sql += " AND qvx_email_conversations.conversation_id = ?";
    args.push_back(f.at("ConversationId"));
  }
  if (Listed(f, "Subject__contains")) {
    // The search tests the joined copies, so it needs them.
    if (!with_messages) return Error{"a search needs the messages of the threads", ErrorKind::kInvalid};
    AddThreadSearch(f, "search_email", sql, args);
  }
  // The search_email join repeats the shown copy once per copy in the folder, so a thread with
  // three copies gives three rows; grouping by thread brings them back to one. Without it LIMIT
  // would count copies instead of threads.
  sql += " GROUP BY qvx_email_conversations.id" + *order_by + " LIMIT ?, ?";
  args.emplace_back(page.offset);
  args.emplace_back(page.limit);
  return Query(sql, args);
}

Result<std::int64_t> CountFolderThreads(const ListFilters& f) {
  EnsureListingTables();
  const Value folder = ListedValue(f, "FolderId");
  const Value account = ListedValue(f, "EmailAccountId");
  if (!Listed(f, "Subject__contains")) {
    // A thread has one row per folder, under its own account: the folder index counts them.
    return QueryCount(
        "SELECT COUNT(*) AS total FROM qvx_email_conversation_folders WHERE folder_id = ? AND email_account_id = ?",
        {folder, account});
  }
  // A search has to look at the copies, so the thread is joined to each of them and counted once
  // through DISTINCT. The conditions are those of the search in GetFolderThreadRows, with email
  // itself as the searched table because no copy is shown here.
  std::string sql =
      "SELECT COUNT(DISTINCT(qvx_email_conversations.id)) AS total FROM qvx_email_conversations INNER JOIN "
      "qvx_email_conversation_folders ON qvx_email_conversations.id = qvx_email_conversation_folders.conversation_id"
      " INNER JOIN email ON qvx_email_conversations.id = email.conversation_id AND email.folder_id = ?"
      " WHERE qvx_email_conversations.email_account_id = ? AND qvx_email_conversation_folders.folder_id = ?";
  // Follows the placeholders: the folder in the join, then the account and the folder in WHERE.
  Values args{folder, account, folder};
  AddThreadSearch(f, "email", sql, args);
  return QueryCount(sql, args);
}

// Counts the folder's threads up to a time, less the given ones. With 40 rows up to the time and
// ten excluded threads, nine of them within it, the result is 40 - 9 = 31; the tenth is not taken
// off because the first count never included it.
Result<std::int64_t> CountFolderThreadsUpTo(const ListFilters& f, const std::vector<std::int64_t>& excluded) {
  EnsureListingTables();
  const Values window{ListedValue(f, "FolderId"), ListedValue(f, "EmailAccountId"), ListedValue(f, "LatestTimeSent")};
  // The rows up to the time come from the folder index alone; the page's own rows among them
  // are counted apart through the thread index and taken off, so no row of the window is read.
  // Left to itself the planner would walk the window for those too; the unary pluses keep it
  // on the thread index.
  const std::string up_to_time =
      "SELECT COUNT(*) FROM qvx_email_conversation_folders WHERE folder_id = ? AND email_account_id = ? "
      "AND latest_time_sent <= ?";
  // With nothing to take off, the second count and its IN list are left out.
  if (excluded.empty()) return QueryCount("SELECT (" + up_to_time + ") AS total", window);
  // The three window values are bound twice, once per subquery, followed by the ids. An id given
  // twice does no harm, as IN still counts its row once.
  Values args = window;
  args.insert(args.end(), window.begin(), window.end());
  for (auto id : excluded) args.emplace_back(id);
  return QueryCount(
      "SELECT (" + up_to_time +
          ") - (SELECT COUNT(*) FROM qvx_email_conversation_folders WHERE +folder_id = ? AND +email_account_id = ? "
          "AND +latest_time_sent <= ? AND conversation_id IN (" +
          Placeholders(excluded.size()) + ")) AS total",
      args);
}

Result<std::int64_t> CountFilteredCopies(const ListFilters& f, const std::optional<Condition>& extra) {
  EnsureListingTables();
  // The condition that is always true lets each filter add its own AND without checking whether it
  // is the first.
  std::string sql = "SELECT COUNT(*) AS total FROM email WHERE 1 = 1";
  Values args;
  for (const auto& [key, value] : f) {
    // Tested before the name, so an unknown filter is an error only when it has a value.
    if (value.IsNull()) continue;
    auto it = kEmailFilterColumns.find(key);
    if (it == kEmailFilterColumns.end()) return Error{"unknown filter " + key, ErrorKind::kInvalid};
    sql += " AND " + it->second + " = ?";
    args.push_back(value);
  }
  if (extra) {
    // The brackets hold the extra condition together: with an OR inside, its second half would
    // otherwise match copies outside the filters. Its values come last, as its text does.
    sql += " AND (" + extra->sql + ")";
    args.insert(args.end(), extra->args.begin(), extra->args.end());
  }
  return QueryCount(sql, args);
}

// Lists an account's threads across folders, each through its newest copy. The folder row must be
// the thread's latest and the copy must lie in that same folder. The content row is joined to the
// shown copy and not to search_email, so it is the newest message that has to be encrypted.
Result<QueryResult> GetEncryptedThreadRows(const ListFilters& f, const ListPage& page) {
  auto order_by = ListingOrderBy(page.sort_fields, page.orders, {{"time_sent", "email.time_sent"}});
  if (!order_by) return order_by.error();
  EnsureListingTables();
  const Value account = ListedValue(f, "EmailAccountId");
  std::string sql = std::string("SELECT ") + kThreadColumns +
                    ", email.* FROM qvx_email_conversations INNER JOIN qvx_email_conversation_folders ON "
                    "qvx_email_conversations.id = qvx_email_conversation_folders.conversation_id "
                    "INNER JOIN email ON qvx_email_conversations.id = email.conversation_id AND email.folder_id = "
                    "qvx_email_conversation_folders.folder_id "
                    "INNER JOIN qvx_email_data ON email.message_id = qvx_email_data.message_id AND "
                    "qvx_email_data.email_account_id = ? "
                    "INNER JOIN email AS search_email ON qvx_email_conversations.id = search_email.conversation_id "
                    "AND search_email.folder_id = qvx_email_conversation_folders.folder_id "
                    "WHERE qvx_email_conversations.email_account_id = ? "
                    "AND email.time_sent = (SELECT MAX(e.time_sent) FROM email AS e WHERE e.conversation_id = "
                    "qvx_email_conversations.id) "
                    "AND qvx_email_conversation_folders.latest_time_sent = (SELECT MAX(c_folder.latest_time_sent) "
                    "FROM qvx_email_conversation_folders AS c_folder WHERE c_folder.conversation_id = "
                    "qvx_email_conversations.id) AND " +
                    std::string(kEncrypted);
  // The first is for the join to the content rows, the second for the threads in WHERE.
  Values args{account, account};
  if (Listed(f, "QvxUserId")) {
    sql += " AND email.qvx_user_id = ?";
    args.push_back(f.at("QvxUserId"));
  }
  if (Listed(f, "ConversationId")) {
    sql += " AND qvx_email_conversations.conversation_id = ?";
    args.push_back(f.at("ConversationId"));
  }
  if (Listed(f, "Subject__contains")) AddThreadSearch(f, "search_email", sql, args);
  // Several copies searched, or several folder rows with the same latest time, would list a thread
  // more than once; the grouping leaves one row for each.
  sql += " GROUP BY qvx_email_conversations.id" + *order_by + " LIMIT ?, ?";
  args.emplace_back(page.offset);
  args.emplace_back(page.limit);
  return Query(sql, args);
}

Result<std::vector<QvxEmail>> GetEncryptedMessagePage(const ListFilters& f, const ListPage& page) {
  // Sorting is by the first field and order alone, so both must be there; further entries are
  // ignored.
  if (page.sort_fields.empty() || page.orders.empty()) return Error{kInvalidField, ErrorKind::kInvalid};
  auto order_by = ListingOrderBy({page.sort_fields.front()}, {page.orders.front()}, {{"time_sent", "email.time_sent"}});
  if (!order_by) return order_by.error();
  EnsureListingTables();
  // MIN(email.id): a message with copies in several folders is listed through its oldest copy.
  std::string sql = "SELECT email.*, MIN(email.id) AS first_copy";
  Values args;
  EncryptedMessageWhere(f, sql, args);
  // With MIN in the select list, SQLite takes the plain columns from the row that holds the
  // minimum. A message with copies 14 and 31 is therefore returned as copy 14, and its time_sent
  // is the one sorted by; without MIN the copy picked would be arbitrary.
  sql += " GROUP BY email.message_id" + *order_by + " LIMIT ?, ?";
  args.emplace_back(page.offset);
  args.emplace_back(page.limit);
  // The logged text has question marks where the values go, so the search term and ids do not
  // reach the log.
  log::Info("GetAllFormattedEncryptedQvxEmail", sql);
  return QueryRows<QvxEmail>(sql, args);
}

Result<std::int64_t> CountEncryptedMessages(const ListFilters& f) {
  EnsureListingTables();
  // Counts message ids, matching the grouping in GetEncryptedMessagePage, so a message with copies
  // in two folders adds one to the total.
  std::string sql = "SELECT COUNT(DISTINCT(email.message_id)) AS total";
  Values args;
  EncryptedMessageWhere(f, sql, args);
  // Tested per copy: a message with one read and one unread copy counts under either value.
  if (Listed(f, "IsRead")) {
    sql += " AND email.is_read = ?";
    args.push_back(f.at("IsRead"));
  }
  return QueryCount(sql, args);
}

// A thread counts once as soon as one of its copies is encrypted, not deleted and outside drafts
// and trash.
Result<std::int64_t> CountEncryptedThreads(const ListFilters& f) {
  EnsureListingTables();
  const Value account = ListedValue(f, "EmailAccountId");
  std::string sql =
      "SELECT COUNT(DISTINCT(qvx_email_conversations.id)) AS total FROM qvx_email_conversations "
      "INNER JOIN email ON qvx_email_conversations.id = email.conversation_id "
      "INNER JOIN qvx_email_data ON qvx_email_data.message_id = email.message_id AND "
      "qvx_email_data.email_account_id = ? INNER JOIN folder ON folder.id = email.folder_id "
      "WHERE qvx_email_conversations.email_account_id = ? AND email.is_deleted = 0 AND " +
      std::string(kEncrypted) + " AND folder.folder_type NOT IN ('drafts', 'trash')";
  Values args{account, account};
  // The user is an optional condition here, while EncryptedMessageWhere has it in its fixed text.
  if (Listed(f, "QvxUserId")) {
    sql += " AND email.qvx_user_id = ?";
    args.push_back(f.at("QvxUserId"));
  }
  // The search tests the thread's subject alone, without the senders.
  if (Listed(f, "Subject__contains")) {
    sql += " AND qvx_email_conversations.subject LIKE ? ESCAPE '\\'";
    args.emplace_back(SearchContains(f));
  }
  log::Info("GetEncryptedQvxEmailConversationTotal", sql);
  return QueryCount(sql, args);
}

}  // namespace qvx::store
