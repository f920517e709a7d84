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
  }, {Index({"message_id"}), Index({"email_id"})}, WindowRule::kNoWindowAtMinus1);
  return table;
}

Result<std::int64_t> AddEmailAttachment(EmailAttachment& a) { return Add(a); }
Result<EmailAttachment> GetEmailAttachmentById(std::int64_t id) { return GetById<EmailAttachment>(id); }
Result<std::vector<EmailAttachment>> GetAllEmailAttachment(const ListQuery& q) { return List<EmailAttachment>(q); }
Status DeleteEmailAttachment(std::int64_t id) { return DeleteById<EmailAttachment>(id); }

}  // namespace qvx::store
