#include "reading/folder_queries.hpp"

#include <chrono>
#include <map>

#include "base/log.hpp"
#include "base/text.hpp"
#include "store/conversation.hpp"
#include "store/db.hpp"
#include "store/email_data.hpp"

namespace qvx::reading {

namespace log = base::log;
using base::Error;
using base::ErrorKind;

namespace {

constexpr const char* kInvalidOrder = "Error: Invalid order. Must be either [asc|desc]";
constexpr const char* kInvalidField = "Error: Invalid sort field";
// Neither NULL nor empty, written as a range so the account's encrypted rows come from the
// content index.
constexpr const char* kEncrypted = "qvx_email_data.encrypted_data_file_name > ''";

// ORDER BY from the caller's lists; each field must be one of `allowed` (name -> SQL column).
base::Result<std::string> OrderBy(const std::vector<std::string>& fields, const std::vector<std::string>& orders,
                                  const std::map<std::string, std::string>& allowed) {
  std::string sql;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = allowed.find(fields[i]);
    if (it == allowed.end()) return Error{kInvalidField, ErrorKind::kInvalid};
    const std::string order = i < orders.size() ? orders[i] : std::string();
    if (order != "asc" && order != "desc") return Error{kInvalidOrder, ErrorKind::kInvalid};
    sql += sql.empty() ? " ORDER BY " : ", ";
    sql += it->second + " " + order;
  }
  return sql;
}

std::string Contains(const Filters& f) { return "%" + base::EscapeLike(f.at("Subject__contains").AsText()) + "%"; }
std::string Prefix(const Filters& f) { return base::EscapeLike(f.at("Subject__contains").AsText()) + "%"; }

// The columns a thread row reads before the copy's.
constexpr const char* kThreadColumns =
    "qvx_email_conversations.id AS conversation_db_id, qvx_email_conversations.conversation_id AS "
    "conversation_identifier, qvx_email_conversations.num_messages, qvx_email_conversations.subject AS "
    "conversation_subject, qvx_email_conversation_folders.latest_time_sent";

std::vector<QvxEmailConversationListItem> ThreadRows(const store::QueryResult& r) {
  auto copies = store::RowsToRecords<store::QvxEmail>(r);
  std::vector<QvxEmailConversationListItem> out;
  out.reserve(r.rows.size());
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const auto& row = r.rows[i];
    QvxEmailConversationListItem item;
    item.ConversationDbId = row[0].AsInt();
    item.ConversationIdentifier = row[1].AsText();
    item.NumMessages = row[2].AsInt();
    item.ConversationSubject = row[3].AsText();
    item.LatestTimeSent = row[4].AsInt();
    item.Email = std::move(copies[i]);  // Id stays 0 when the row has no copy's columns
    out.push_back(std::move(item));
  }
  return out;
}

// A folder's threads in send-time order, without a search. A thread has at most one row per
// folder, recorded under the thread's own account (the writes keep both true), so the page
// is a window of the folder index and only the page's own threads are read. Equal times
// keep the thread order of the sort direction.
base::Result<std::vector<QvxEmailConversationListItem>> FolderThreadRows(const store::Value& folder,
                                                                         const store::Value& account,
                                                                         const std::string& order,
                                                                         std::int64_t offset, std::int64_t limit) {
  const std::string dir = order == "asc" ? " asc" : " desc";
  auto r = store::Query(std::string("SELECT ") + kThreadColumns +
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
  if (!r) {
    log::Error("QvxEmailConversationListItem err", r.error().message);
    return r.error();
  }
  return ThreadRows(*r);
}

void EnsureTables() {
  (void)store::EnsureTable(store::QvxEmail::Schema().schema());
  (void)store::EnsureTable(store::QvxEmailData::Schema().schema());
  (void)store::EnsureTable(store::QvxEmailConversation::Schema().schema());
  (void)store::EnsureTable(store::QvxEmailConversationFolder::Schema().schema());
  (void)store::EnsureTable(store::EmailFolder::Schema().schema());
}

const std::map<std::string, std::string> kEmailFilterColumns = {
    {"EmailAccountId", "email_account_id"}, {"FolderId", "folder_id"}, {"QvxUserId", "qvx_user_id"},
    {"IsDeleted", "is_deleted"},           {"IsRead", "is_read"},     {"ConversationID", "conversation_id"},
};

}  // namespace

base::Result<std::vector<QvxEmailConversationListItem>> GetAllQvxEmailConversationItems(
    const Filters& f, const std::vector<std::string>& sort_fields, const std::vector<std::string>& orders,
    std::int64_t offset, std::int64_t limit, bool with_messages) {
  auto order_by = OrderBy(sort_fields, orders, {{"latest_time_sent", "qvx_email_conversation_folders.latest_time_sent"}});
  if (!order_by) return order_by.error();
  EnsureTables();
  const store::Value folder = Has(f, "FolderId") ? f.at("FolderId") : store::Value();
  const store::Value account = Has(f, "EmailAccountId") ? f.at("EmailAccountId") : store::Value();
  if (!with_messages && !Has(f, "Subject__contains") && !Has(f, "ConversationId") && sort_fields.size() == 1) {
    return FolderThreadRows(folder, account, orders.front(), offset, limit);
  }
  std::string sql = std::string("SELECT ") + kThreadColumns +
                    (with_messages ? ", email.*" : ", qvx_email_conversations.email_account_id") +
                    " FROM qvx_email_conversations INNER JOIN qvx_email_conversation_folders ON "
                    "qvx_email_conversations.id = qvx_email_conversation_folders.conversation_id";
  store::Values args;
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
  if (with_messages) {
    sql += " AND email.time_sent = (SELECT MAX(e.time_sent) FROM email AS e WHERE e.conversation_id = "
           "qvx_email_conversations.id AND e.folder_id = ?)";
    args.push_back(folder);
  }
  if (Has(f, "ConversationId")) {
    sql += " AND qvx_email_conversations.conversation_id = ?";
    args.push_back(f.at("ConversationId"));
  }
  if (Has(f, "Subject__contains")) {
    // The search tests the joined copies, so it needs them.
    if (!with_messages) return Error{"a search needs the messages of the threads", ErrorKind::kInvalid};
    sql += " AND (qvx_email_conversations.subject LIKE ? ESCAPE '\\' OR search_email.from_personal_string LIKE ? "
           "ESCAPE '\\' OR search_email.from_email_address LIKE ? ESCAPE '\\')";
    args.emplace_back(Contains(f));
    args.emplace_back(Prefix(f));
    args.emplace_back(Prefix(f));
  }
  sql += " GROUP BY qvx_email_conversations.id" + *order_by + " LIMIT ?, ?";
  args.emplace_back(offset);
  args.emplace_back(limit);
  auto r = store::Query(sql, args);
  if (!r) {
    log::Error("QvxEmailConversationListItem err", r.error().message);
    return r.error();
  }
  return ThreadRows(*r);
}

base::Result<std::int64_t> GetAllQvxEmailConversationTotal(const Filters& f) {
  EnsureTables();
  const store::Value folder = Has(f, "FolderId") ? f.at("FolderId") : store::Value();
  const store::Value account = Has(f, "EmailAccountId") ? f.at("EmailAccountId") : store::Value();
  const bool search = Has(f, "Subject__contains");
  if (!search) {
    // A thread has one row per folder, under its own account: the folder index counts them.
    return store::QueryCount(
        "SELECT COUNT(*) AS total FROM qvx_email_conversation_folders WHERE folder_id = ? AND email_account_id = ?",
        {folder, account});
  }
  std::string sql =
      "SELECT COUNT(DISTINCT(qvx_email_conversations.id)) AS total FROM qvx_email_conversations INNER JOIN "
      "qvx_email_conversation_folders ON qvx_email_conversations.id = qvx_email_conversation_folders.conversation_id";
  store::Values args;
  if (search) {
    sql += " INNER JOIN email ON qvx_email_conversations.id = email.conversation_id AND email.folder_id = ?";
    args.push_back(folder);
  }
  sql += " WHERE qvx_email_conversations.email_account_id = ? AND qvx_email_conversation_folders.folder_id = ?";
  args.push_back(account);
  args.push_back(folder);
  if (search) {
    sql += " AND (qvx_email_conversations.subject LIKE ? ESCAPE '\\' OR email.from_personal_string LIKE ? "
           "ESCAPE '\\' OR email.from_email_address LIKE ? ESCAPE '\\')";
    args.emplace_back(Contains(f));
    args.emplace_back(Prefix(f));
    args.emplace_back(Prefix(f));
  }
  return store::QueryCount(sql, args);
}

base::Result<std::int64_t> GetQvxEmailConversationsNextCount(const Filters& f, const std::vector<std::int64_t>& excluded) {
  EnsureTables();
  const store::Values window{Has(f, "FolderId") ? f.at("FolderId") : store::Value(),
                             Has(f, "EmailAccountId") ? f.at("EmailAccountId") : store::Value(),
                             Has(f, "LatestTimeSent") ? f.at("LatestTimeSent") : store::Value()};
  // The rows up to the time come from the folder index alone; the page's own rows among them
  // are counted apart through the thread index and taken off, so no row of the window is read.
  // Left to itself the planner would walk the window for those too; the unary pluses keep it
  // on the thread index.
  const std::string up_to_time =
      "SELECT COUNT(*) FROM qvx_email_conversation_folders WHERE folder_id = ? AND email_account_id = ? "
      "AND latest_time_sent <= ?";
  if (excluded.empty()) return store::QueryCount("SELECT (" + up_to_time + ") AS total", window);
  store::Values args = window;
  args.insert(args.end(), window.begin(), window.end());
  for (auto id : excluded) args.emplace_back(id);
  return store::QueryCount(
      "SELECT (" + up_to_time +
          ") - (SELECT COUNT(*) FROM qvx_email_conversation_folders WHERE +folder_id = ? AND +email_account_id = ? "
          "AND +latest_time_sent <= ? AND conversation_id IN (" +
          store::Placeholders(excluded.size()) + ")) AS total",
      args);
}

namespace {
using Clock = std::chrono::steady_clock;
std::int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
}  // namespace

base::Result<Page> GetAllFormattedQvxEmailConversation(const Filters& f, const std::vector<std::string>& sort_fields,
                                                       const std::vector<std::string>& orders, std::int64_t offset,
                                                       std::int64_t limit, const store::EmailFolder& folder,
                                                       std::uint32_t conversation_total, bool with_messages) {
  auto start = Clock::now();
  auto rows = GetAllQvxEmailConversationItems(f, sort_fields, orders, offset, limit, with_messages);
  log::Info("GetAllQvxEmailConversationItems took", MsSince(start), "ms");
  if (!rows || rows->empty()) return Page{};
  std::vector<std::int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.ConversationDbId);
  start = Clock::now();
  auto latest = store::GetLatestConversationsQvxEmail(folder.FolderEmailAccountId, folder.Id, ids);
  if (!latest) {
    log::Error("GetLatestConversationsQvxEmail error", latest.error().message);
    return latest.error();
  }
  log::Info("GetLatestConversationsQvxEmail took", MsSince(start), "ms");
  std::map<std::int64_t, const store::QvxEmail*> newest;
  for (const auto& e : *latest) newest[e.ConversationID] = &e;
  std::vector<QvxEmailConversationListItem> merged;
  for (const auto& r : *rows) {
    auto it = newest.find(r.ConversationDbId);
    if (it == newest.end()) {
      log::Error("GetLatestConversationQvxEmail error for ", r.ConversationDbId);
      continue;
    }
    merged.push_back(r.CopyQvxEmailData(*it->second));
  }
  start = Clock::now();
  auto page = FormatQvxEmailConversationPage(merged, std::vector<store::EmailFolder>(merged.size(), folder),
                                             std::vector<std::uint32_t>(merged.size(), conversation_total));
  log::Info("FormatQvxEmailConversation took", MsSince(start), "ms");
  return page;
}

Page GetAllFormattedQvxEmail(const Filters& f, const std::vector<std::string>& sort_fields,
                             const std::vector<std::string>& orders, std::int64_t offset, std::int64_t limit,
                             const store::EmailFolder& folder, const std::optional<store::Condition>& extra) {
  store::ListQuery q;
  for (const auto& [key, value] : f) {
    if (!value.IsNull()) q.query.emplace_back(key, value);
  }
  q.sortby = sort_fields;
  q.order = orders;
  q.offset = offset;
  q.limit = limit;
  if (extra) {
    q.where = extra->sql;
    q.where_args = extra->args;
  }
  auto rows = store::GetAllQvxEmail(q);
  if (!rows || rows->empty()) return Page{};
  return FormatQvxEmailPage(*rows, std::vector<store::EmailFolder>(rows->size(), folder));
}

base::Result<std::int64_t> CountQvxEmail(const Filters& f, const std::optional<store::Condition>& extra) {
  EnsureTables();
  std::string sql = "SELECT COUNT(*) AS total FROM email WHERE 1 = 1";
  store::Values args;
  for (const auto& [key, value] : f) {
    if (value.IsNull()) continue;
    auto it = kEmailFilterColumns.find(key);
    if (it == kEmailFilterColumns.end()) return Error{"unknown filter " + key, ErrorKind::kInvalid};
    sql += " AND " + it->second + " = ?";
    args.push_back(value);
  }
  if (extra) {
    sql += " AND (" + extra->sql + ")";
    args.insert(args.end(), extra->args.begin(), extra->args.end());
  }
  return store::QueryCount(sql, args);
}

// ---------------------------------------------------------------------------------------------
// The encrypted virtual folder

base::Result<std::vector<QvxEmailConversationListItem>> GetAllEncryptedQvxEmailConversationItems(
    const Filters& f, const std::vector<std::string>& sort_fields, const std::vector<std::string>& orders,
    std::int64_t offset, std::int64_t limit) {
  auto order_by = OrderBy(sort_fields, orders, {{"time_sent", "email.time_sent"}});
  if (!order_by) return order_by.error();
  EnsureTables();
  const store::Value account = Has(f, "EmailAccountId") ? f.at("EmailAccountId") : store::Value();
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
  store::Values args{account, account};
  if (Has(f, "QvxUserId")) {
    sql += " AND email.qvx_user_id = ?";
    args.push_back(f.at("QvxUserId"));
  }
  if (Has(f, "ConversationId")) {
    sql += " AND qvx_email_conversations.conversation_id = ?";
    args.push_back(f.at("ConversationId"));
  }
  if (Has(f, "Subject__contains")) {
    sql += " AND (qvx_email_conversations.subject LIKE ? ESCAPE '\\' OR search_email.from_personal_string LIKE ? "
           "ESCAPE '\\' OR search_email.from_email_address LIKE ? ESCAPE '\\')";
    args.emplace_back(Contains(f));
    args.emplace_back(Prefix(f));
    args.emplace_back(Prefix(f));
  }
  sql += " GROUP BY qvx_email_conversations.id" + *order_by + " LIMIT ?, ?";
  args.emplace_back(offset);
  args.emplace_back(limit);
  auto r = store::Query(sql, args);
  if (!r) {
    log::Error("EncryptedQvxEmailConversationListItem err", r.error().message);
    return r.error();
  }
  log::Info("total EncryptedQvxEmailConversationListItem", r->rows.size());
  return ThreadRows(*r);
}

namespace {

// Folder rows (and their thread counts) read once per folder of a page. A copy whose folder
// has gone is left out of the page.
class FolderCache {
 public:
  const store::EmailFolder* Get(std::int64_t id) {
    auto it = folders_.find(id);
    if (it == folders_.end()) {
      auto f = store::GetEmailFolderById(id);
      if (!f) log::Error("GetEmailFolderById error", id, f.error().message);
      it = folders_.emplace(id, f ? std::optional<store::EmailFolder>(*f) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }
  std::uint32_t ThreadCount(const store::EmailFolder& folder, std::int64_t account) {
    auto it = counts_.find(folder.Id);
    if (it == counts_.end()) {
      auto n = GetAllQvxEmailConversationTotal({{"FolderId", folder.Id}, {"IsDeleted", 0}, {"EmailAccountId", account}});
      it = counts_.emplace(folder.Id, static_cast<std::uint32_t>(n ? *n : 0)).first;
    }
    return it->second;
  }

 private:
  std::map<std::int64_t, std::optional<store::EmailFolder>> folders_;
  std::map<std::int64_t, std::uint32_t> counts_;
};

// The joins and conditions the encrypted message page and total share.
void EncryptedMessageWhere(const Filters& f, std::string& sql, store::Values& args) {
  const store::Value account = Has(f, "EmailAccountId") ? f.at("EmailAccountId") : store::Value();
  sql += " FROM email INNER JOIN folder ON folder.id = email.folder_id INNER JOIN qvx_email_data ON "
         "qvx_email_data.message_id = email.message_id AND qvx_email_data.email_account_id = ? "
         // The unary plus starts the plan at the few encrypted content rows, not at every copy.
         "WHERE +email.email_account_id = ? AND email.qvx_user_id = ? AND email.is_deleted = 0 AND " +
         std::string(kEncrypted) + " AND folder.folder_type NOT IN ('drafts', 'trash')";
  args.push_back(account);
  args.push_back(account);
  args.push_back(Has(f, "QvxUserId") ? f.at("QvxUserId") : store::Value());
  if (Has(f, "Subject__contains")) {
    sql += " AND email.subject LIKE ? ESCAPE '\\'";
    args.emplace_back(Contains(f));
  }
}

}  // namespace

Page GetAllFormattedEncryptedQvxEmailConversations(const Filters& f, const std::vector<std::string>& sort_fields,
                                                   const std::vector<std::string>& orders, std::int64_t offset,
                                                   std::int64_t limit) {
  auto rows = GetAllEncryptedQvxEmailConversationItems(f, sort_fields, orders, offset, limit);
  if (!rows || rows->empty()) return Page{};
  FolderCache cache;
  std::vector<QvxEmailConversationListItem> kept;
  std::vector<store::EmailFolder> folders;
  std::vector<std::uint32_t> totals;
  for (const auto& r : *rows) {
    const auto* folder = cache.Get(r.Email.FolderId);
    if (!folder) continue;
    kept.push_back(r);
    folders.push_back(*folder);
    totals.push_back(cache.ThreadCount(*folder, r.Email.EmailAccountId));
  }
  return FormatQvxEmailConversationPage(kept, folders, totals);
}

base::Result<Page> GetAllFormattedEncryptedQvxEmail(const Filters& f, const std::vector<std::string>& sort_fields,
                                                    const std::vector<std::string>& orders, std::int64_t offset,
                                                    std::int64_t limit) {
  if (sort_fields.empty() || orders.empty()) return Error{kInvalidField, ErrorKind::kInvalid};
  auto order_by = OrderBy({sort_fields.front()}, {orders.front()}, {{"time_sent", "email.time_sent"}});
  if (!order_by) return order_by.error();
  EnsureTables();
  // MIN(email.id): a message with copies in several folders is listed through its oldest copy.
  std::string sql = "SELECT email.*, MIN(email.id) AS first_copy";
  store::Values args;
  EncryptedMessageWhere(f, sql, args);
  sql += " GROUP BY email.message_id" + *order_by + " LIMIT ?, ?";
  args.emplace_back(offset);
  args.emplace_back(limit);
  log::Info("GetAllFormattedEncryptedQvxEmail", sql);
  auto rows = store::QueryRows<store::QvxEmail>(sql, args);
  if (!rows) {
    log::Error("GetAllFormattedEncryptedQvxEmail.Error", rows.error().message);
    return rows.error();
  }
  FolderCache cache;
  std::vector<store::QvxEmail> kept;
  std::vector<store::EmailFolder> folders;
  for (auto& e : *rows) {
    const auto* folder = cache.Get(e.FolderId);
    if (!folder) continue;
    folders.push_back(*folder);
    kept.push_back(std::move(e));
  }
  return FormatQvxEmailPage(kept, folders);
}

base::Result<std::int64_t> GetEncryptedQvxEmailTotal(const Filters& f) {
  EnsureTables();
  std::string sql = "SELECT COUNT(DISTINCT(email.message_id)) AS total";
  store::Values args;
  EncryptedMessageWhere(f, sql, args);
  if (Has(f, "IsRead")) {
    sql += " AND email.is_read = ?";
    args.push_back(f.at("IsRead"));
  }
  return store::QueryCount(sql, args);
}

base::Result<std::int64_t> GetEncryptedQvxEmailConversationTotal(const Filters& f) {
  EnsureTables();
  const store::Value account = Has(f, "EmailAccountId") ? f.at("EmailAccountId") : store::Value();
  std::string sql =
      "SELECT COUNT(DISTINCT(qvx_email_conversations.id)) AS total FROM qvx_email_conversations "
      "INNER JOIN email ON qvx_email_conversations.id = email.conversation_id "
      "INNER JOIN qvx_email_data ON qvx_email_data.message_id = email.message_id AND "
      "qvx_email_data.email_account_id = ? INNER JOIN folder ON folder.id = email.folder_id "
      "WHERE qvx_email_conversations.email_account_id = ? AND email.is_deleted = 0 AND " +
      std::string(kEncrypted) + " AND folder.folder_type NOT IN ('drafts', 'trash')";
  store::Values args{account, account};
  if (Has(f, "QvxUserId")) {
    sql += " AND email.qvx_user_id = ?";
    args.push_back(f.at("QvxUserId"));
  }
  if (Has(f, "Subject__contains")) {
    sql += " AND qvx_email_conversations.subject LIKE ? ESCAPE '\\'";
    args.emplace_back(Contains(f));
  }
  log::Info("GetEncryptedQvxEmailConversationTotal", sql);
  return store::QueryCount(sql, args);
}

PageBoundary BoundaryOf(const Page& page) {
  PageBoundary b;
  if (page.empty()) return b;
  b.last_time = page.back().value("time_sent", std::int64_t{0});
  for (const auto& item : page) {
    if (item.value("time_sent", std::int64_t{0}) == b.last_time) b.ids.push_back(item.value("id", std::int64_t{0}));
  }
  return b;
}

}  // namespace qvx::reading
