/*
 * Reads and writes message-level state in the email, qvx_email_data and email_attachment tables
 * with bound SQL. Three flag setters share one helper that takes the column name; the other
 * functions carry their own statement. The table is ensured before each statement and that result
 * is dropped, since a missing table makes the statement itself fail. Writes are keyed by account,
 * user and Message-ID together.
 */
#include "store/group_flags.hpp"

#include "base/log.hpp"
#include "store/db.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"

namespace qvx::store {

namespace log = base::log;

namespace {

void SetGroup(const char* column, const char* label, std::int64_t account_id, std::int64_t qvx_user_id,
              const std::string& message_id, std::int64_t value) {
  (void)EnsureTable(QvxEmail::Schema().schema());
  // A column name cannot be a bound parameter, so it is joined into the text; the callers pass
  // fixed names, and the values stay bound.
  auto r = Exec(std::string("UPDATE email SET ") + column +
                    " = ? WHERE email_account_id = ? AND qvx_user_id = ? AND message_id = ?",
                {value, account_id, qvx_user_id, message_id});
  // Only a failed statement is logged; an update that matches no row passes silently.
  if (!r) {
    if (*label) {
      log::Error(label, r.error().message);
    } else {
      log::Error(r.error().message);
    }
  }
}

}  // namespace

void MarkEmailGroupReadUnread(std::int64_t account_id, std::int64_t qvx_user_id, const std::string& message_id,
                              std::int64_t value) {
  SetGroup("is_read", "", account_id, qvx_user_id, message_id, value);
}

void MarkEmailGroupFlaggedUnflagged(std::int64_t account_id, std::int64_t qvx_user_id, const std::string& message_id,
                                    std::int64_t value) {
  SetGroup("is_flagged", "MarkEmailGroupFlaggedUnflagged", account_id, qvx_user_id, message_id, value);
}

void MarkEmailGroupAsDraft(std::int64_t account_id, std::int64_t qvx_user_id, const std::string& message_id,
                           std::int64_t value) {
  SetGroup("is_draft", "MarkEmailGroupAsDraft", account_id, qvx_user_id, message_id, value);
}

void UpdateEmailGroupFlags(const QvxEmail& copy) {
  (void)EnsureTable(QvxEmail::Schema().schema());
  // One statement sets both flags, so no copy ends up with just one of them written. The record
  // must carry the wanted flags along with its account, user and Message-ID.
  auto r = Exec("UPDATE email SET is_read = ?, is_flagged = ? WHERE email_account_id = ? AND qvx_user_id = ? "
                "AND message_id = ?",
                {copy.IsRead, copy.IsFlagged, copy.EmailAccountId, copy.QvxUserId, copy.MessageId});
  if (!r) log::Error(r.error().message);
}

void MarkEmailGroupIsVerified(std::int64_t account_id, std::int64_t qvx_user_id, const std::string& message_id) {
  (void)EnsureTable(QvxEmailData::Schema().schema());
  auto r = Exec("UPDATE qvx_email_data SET is_verified = 1 WHERE email_account_id = ? AND qvx_user_id = ? "
                "AND message_id = ?",
                {account_id, qvx_user_id, message_id});
  if (!r) log::Error("MarkEmailGroupIsVerified", r.error().message);
}

std::vector<QvxEmail> GetFolderEmails(std::int64_t qvx_user_id, std::int64_t folder_id) {
  (void)EnsureTable(QvxEmail::Schema().schema());
  auto rows = QueryRows<QvxEmail>("SELECT * FROM email WHERE qvx_user_id = ? AND folder_id = ?", {qvx_user_id, folder_id});
  // The query error is dropped here, so a caller must not take an empty list as proof that the
  // folder is empty.
  return rows ? std::move(*rows) : std::vector<QvxEmail>{};
}

Status DeleteQvxEmailAttachmentsByMessageId(std::int64_t account_id, std::int64_t qvx_user_id,
                                            const std::string& message_id) {
  (void)EnsureTable(EmailAttachment::Schema().schema());
  auto r = Exec("DELETE FROM email_attachment WHERE email_account_id = ? AND qvx_user_id = ? AND message_id = ?",
                {account_id, qvx_user_id, message_id});
  // Unlike the flag updates, the failure is also returned; deleting no rows counts as success.
  if (!r) {
    log::Error(r.error().message);
    return r.error();
  }
  return {};
}

}  // namespace qvx::store
