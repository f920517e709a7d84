#pragma once
// The outgoing message and its wire renderings: plain or signed mail (multipart/alternative,
// multipart/related with attachments), PGP/MIME (RFC 3156) and PGP/MIME with a password
// attachment. The same bytes go out by SMTP and into an IMAP APPEND.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mime/mail_address.hpp"

namespace qvx::mime {

struct Attachment {
  std::string Filename;     // last element of the file's path
  std::string DisplayName;  // the name the recipient sees; may be empty
  std::string Data;         // the whole file
  bool Inline = false;
  bool IsSignedAttachment = false;  // the detached signature "signature.asc"
  std::string XAttachmentId;        // X-Attachment-Id and Content-ID; may be empty
};

struct Message {
  MailAddress From;
  std::vector<std::string> To;
  std::vector<std::string> Cc;
  std::vector<std::string> Bcc;  // written only into a draft copy
  std::string ReplyTo;
  std::string Subject;
  std::string Body;      // rich body (HTML)
  std::string TextBody;  // plain-text alternative, already quoted-printable
  std::string BodyContentType;
  // In the order attached; two files of the same name are both kept.
  std::vector<Attachment> Attachments;
  bool IsMixed = false;
  bool IsEncrypted = false;
  bool IsSymmetricEncrypted = false;
  bool IsDraft = false;
  std::string EncryptedParts;  // armored OpenPGP message of the encrypted renderings
  std::optional<Attachment> PasswordAttachment;
  std::map<std::string, std::string> AdditionalHeaders;
  std::string HardcodedSentTime;  // Date header value when not empty
  std::string MessageId;          // without angle brackets
  std::string ReplyToMessageId;   // In-Reply-To without angle brackets; empty when not a reply

  // Reads the whole file and adds it; a read error leaves the message as it was.
  base::Status Attach(const std::string& file_path, const std::string& display_name,
                      const std::string& attachment_id, bool inline_part);

  std::string Bytes() const;
  // These two store the line-end-normalised armored text back into EncryptedParts.
  std::string EncryptedBytes();
  std::string SymmetricEncryptedBytes();
  // The rendering the message's flags select: IsEncrypted, else IsSymmetricEncrypted, else
  // the plain one.
  std::string Render();
};

Message NewMixedMessage(std::string subject, std::string body, std::string text_body);

// Standard Base64 with CR LF after every 76th character (also after the last one).
std::string Base64Lines(std::string_view data);

// LF without a CR before it becomes CR LF; CR LF and a lone CR stay.
std::string NormalizeLineEnds(std::string_view text);

}  // namespace qvx::mime
