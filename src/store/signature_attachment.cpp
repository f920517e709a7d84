/*
 * Declares the table's columns, JSON keys and index once, and hands storing, reading and deleting
 * to the generic mapper functions.
 */
#include "store/signature_attachment.hpp"

namespace qvx::store {

// The function-local static is built on the first call, even if threads race for it, and the
// reference stays valid until the program ends.
const Table<SignatureAttachment>& SignatureAttachment::Schema() {
  using S = SignatureAttachment;
  // Handed to the interface under its field names.
  static const Table<S> table("signature_attachment", {
      QVX_FIELD(S, Id).Auto().Json("Id"),
      QVX_FIELD(S, EmailAccountId).Json("EmailAccountId"),
      QVX_FIELD(S, FileName).Size(128).Json("FileName"),
      QVX_FIELD(S, AttachmentPath).Size(128).Json("AttachmentPath"),
      QVX_FIELD(S, QvxUserId).Json("QvxUserId"),
      QVX_FIELD(S, XAttachmentId).Size(128).Json("XAttachmentId"),
      QVX_FIELD(S, Inline).Json("Inline"),
  }, {Index({"email_account_id"})}, WindowRule::kNoWindowAtMinus1);
  return table;
}

Result<std::int64_t> AddSignatureAttachment(SignatureAttachment& a) { return Add(a); }
Result<SignatureAttachment> GetSignatureAttachmentById(std::int64_t id) { return GetById<SignatureAttachment>(id); }
// Under this table's window rule a limit of -1 yields the first 1000 rows and ignores the offset.
Result<std::vector<SignatureAttachment>> GetAllSignatureAttachment(const ListQuery& q) {
  return List<SignatureAttachment>(q);
}
Status DeleteSignatureAttachment(std::int64_t id) { return DeleteById<SignatureAttachment>(id); }

}  // namespace qvx::store
