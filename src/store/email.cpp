#include "store/email.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "store/sql_functions.hpp"

namespace qvx::store {

const Table<QvxEmail>& QvxEmail::Schema() {
  using E = QvxEmail;
  static const Table<E> table("email", {
      QVX_FIELD(E, Id).Auto(),
      QVX_FIELD(E, ConversationID).Column("conversation_id"),
      QVX_FIELD(E, Identifier).Size(128),
      QVX_FIELD(E, UniqueIdentifier).Size(128),
      QVX_FIELD(E, FromEmailAddress).Size(128),
      QVX_FIELD(E, FromPersonalString).Size(128),
      QVX_FIELD(E, FolderId),
      QVX_FIELD(E, EmailAccountId),
      QVX_FIELD(E, TimeSent),
      QVX_FIELD(E, ExpiresAt),
      QVX_FIELD(E, IsRead),
      QVX_FIELD(E, IsFlagged),
      QVX_FIELD(E, IsDeleted),
      QVX_FIELD(E, IsDraft),
      QVX_FIELD(E, IsDownloaded),
      QVX_FIELD(E, Subject).Size(128),
      QVX_FIELD(E, QvxUserId),
      QVX_FIELD(E, MessageId).Size(128),
      QVX_FIELD(E, QvxMessageId).Size(128),
      QVX_FIELD(E, ImapSynchId),
      QVX_FIELD(E, NonQvxStatus).Size(128),
      QVX_FIELD(E, SynchedWithApi),
      QVX_FIELD(E, IsLocal),
      QVX_FIELD(E, InReplyToMessageId).Size(128),
      // The subject case-folded, for threading's subject look-up. Filled here rather than
      // by an index over a function of our own, so that the database stays whole for tools
      // that do not have that function.
      DerivedText<E>("SubjectFolded", [](const E& e) { return FoldCase(e.Subject); })
          .Size(128)
          .FillOnAdd("qvx_fold(subject)"),
  }, {
      Index({"email_account_id", "message_id"}),
      Index({"folder_id", "qvx_user_id", "time_sent"}),
      Index({"conversation_id"}),
      Index({"identifier"}),
      Index({"message_id"}),
      // Threading looks subjects up case-folded; without this every arriving message scans
      // the account's copies.
      Index({"email_account_id", "subject_folded"}),
      // Every folder page counts the account's unread copies, each message once and outside
      // some folders: from this index alone.
      Index({"email_account_id", "is_read", "is_deleted", "folder_id", "message_id"}),
      // A folder page counts the folder's undeleted copies from the index alone and reads its
      // rows newest first.
      Index({"folder_id", "qvx_user_id", "is_deleted", "time_sent"}),
      // Message synchronisation matches every fetched message to its copy by folder and UID.
      Index({"folder_id", "unique_identifier"}),
  }, WindowRule::kNoWindowAtMinus1, {
      // Indexed the folded subject through qvx_fold, which only this program defines.
      "idx_email_email_account_id_qvx_fold_subject",
      // Superseded by the unread-count index that also holds the folder and Message-ID.
      "idx_email_email_account_id_is_read_is_deleted",
  });
  return table;
}

Result<std::int64_t> AddQvxEmail(QvxEmail& e) { return Add(e); }
Result<QvxEmail> GetQvxEmailById(std::int64_t id) { return GetById<QvxEmail>(id); }
Status UpdateQvxEmailById(const QvxEmail& e) { return UpdateById(e); }

Result<QvxEmail> GetQvxEmailByIdentifier(const std::string& identifier) {
  return GetBy<QvxEmail>({{"Identifier", identifier}});
}
Result<QvxEmail> GetQvxEmailByQvxMessageId(const std::string& qvx_message_id) {
  return GetBy<QvxEmail>({{"QvxMessageId", qvx_message_id}});
}
Result<QvxEmail> GetQvxEmailByUquieuId(std::int64_t account_id, const std::string& uid, std::int64_t folder_id) {
  return GetBy<QvxEmail>({{"EmailAccountId", account_id}, {"UniqueIdentifier", uid}, {"FolderId", folder_id}});
}
Result<QvxEmail> GetQvxEmailByMessageId(std::int64_t account_id, const std::string& message_id) {
  return GetBy<QvxEmail>({{"EmailAccountId", account_id}, {"MessageId", message_id}});
}

namespace {

Result<std::optional<QvxEmail>> FirstOf(Result<std::vector<QvxEmail>> rows) {
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<QvxEmail>();
  return std::optional<QvxEmail>(std::move(rows->front()));
}

}  // namespace

namespace {

// The first copy of the account whose Message-ID is one of `message_ids`, read as `columns`.
Result<std::optional<QvxEmail>> FirstByMessageIds(std::string_view columns, std::int64_t account_id,
                                                  const std::vector<std::string>& message_ids) {
  if (message_ids.empty()) return std::optional<QvxEmail>();
  Values args{account_id};
  for (const auto& id : message_ids) args.emplace_back(id);
  return FirstOf(QueryRows<QvxEmail>("SELECT " + std::string(columns) +
                                         " FROM email WHERE email_account_id = ? AND message_id IN (" +
                                         Placeholders(message_ids.size()) + ") LIMIT 1",
                                     args));
}

// The first copy of the account whose content's References text begins with "<" + id + ">",
// read as `columns`. A reply written here stores its parent's References, a blank and the
// parent's id, so a parent without References is named after a leading blank. Two ranges of
// the References index each, so the cost does not grow with the copies stored.
Result<std::optional<QvxEmail>> FirstReferencingFirst(std::string_view columns, std::int64_t account_id,
                                                      const std::string& id) {
  const std::string select = "SELECT " + std::string(columns) +
                             " FROM qvx_email_data d JOIN email ON email.message_id = d.message_id AND "
                             "email.email_account_id = ? WHERE d.email_account_id = ? AND d.\"references\" >= ? "
                             "AND d.\"references\" < ? LIMIT 1";
  for (const char* lead : {"<", " <"}) {
    // Every text that begins with "<id>" sorts from "<id>" up to, not including, "<id?"
    // ("?" follows ">").
    const std::string low = lead + id + ">";
    const std::string high = lead + id + "?";
    auto found = FirstOf(QueryRows<QvxEmail>(select, {account_id, account_id, low, high}));
    if (!found || *found) return found;
  }
  return std::optional<QvxEmail>();
}

// The thread look-up by References and Message-ID, read as `columns`.
Result<std::optional<QvxEmail>> FirstByMessageIdsOrReferences(std::string_view columns, std::int64_t account_id,
                                                              const std::vector<std::string>& references,
                                                              const std::string& own_message_id) {
  if (!references.empty()) {
    auto found = FirstByMessageIds(columns, account_id, references);
    if (!found || *found) return found;
  }
  std::vector<std::string> list = references;
  list.push_back(own_message_id);
  const std::string select = "SELECT " + std::string(columns) +
                             " FROM email JOIN qvx_email_data d ON d.message_id = email.message_id AND "
                             "d.email_account_id = ? WHERE email.email_account_id = ? AND ";
  // The own Message-ID first: an index lookup.
  auto own = FirstOf(
      QueryRows<QvxEmail>(select + "email.message_id = ? LIMIT 1", {account_id, account_id, own_message_id}));
  if (!own || *own) return own;
  // Then copies whose References begin with one of the ids, also through an index: a message
  // stored after its answers (synchronisation stores newest first) finds them, since an
  // answer's References begin with the first message of its thread.
  for (const auto& id : list) {
    if (id.empty()) continue;
    auto first = FirstReferencingFirst(columns, account_id, id);
    if (!first || *first) return first;
  }
  // A message without References is done. The ids of a message with References may also
  // stand later in a stored References text, which a LIKE with a leading wildcard can only
  // scan for: every id has its pattern, the first included.
  if (references.empty()) return std::optional<QvxEmail>();
  std::string sql = select + "(";
  Values args{account_id, account_id};
  for (const auto& id : list) {
    if (id.empty()) continue;
    if (args.size() > 2) sql += " OR ";
    sql += "d.\"references\" LIKE ? ESCAPE '\\'";
    args.emplace_back("%<" + base::EscapeLike(id) + ">%");
  }
  if (args.size() == 2) return std::optional<QvxEmail>();
  sql += ") LIMIT 1";
  return FirstOf(QueryRows<QvxEmail>(sql, args));
}

}  // namespace

Result<std::optional<QvxEmail>> GetQvxEmailByMessageIds(std::int64_t account_id,
                                                        const std::vector<std::string>& message_ids) {
  return FirstByMessageIds("email.*", account_id, message_ids);
}

Result<std::optional<QvxEmail>> GetQvxEmailByMessageIdsOrReferences(std::int64_t account_id,
                                                                    const std::vector<std::string>& references,
                                                                    const std::string& own_message_id) {
  return FirstByMessageIdsOrReferences("email.*", account_id, references, own_message_id);
}

Result<std::int64_t> GetConversationIdByMessageIdsOrReferences(std::int64_t account_id,
                                                               const std::vector<std::string>& references,
                                                               const std::string& own_message_id) {
  // Only the column threading needs: the whole row would be read and copied for nothing.
  auto found = FirstByMessageIdsOrReferences("email.conversation_id", account_id, references, own_message_id);
  if (!found) return found.error();
  return *found ? (*found)->ConversationID : std::int64_t{0};
}

std::uint32_t GetQvxEmailMaxUid(std::int64_t account_id, std::int64_t folder_id) {
  auto r = Query(
      "SELECT COALESCE(MAX(CAST(unique_identifier AS INTEGER)), 0) AS max_uid FROM email "
      "WHERE email_account_id = ? AND folder_id = ?",
      {account_id, folder_id});
  if (!r || r->rows.empty()) return 0;
  return static_cast<std::uint32_t>(r->rows.front()[0].AsInt());
}

Result<std::vector<QvxEmail>> GetQvxEmailSiblings(const QvxEmail& copy) {
  return QueryRows<QvxEmail>("SELECT * FROM email WHERE email_account_id = ? AND message_id = ? AND id != ?",
                             {copy.EmailAccountId, copy.MessageId, copy.Id});
}

Result<std::optional<QvxEmail>> GetLatestConversationQvxEmail(std::int64_t account_id, std::int64_t conversation_id,
                                                              std::int64_t folder_id) {
  base::log::Info("GetLatestConversationQvxEmail..");
  return FirstOf(QueryRows<QvxEmail>(
      "SELECT * FROM email WHERE email_account_id = ? AND conversation_id = ? AND folder_id = ? AND time_sent = "
      "(SELECT MAX(time_sent) FROM email WHERE email_account_id = ? AND conversation_id = ? AND folder_id = ?) "
      "LIMIT 1",
      {account_id, conversation_id, folder_id, account_id, conversation_id, folder_id}));
}

Result<std::vector<QvxEmail>> GetLatestConversationsQvxEmail(std::int64_t account_id, std::int64_t folder_id,
                                                             const std::vector<std::int64_t>& conversation_ids) {
  if (conversation_ids.empty()) return std::vector<QvxEmail>();
  Values args{account_id, folder_id};
  for (auto id : conversation_ids) args.emplace_back(id);
  return QueryRows<QvxEmail>(
      "SELECT e.* FROM email e JOIN qvx_email_conversations c ON c.id = e.conversation_id "
      // The unary pluses keep the planner on the conversation index: without statistics it
      // would walk every copy of the account, or of the folder, by an index led by either.
      "WHERE +e.email_account_id = ? AND +e.folder_id = ? AND e.conversation_id IN (" +
          Placeholders(conversation_ids.size()) +
          ") AND e.time_sent = (SELECT MAX(m.time_sent) FROM email m WHERE m.conversation_id = e.conversation_id "
          "AND m.folder_id = e.folder_id AND +m.email_account_id = e.email_account_id)",
      args);
}

Result<std::vector<QvxEmail>> GetAllQvxEmail(const ListQuery& q) {
  if (!q.where.empty()) base::log::Info("hash additionalCondition");
  return List<QvxEmail>(q);
}

Result<std::vector<FieldMap>> GetAllQvxEmailFields(const ListQuery& q) {
  if (!q.where.empty()) base::log::Info("hash additionalCondition");
  return ListFields<QvxEmail>(q);
}

Result<std::int64_t> GetAllQvxEmailTotal(const std::vector<std::pair<std::string, Value>>& filters) {
  ListQuery q;
  q.query = filters;
  q.limit = -2;  // no cap: a count covers every matching row
  Values args;
  auto sql = BuildListSql(QvxEmail::Schema().schema(), q, args);
  if (!sql) return sql.error();
  return QueryCount("SELECT count(*) AS total FROM (" + *sql + ")", args);
}

namespace {

// The column as a quoted name. A name that is not a column of `email` is logged here and
// refused by the list query that receives the condition.
std::string LikeColumn(const std::string& column) {
  if (!QvxEmail::Schema().schema().ByColumn(column)) base::log::Error("LIKE on an unknown column of email:", column);
  std::string quoted = "\"";
  for (char c : column) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + '"';
}

}  // namespace

Condition LikeContains(const std::string& column, const std::string& text) {
  return {LikeColumn(column) + " LIKE ? ESCAPE '\\'", {"%" + base::EscapeLike(text) + "%"}};
}

Condition LikePrefix(const std::string& column, const std::string& text) {
  return {LikeColumn(column) + " LIKE ? ESCAPE '\\'", {base::EscapeLike(text) + "%"}};
}

Status DeleteQvxEmail(const QvxEmail& copy) {
  return InTransaction([&]() -> Status {
    auto row = GetQvxEmailById(copy.Id);
    if (!row) return row.error();
    const QvxEmail& c = *row;
    // Attachment rows belong to the account: they go with its last copy of the Message-ID.
    // Participant rows are shared by every copy in every account: they go only with the last
    // copy anywhere.
    auto in_account = QueryCount(
        "SELECT count(*) AS total FROM email WHERE email_account_id = ? AND message_id = ? AND id != ?",
        {c.EmailAccountId, c.MessageId, c.Id});
    if (!in_account) base::log::Error(in_account.error().message);
    const bool last_in_account = in_account && *in_account == 0;
    if (auto n = last_in_account
                     ? Exec("DELETE FROM email_attachment WHERE email_account_id = ? AND (email_id = ? OR message_id = ?)",
                            {c.EmailAccountId, c.Id, c.MessageId})
                     : Exec("DELETE FROM email_attachment WHERE email_account_id = ? AND email_id = ? AND message_id != ?",
                            {c.EmailAccountId, c.Id, c.MessageId});
        !n) {
      base::log::Error(n.error().message);
    }
    auto others =
        QueryCount("SELECT count(*) AS total FROM email WHERE message_id = ? AND id != ?", {c.MessageId, c.Id});
    if (!others) base::log::Error(others.error().message);
    const bool last_anywhere = others && *others == 0;
    if (last_anywhere) {
      if (auto n = Exec("DELETE FROM recipient_email WHERE message_id = ?", {c.MessageId}); !n) {
        base::log::Error(n.error().message);
      }
    }
    if (auto n = Exec("DELETE FROM email_meta WHERE email_id = ?", {c.Id}); !n) base::log::Error(n.error().message);
    // The copy's own delete decides the outcome: a failure is not reported as a removal.
    auto n = Exec("DELETE FROM email WHERE id = ?", {c.Id});
    if (!n) return n.error();
    return {};
  });
}

Status DeleteQvxEmailWithoutCommonData(std::int64_t copy_id) {
  return InTransaction([&]() -> Status {
    auto row = GetQvxEmailById(copy_id);
    if (!row) return row.error();
    if (auto n = Exec("DELETE FROM email_meta WHERE email_id = ?", {copy_id}); !n) base::log::Error(n.error().message);
    auto n = Exec("DELETE FROM email WHERE id = ?", {copy_id});
    if (!n) return n.error();
    return {};
  });
}

}  // namespace qvx::store
