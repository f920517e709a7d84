// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2 (the moved
// std::variant inside Value); the code is sound.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/qvx_user.hpp"

#include "base/log.hpp"

namespace qvx::store {

// Built on the first call and shared afterwards. The raw SQL below uses the column names of these
// fields, such as qvx_id for QvxId, so a renamed field needs those statements changed as well.
const Table<QvxUser>& QvxUser::Schema() {
  static const Table<QvxUser> table("qvx_user", {
                                                    QVX_FIELD(QvxUser, Id).Auto(),
                                                    QVX_FIELD(QvxUser, QvxId),
                                                    QVX_FIELD(QvxUser, FirstName).Size(128),
                                                    QVX_FIELD(QvxUser, LastName).Size(128),
                                                    QVX_FIELD(QvxUser, PrimaryEmailAddress).Size(128),
                                                    QVX_FIELD(QvxUser, AvatarFileName).Size(128),
                                                    QVX_FIELD(QvxUser, AvatarUrl).Size(128),
                                                    QVX_FIELD(QvxUser, MediumAvatarUrl).Size(128),
                                                    QVX_FIELD(QvxUser, IsQvxUser),
                                                    QVX_FIELD(QvxUser, PrimaryEmailId),
                                                    QVX_FIELD(QvxUser, ActivePublicKeyId),
                                                    QVX_FIELD(QvxUser, ActivePrivateKeyId),
                                                    QVX_FIELD(QvxUser, FullyTrustedBy),
                                                    QVX_FIELD(QvxUser, PartiallyTrusts),
                                                    QVX_FIELD(QvxUser, FullyTrusts),
                                                    QVX_FIELD(QvxUser, QvxUserStatus).Size(128),
                                                    QVX_FIELD(QvxUser, Otp),
                                                });
  return table;
}

base::Result<std::int64_t> AddQvxUser(QvxUser& record) { return Add(record); }
base::Result<QvxUser> GetQvxUserById(std::int64_t id) { return GetById<QvxUser>(id); }
// Takes the service's id, not the local row id that GetQvxUserById expects. Both are plain
// integers, so the compiler does not catch a mix-up.
base::Result<QvxUser> GetQvxUserByQvxId(std::int64_t qvx_id) {
  std::vector<std::pair<std::string, Value>> fields;
  fields.emplace_back("QvxId", Value(qvx_id));
  return GetBy<QvxUser>(fields);
}
base::Status UpdateQvxUserById(const QvxUser& record) { return UpdateById(record); }
base::Status DeleteQvxUser(std::int64_t id) { return DeleteById<QvxUser>(id); }

// Finds the owner through the mail account table, then accepts that user only if it is the asking
// user or a friend of theirs. Friendships are followed one way, from user_id to friend_user_id, so
// a row stored only in the other direction does not count.
base::Result<std::optional<QvxUser>> LookupQvxUserByEmail(const QvxUser& asking, const std::string& address) {
  const auto first = address.find_first_not_of(" \t\r\n");
  const auto last = address.find_last_not_of(" \t\r\n");
  // An address of blanks alone gives npos for both positions, so it is turned into an empty string
  // before any length is computed. Otherwise " bob\n" has first 1 and last 3, and substr takes 3
  // characters.
  const std::string trimmed = first == std::string::npos ? std::string() : address.substr(first, last - first + 1);
  QvxUser found;
  // Two kinds of id meet here: mail accounts point to the service id (qvx_id), friendships to the
  // local row id. That is why asking.Id is bound twice and asking.QvxId is not used. Without an
  // ORDER BY, LIMIT 1 does not fix which user is returned if several match.
  auto read = QueryRow<QvxUser>(
      "SELECT qvx_user.* FROM qvx_user INNER JOIN email_account "
      "ON email_account.email_account_qvx_user_id = qvx_user.qvx_id "
      "WHERE email_account.email_account_email = ? AND (qvx_user.id = ? OR qvx_user.id IN "
      "(SELECT friend_user_id FROM friendship WHERE user_id = ?)) LIMIT 1",
      {trimmed, asking.Id, asking.Id}, found);
  if (!read) return read.error();
  // No matching row is a normal answer, kept apart from a failed query, which has already returned
  // its error above.
  if (!*read || found.Id <= 0) return std::optional<QvxUser>();
  return std::optional<QvxUser>(found);
}

// Needs both ids because friendships are stored by local row id, on either side of the link, while
// the other tables are cleared by service id. The function opens no transaction of its own and
// does not delete the qvx_user row itself.
void AfterDeleteQvxUser(std::int64_t local_id, std::int64_t qvx_id) {
  base::log::Info("AfterDeleteQvxUser.Exec", local_id, qvx_id);
  // In this order: the sub-selects of the server settings and participants still find the
  // accounts and messages they name.
  const std::pair<const char*, Values> statements[] = {
      {"DELETE FROM account_settings WHERE qvx_account_id = ?", {qvx_id}},
      {"DELETE FROM social_media WHERE qvx_user_id = ?", {qvx_id}},
      {"DELETE FROM pgp_key WHERE pgp_key_qvx_user_id = ?", {qvx_id}},
      {"DELETE FROM friendship WHERE user_id = ? OR friend_user_id = ?", {local_id, local_id}},
      {"DELETE FROM email_settings WHERE email_account_id IN "
       "(SELECT id FROM email_account WHERE email_account_qvx_user_id = ?)",
       {qvx_id}},
      {"DELETE FROM email_attachment WHERE qvx_user_id = ?", {qvx_id}},
      {"DELETE FROM recipient_email WHERE message_id IN (SELECT message_id FROM email WHERE qvx_user_id = ?)",
       {qvx_id}},
      {"DELETE FROM email WHERE qvx_user_id = ?", {qvx_id}},
      {"DELETE FROM folder WHERE qvx_user_id = ?", {qvx_id}},
      {"DELETE FROM email_account WHERE email_account_qvx_user_id = ?", {qvx_id}},
      {"DELETE FROM notifications WHERE resource_type = 'QvxUser' AND resource_id = ?", {qvx_id}},
  };
  // Array order is execution order. A new statement that finds its rows through email or
  // email_account belongs before the one that empties that table.
  for (const auto& [sql, args] : statements) {
    if (auto n = Exec(sql, args); !n) base::log::Error(n.error());
  }
}

}  // namespace qvx::store
