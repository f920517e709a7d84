#pragma once
// Attachment rows (email_attachment). The rows of a received or sent message belong to one
// account's content for its Message-ID: every copy of the message in that account shares
// them, and no other account sees or replaces them. Compose uploads belong to no account yet.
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
  std::int64_t EmailAccountId = 0;  // local id of the owning account; 0 for a compose upload

  static const Table<EmailAttachment>& Schema();
  bool IsInline() const { return Inline == 1; }
};

Result<std::int64_t> AddEmailAttachment(EmailAttachment& a);
Result<EmailAttachment> GetEmailAttachmentById(std::int64_t id);
Result<std::vector<EmailAttachment>> GetAllEmailAttachment(const ListQuery& q);
// Removes the row only; the file stays.
Status DeleteEmailAttachment(std::int64_t id);

// Replaces the attachment rows of one account's content for a Message-ID with `rows` (each
// takes the record's ids), in one transaction: another account holding the same message keeps
// its own. The files the old rows name under `copies_dir` go once the new rows are committed.
Status ReplaceEmailAttachments(std::int64_t email_account_id, std::int64_t qvx_user_id, std::int64_t email_id,
                               const std::string& message_id, std::vector<EmailAttachment>& rows,
                               const std::string& copies_dir);

}  // namespace qvx::store
