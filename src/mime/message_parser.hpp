#pragma once
// Received messages read into our own types (GMime stays inside this room): header fields,
// the plain-text and HTML bodies in UTF-8, and the inline and attached parts with their
// structural role.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "mime/mail_address.hpp"

namespace qvx::mime {

// What a part is by the MIME structure around it.
enum class PartRole {
  kOrdinary,          // an attachment or inline part
  kEncryptedPayload,  // the data part of multipart/encrypted
  kPasswordPart,      // "message2.enc" inside multipart/encrypted
  kSignature,         // application/pgp-signature
};

struct MessagePart {
  std::string file_name;  // "" when the part names none (UTF-8)
  std::string content_type;  // lower-case "type/subtype"
  std::string content_id;  // the Content-ID field as written
  std::string x_attachment_id;  // the X-Attachment-Id field as written
  std::string content;  // decoded bytes
  PartRole role = PartRole::kOrdinary;
};

struct ParsedMessage {
  std::vector<std::pair<std::string, std::string>> headers;  // name, unfolded raw value; in order
  std::string text;  // plain-text body (from the HTML when the message has only HTML)
  std::string html;  // HTML body
  std::vector<MessagePart> inlines;
  std::vector<MessagePart> attachments;
  // A multipart/signed message (RFC 3156): its first body part as sent, MIME headers
  // included, with CR LF line ends, which is what the detached signature covers; "" otherwise.
  std::string signed_part;

  // The first field of that name (any letter case), unfolded, "" when missing.
  std::string RawHeader(std::string_view name) const;
  // The same with its encoded words decoded (any charset), valid UTF-8.
  std::string Header(std::string_view name) const;
  // The field read as an RFC 5322 address list (a quoted display name may hold a comma);
  // groups give their members.
  std::vector<MailAddress> Addresses(std::string_view name) const;
};

// Parses a whole message or a header block. Fails only on input that holds no message.
base::Result<ParsedMessage> ParseMessage(std::string_view raw);

// Parses one address-list value.
std::vector<MailAddress> ParseAddressList(std::string_view value);

// A name without the pair of double quotes that encloses the whole of it, if one does; a
// quote that has no partner at the other end stays.
std::string WithoutEnclosingQuotes(std::string_view name);

}  // namespace qvx::mime
