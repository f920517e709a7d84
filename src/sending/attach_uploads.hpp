#pragma once
// The compose uploads and signature images a send names, attached to its outgoing message:
// one rule for every send, plain, PGP/MIME or through the service.
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "mime/message_writer.hpp"
#include "store/email_attachment.hpp"
#include "store/signature_attachment.hpp"

namespace qvx::sending {

// The user's upload or signature image of an id; an id without a row, or with another user's
// row, is absent.
std::optional<store::EmailAttachment> OwnUpload(std::int64_t id, std::int64_t user_id);
std::optional<store::SignatureAttachment> OwnSignatureImage(std::int64_t id, std::int64_t user_id);

// Where the sends part ways: how the signature images are attached and how a failure is told.
struct SignatureImageRule {
  // true: each image keeps its own id and inline flag (a relayed reply); false: it is attached
  // inline under a fresh attachment id made for this message.
  bool own_ids = false;
  // The failure's text is this, the file name and " not found!. Please try again.".
  std::string failure_text = "Signature Attachment ";
  // Logged at error level with the error when an image cannot be attached.
  std::string failure_log = "Sendmail attachment error";
  // Logs the id list ("has signature attachments") and each id without a row ("signature
  // attachment not found"): a password-protected reply.
  bool log_lookups = false;
};

// Attaches the user's listed uploads (under their own ids and inline flags), then the listed
// signature images as `rule` says, and turns each one's download links in `m.Body` into "cid:"
// links. Ids are comma-separated decimals; an id without a row of the user is skipped and its
// link stays. A file that cannot be read fails with the kind "mail".
base::Status AttachUploads(mime::Message& m, const std::string& attachments, const std::string& signature_images,
                           std::int64_t user_id, const SignatureImageRule& rule = {});

}  // namespace qvx::sending
