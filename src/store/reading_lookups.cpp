/*
 * Runs the multi-row and joined SELECTs behind message views and lists; nothing here writes. Each
 * function builds its argument list in the order of the question marks in its SQL, with one
 * placeholder per element for lists of ids or addresses. Queries on a single table return typed
 * records, while the two that join tables return raw rows whose column order callers may depend
 * on.
 */
#include "store/reading_lookups.hpp"

#include "store/db.hpp"
#include "store/mapper.hpp"

namespace qvx::store {

Result<std::vector<QvxEmail>> GetUserThreadCopies(std::int64_t user_id, std::int64_t thread_id,
                                                  std::optional<std::int64_t> folder_id) {
  std::string sql = "SELECT * FROM email WHERE qvx_user_id = ? AND is_deleted = 0 AND conversation_id = ?";
  Values args{Value(user_id), Value(thread_id)};
  // The condition and its argument are added together, so placeholders and values stay in step. A
  // given folder 0 still filters; only nullopt spans all folders.
  if (folder_id) {
    sql += " AND folder_id = ?";
    args.emplace_back(*folder_id);
  }
  return QueryRows<QvxEmail>(sql, args);
}

// Copies marked deleted are returned too, unlike in GetUserThreadCopies. The UID is bound as
// decimal text, 42 as "42", and comes second in the arguments although it is the last parameter.
Result<std::vector<QvxEmail>> GetUserCopiesByUid(std::int64_t account_id, std::int64_t folder_id,
                                                 std::int64_t user_id, std::uint32_t uid) {
  return QueryRows<QvxEmail>(
      "SELECT * FROM email WHERE email_account_id = ? AND unique_identifier = ? AND folder_id = ? AND qvx_user_id = ?",
      {account_id, std::to_string(uid), folder_id, user_id});
}

// Gives one row per friendship and matching mail account, so a contact who owns two of the
// addresses appears twice, told apart by sender_address. The friendship's own id is used for
// sorting but not selected, which leaves the user's id as the result's only column named id.
Result<QueryResult> GetSenderFriendshipRows(std::int64_t user_id, const std::vector<std::string>& addresses) {
  Values args{user_id};
  for (const auto& a : addresses) args.emplace_back(a);
  const std::string sql =
      "SELECT qvx_user.*, friendship.user_id, friendship.friend_user_id, friendship.server_friend_user_id, "
      "friendship.invited_at, friendship.friendship_expires_at, friendship.accepted_at, friendship.ended_at, "
      "friendship.trust_level, friendship.blocked_at, friendship.requested_at, friendship.friendship_status, "
      "friendship.num_mutual_contacts, email_account.email_account_email AS sender_address "
      "FROM qvx_user INNER JOIN friendship ON qvx_user.id = friendship.friend_user_id "
      "INNER JOIN email_account ON email_account.email_account_qvx_user_id = qvx_user.qvx_id "
      "WHERE friendship.user_id = ? AND email_account.email_account_email IN (" +
      Placeholders(addresses.size()) + ") ORDER BY qvx_user.id, friendship.id";
  return Query(sql, args);
}

// A message without a content record in this account yields no row, because that join is an inner
// one; a message whose folder row is missing stays, with a null folder_type. If message M of
// thread 7 has copies 12 and 30, one row results, with first_copy 12 and the marks of copy 12.
// Sorting is by time over the whole result, so rows of different threads may be interleaved.
Result<QueryResult> GetThreadMessageMarkRows(std::int64_t account_id, const std::vector<std::int64_t>& thread_ids) {
  // The account is bound twice, first for the content join and then for the copies, ahead of the
  // thread ids.
  Values args{account_id, account_id};
  for (auto id : thread_ids) args.emplace_back(id);
  // MIN(email.id) makes the engine take the other columns of each Message-ID's group from
  // its oldest copy, so a message with copies in several folders gives a stable answer. The
  // CROSS JOIN keeps the copies of the threads as the outer loop: left to itself the planner
  // walks every content record of the account by its account-led indexes.
  const std::string sql =
      "SELECT email.conversation_id, email.unique_identifier, email.is_read, email.is_flagged, email.is_draft, "
      "folder.folder_type, qvx_email_data.has_attachments, qvx_email_data.encrypted_data_file_name, "
      "qvx_email_data.is_verified, qvx_email_data.is_signed, MIN(email.id) AS first_copy "
      "FROM email CROSS JOIN qvx_email_data ON qvx_email_data.message_id = email.message_id "
      "AND qvx_email_data.email_account_id = ? "
      "LEFT JOIN folder ON folder.id = email.folder_id "
      "WHERE +email.email_account_id = ? AND email.conversation_id IN (" +  // by the conversation index
      Placeholders(thread_ids.size()) +
      ") GROUP BY email.conversation_id, email.message_id ORDER BY email.time_sent DESC";
  return Query(sql, args);
}

// Messages without a record are simply absent and the order is by record id, so match results by
// message_id, not by position in the input.
Result<std::vector<QvxEmailData>> GetEmailDataByMessageIds(std::int64_t account_id,
                                                           const std::vector<std::string>& message_ids) {
  Values args{account_id};
  for (const auto& id : message_ids) args.emplace_back(id);
  return QueryRows<QvxEmailData>("SELECT * FROM qvx_email_data WHERE email_account_id = ? AND message_id IN (" +
                                     Placeholders(message_ids.size()) + ") ORDER BY id",
                                 args);
}

// A message with several attachments gives several rows, and one without gives none; group them by
// message_id.
Result<std::vector<EmailAttachment>> GetAttachmentsByMessageIds(const std::vector<std::string>& message_ids) {
  Values args;
  for (const auto& id : message_ids) args.emplace_back(id);
  return QueryRows<EmailAttachment>(
      "SELECT * FROM email_attachment WHERE message_id IN (" + Placeholders(message_ids.size()) + ") ORDER BY id",
      args);
}

Result<bool> HasWaitingSendOfDraft(const std::string& draft_identifier, const std::string& status) {
  auto rows = QueryRows<QvxEmailMeta>(
      "SELECT * FROM email_meta WHERE draft_email_identifier = ? AND status = ? AND is_draft = 0",
      {Value(draft_identifier), Value(status)});
  // A failed read is passed on as an error, so false means that no such send was found.
  if (!rows) return rows.error();
  return !rows->empty();
}

}  // namespace qvx::store
