#pragma once
// Attachment rows (email_attachment), keyed by Message-ID so every copy shares them.
#include <cstdint>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct EmailAttachment {
  std::int64_t Id = 0;
  std::int64_t EmailId = 0;
  std::string FileName;
  std::string MessageId;
  std::string AttachmentPath;
  std::int64_t QvxUserId = 0;
  std::string XAttachmentId;
  std::int64_t Inline = 0;

  static const Table<EmailAttachment>& Schema();
  bool IsInline() const { return Inline == 1; }
};

Result<std::int64_t> AddEmailAttachment(EmailAttachment& a);
Result<EmailAttachment> GetEmailAttachmentById(std::int64_t id);
Result<std::vector<EmailAttachment>> GetAllEmailAttachment(const ListQuery& q);
// Removes the row only; the file stays.
Status DeleteEmailAttachment(std::int64_t id);

}  // namespace qvx::store
