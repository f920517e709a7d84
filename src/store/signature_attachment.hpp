#pragma once
// Signature images of an account (table signature_attachment).
#include <cstdint>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct SignatureAttachment {
  std::int64_t Id = 0;
  std::int64_t EmailAccountId = 0;
  std::string FileName;
  std::string AttachmentPath;
  std::int64_t QvxUserId = 0;
  std::string XAttachmentId;
  std::int64_t Inline = 0;

  static const Table<SignatureAttachment>& Schema();
  bool IsInline() const { return Inline == 1; }
};

Result<std::int64_t> AddSignatureAttachment(SignatureAttachment& a);
Result<SignatureAttachment> GetSignatureAttachmentById(std::int64_t id);
Result<std::vector<SignatureAttachment>> GetAllSignatureAttachment(const ListQuery& q);
// Removes the row only; the image file stays.
Status DeleteSignatureAttachment(std::int64_t id);

}  // namespace qvx::store
