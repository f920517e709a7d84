#include "store/email_attachment.hpp"

namespace qvx::store {

const Table<EmailAttachment>& EmailAttachment::Schema() {
  using A = EmailAttachment;
  static const Table<A> table("email_attachment", {
      QVX_FIELD(A, Id).Auto(),
      QVX_FIELD(A, EmailId),
      QVX_FIELD(A, FileName).Size(128),
      QVX_FIELD(A, MessageId).Size(128),
      QVX_FIELD(A, AttachmentPath).Size(128),
      QVX_FIELD(A, QvxUserId),
      QVX_FIELD(A, XAttachmentId).Size(128),
      QVX_FIELD(A, Inline),
      // Rows stored before the column existed take the account of the copy or content record
      // their email_id names (with the same Message-ID), else of the only account holding
      // the Message-ID; compose uploads stay 0.
      QVX_FIELD(A, EmailAccountId).FillOnAdd(
          "SELECT COALESCE("
          "(SELECT e.email_account_id FROM email e WHERE e.id = email_attachment.email_id "
          "AND e.message_id = email_attachment.message_id), "
          "(SELECT d.email_account_id FROM qvx_email_data d WHERE d.id = email_attachment.email_id "
          "AND d.message_id = email_attachment.message_id), "
          "(SELECT CASE WHEN COUNT(DISTINCT e.email_account_id) = 1 THEN MIN(e.email_account_id) END "
          "FROM email e WHERE e.message_id = email_attachment.message_id AND email_attachment.message_id != ''), "
          "0)"),
  }, {Index({"message_id", "email_account_id"}), Index({"email_id"})}, WindowRule::kNoWindowAtMinus1,
     {"idx_email_attachment_message_id"});
  return table;
}

Result<std::int64_t> AddEmailAttachment(EmailAttachment& a) { return Add(a); }
Result<EmailAttachment> GetEmailAttachmentById(std::int64_t id) { return GetById<EmailAttachment>(id); }
Result<std::vector<EmailAttachment>> GetAllEmailAttachment(const ListQuery& q) { return List<EmailAttachment>(q); }
Status DeleteEmailAttachment(std::int64_t id) { return DeleteById<EmailAttachment>(id); }

}  // namespace qvx::store
