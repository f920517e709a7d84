/*
 * Builds the text of an outgoing mail from a Message. Render picks one of three layouts: readable
 * bodies with base64 attachments, or a PGP/MIME envelope with or without a password part. The
 * layouts share the helpers for address, id, subject and extra header lines, each of which returns
 * complete lines ending in CR LF. Body helpers stop before the closing delimiter, so the calling
 * method must write it with the same boundary it passed in. Text set by callers goes through
 * StripHeaderBreaks or base64 before it enters most header lines, because a stray line break there
 * would start a new field.
 */
#include "mime/message_writer.hpp"

#include <utility>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "mime/encoded_word_writer.hpp"
#include "mime/media_types.hpp"

namespace qvx::mime {
namespace {

using base::StripHeaderBreaks;

// A header line (without its CR LF) longer than the 998 octets RFC 5322 allows is folded at its
// blanks and after its commas into lines of about 78 octets; shorter lines stay as they are.
std::string FoldIfTooLong(std::string line) {
  constexpr std::size_t kMaxLine = 998;
  constexpr std::size_t kFoldAt = 76;
  if (line.size() <= kMaxLine) return line;
  std::string out;
  std::size_t line_start = 0;  // in `out`
  // This holds the latest candidate, so the text after it has no other break and the reset after a
  // fold loses nothing. A run without blanks or commas stays whole, however long.
  std::size_t last_break = std::string::npos;  // in `out`: where a fold may go
  for (char c : line) {
    if (c == ' ' && out.size() > line_start) last_break = out.size();  // fold before the blank
    out += c;
    if (c == ',') last_break = out.size();  // fold after the comma
    // The check runs after each octet, so the 77th octet of a line triggers the fold. The break
    // must lie beyond line_start, or the fold would leave an empty line that ends the header
    // block.
    if (out.size() - line_start > kFoldAt && last_break != std::string::npos && last_break > line_start) {
      // A continuation line must begin with a blank. A fold before a blank reuses it, while one
      // after a comma has to add its own. When the comma is the newest octet, this reads the
      // string's terminating NUL, which counts as no blank.
      const bool at_blank = out[last_break] == ' ';
      out.insert(last_break, at_blank ? "\r\n" : "\r\n ");
      line_start = last_break + 2;
      last_break = std::string::npos;
    }
  }
  return out;
}

// Addresses are joined without a blank after the comma, so FoldIfTooLong relies on the commas to
// split a long list.
std::string JoinAddresses(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += StripHeaderBreaks(list[i]);
  }
  return out;
}

// A quoted-string parameter value from outside text.
std::string QuotedParameter(std::string_view value) {
  std::string out = "\"";
  for (char c : StripHeaderBreaks(value)) {
    // An unescaped quote would end the parameter early: a"b is written as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string DateValue(const Message& m) {
  if (!m.HardcodedSentTime.empty()) return StripHeaderBreaks(m.HardcodedSentTime);
  return base::FormatRfc5322(base::NowUnix(), /*local=*/true);
}

std::string FromLine(const Message& m) { return "From: " + FormatMailbox(m.From.name, m.From.address) + "\r\n"; }

std::string AddressLines(const Message& m) {
  std::string out = FromLine(m);
  out += "Date: " + DateValue(m) + "\r\n";
  out += FoldIfTooLong("To: " + JoinAddresses(m.To)) + "\r\n";
  if (!m.Cc.empty()) out += FoldIfTooLong("Cc: " + JoinAddresses(m.Cc)) + "\r\n";
  // Bcc is kept in drafts so the list is not lost; in a message to be sent it would show the
  // hidden recipients to everyone.
  if (m.IsDraft && !m.Bcc.empty()) out += FoldIfTooLong("Bcc: " + JoinAddresses(m.Bcc)) + "\r\n";
  return out;
}

std::string ExtraHeaderLines(const Message& m) {
  std::string out;
  for (const auto& [name, value] : m.AdditionalHeaders) {
    out += FoldIfTooLong(StripHeaderBreaks(name) + ": " + StripHeaderBreaks(value)) + "\r\n";
  }
  return out;
}

// The angle brackets are added here, so both ids must be stored without them.
std::string IdLines(const Message& m) {
  std::string out = "Message-ID: <" + StripHeaderBreaks(m.MessageId) + ">\r\n";
  if (!m.ReplyToMessageId.empty()) out += "In-Reply-To: <" + StripHeaderBreaks(m.ReplyToMessageId) + ">\r\n";
  return out;
}

// The subject is always encoded; a long one is split into several folded words.
std::string SubjectLine(const Message& m) { return "Subject: " + EncodeWordsB(StripHeaderBreaks(m.Subject)) + "\r\n"; }

std::string DispositionLine(const Attachment& a) {
  const std::string& name = a.DisplayName.empty() ? a.Filename : a.DisplayName;
  return std::string(a.Inline ? "Content-Disposition: inline; filename=" : "Content-Disposition: attachment; filename=") +
         "\"=?UTF-8?B?" + base::Base64Encode(name) + "?=\"\r\n\r\n";
}

// Both fields carry the same id, which lets the HTML body refer to the part as cid:id. Without an
// id neither line is written.
std::string IdHeaderLines(const Attachment& a) {
  if (a.XAttachmentId.empty()) return {};
  const std::string id = StripHeaderBreaks(a.XAttachmentId);
  return "X-Attachment-Id: " + id + "\r\nContent-ID: <" + id + ">\r\n";
}

// The type comes from the extension of Filename, not of DisplayName, so a display name without an
// extension does not change it.
std::string TypeLineByExtension(const Attachment& a) {
  if (auto type = MediaTypeByExtension(FileExtension(a.Filename))) return "Content-Type: " + *type + "\r\n";
  return "Content-Type: application/octet-stream; name=" + QuotedParameter(a.DisplayName) + "\r\n";
}

bool HasOverlongLine(std::string_view text) {
  std::size_t run = 0;
  for (char c : text) {
    // CR and LF both reset the count and are not part of it: a line of 998 octets passes, one of
    // 999 does not.
    if (c == '\n' || c == '\r') {
      run = 0;
    } else if (++run > 998) {
      return true;
    }
  }
  return false;
}

std::string AlternativeParts(const Message& m, const std::string& boundary) {
  std::string out = "--" + boundary + "\r\n";
  // The text alternative holds quoted-printable text: say so, or readers show "=3D".
  out += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  // TextBody is written unchanged under the quoted-printable label, so it must already be encoded
  // when it is set. Body, by contrast, is set plain and encoded below when needed.
  out += m.TextBody;
  out += "\r\n--" + boundary + "\r\n";
  out += "Content-Type: " + StripHeaderBreaks(m.BodyContentType) + "; charset=utf-8\r\n";
  if (HasOverlongLine(m.Body)) {
    // SMTP allows 998 octets a line (RFC 5321 4.5.3.1.6): such a body goes quoted-printable.
    out += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += base::QuotedPrintableEncode(m.Body);
  } else {
    out += "\r\n";
    out += m.Body;
  }
  return out;
}

// The header and the first two parts shared by both PGP/MIME renderings.
std::string PgpMimeHead(Message& m, const std::string& boundary) {
  std::string out = AddressLines(m);
  out += IdLines(m);
  out += SubjectLine(m);
  out += ExtraHeaderLines(m);
  out += "MIME-Version: 1.0\r\n";
  // The boundary stands here without quotes, so it may hold only characters allowed in a MIME
  // token.
  out += "Content-Type: multipart/encrypted;\r\n protocol=\"application/pgp-encrypted\";\r\n boundary=" + boundary +
         "\r\n\r\n";
  out += "This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\r\n";
  out += "--" + boundary + "\r\n";
  out += "Content-Type: application/pgp-encrypted\r\nContent-Description: PGP/MIME version identification\r\n\r\n";
  out += "Version: 1\r\n";
  out += "\r\n--" + boundary + "\r\n";
  out += "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n";
  out += "Content-Description: OpenPGP encrypted message\r\n";
  out += "Content-Disposition: attachment; filename=\"encrypted.asc\"\r\n\r\n";
  if (m.EncryptedParts.find('\n') != std::string::npos) {
    std::string normalized = NormalizeLineEnds(m.EncryptedParts);
    // Normalizing only inserts CRs, so an equal size means nothing changed. Otherwise the
    // message's own copy is replaced, which is why the PGP renderings are not const.
    if (normalized.size() != m.EncryptedParts.size()) m.EncryptedParts = std::move(normalized);
  }
  out += m.EncryptedParts;
  return out;
}

}  // namespace

std::string Base64Lines(std::string_view data) {
  const std::string encoded = base::Base64Encode(data);
  std::string out = base::WrapLines(encoded, 76);
  // Ends a last line that is exactly full: 57 bytes encode to 76 characters and get the extra CR
  // LF, 58 bytes encode to 80 and do not. Empty data is excluded because 0 % 76 is also 0.
  if (!encoded.empty() && encoded.size() % 76 == 0) out += "\r\n";
  return out;
}

std::string NormalizeLineEnds(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a bare LF gains a CR, so a second pass changes nothing: "a\nb\r\n" becomes
    // "a\r\nb\r\n". A lone CR stays.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

Message NewMixedMessage(std::string subject, std::string body, std::string text_body) {
  Message m;
  m.Subject = std::move(subject);
  m.Body = std::move(body);
  m.TextBody = std::move(text_body);
  m.BodyContentType = "text/html";
  m.IsMixed = true;
  return m;
}

base::Status Message::Attach(const std::string& file_path, const std::string& display_name,
                             const std::string& attachment_id, bool inline_part) {
  auto data = base::ReadFile(file_path);
  // A failed read returns before Attachments is touched, so the message stays as it was.
  if (!data) return data.error();
  Attachment a;
  const auto slash = file_path.rfind('/');
  a.Filename = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  a.DisplayName = display_name;
  a.Data = std::move(*data);
  a.Inline = inline_part;
  // The exact display name decides this, and Bytes then labels the part as a PGP signature instead
  // of looking up its extension.
  a.IsSignedAttachment = display_name == "signature.asc";
  a.XAttachmentId = attachment_id;
  Attachments.push_back(std::move(a));
  return {};
}

std::string Message::Bytes() const {
  std::string out = AddressLines(*this);
  out += ExtraHeaderLines(*this);
  out += IdLines(*this);
  out += SubjectLine(*this);
  if (!ReplyTo.empty()) out += "Reply-To: " + StripHeaderBreaks(ReplyTo) + "\r\n";
  out += "MIME-Version: 1.0\r\n";

  if (Attachments.empty()) {
    const std::string b = base::CreateBoundary();
    out += "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n";
    out += AlternativeParts(*this, b);
    out += "\r\n--" + b + "--\r\n";
    return out;
  }

  const std::string b1 = base::CreateBoundary();
  const std::string b2 = base::CreateBoundary();
  out += "Content-Type: multipart/related; boundary=\"" + b1 + "\"\r\n\r\n";
  out += "--" + b1 + "\r\n";
  out += "Content-Type: multipart/alternative; boundary=\"" + b2 + "\"\r\n\r\n";
  out += AlternativeParts(*this, b2);
  // No line end follows, since each attachment starts with two: the first ends this line, the
  // second belongs to the next delimiter.
  out += "\r\n--" + b2 + "--";
  for (const Attachment& a : Attachments) {
    out += "\r\n\r\n--" + b1 + "\r\n";
    if (a.IsSignedAttachment) {
      out += "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n";
    } else {
      out += TypeLineByExtension(a);
    }
    out += "Content-Transfer-Encoding: base64\r\n";
    out += IdHeaderLines(a);
    // Must stay the last header line of the part, as it also writes the blank line after which the
    // data begins.
    out += DispositionLine(a);
    out += Base64Lines(a.Data);
  }
  out += "\r\n--" + b1 + "--\r\n";
  return out;
}

// Body, TextBody and Attachments are not written here; what they hold must already be inside
// EncryptedParts.
std::string Message::EncryptedBytes() {
  const std::string b = base::CreateBoundary();
  std::string out = PgpMimeHead(*this, b);
  out += "\r\n\r\n--" + b + "--\r\n";
  return out;
}

std::string Message::SymmetricEncryptedBytes() {
  const std::string b = base::CreateBoundary();
  std::string out = PgpMimeHead(*this, b);
  if (PasswordAttachment) {
    const Attachment& a = *PasswordAttachment;
    out += "\r\n--" + b + "\r\n";
    out += TypeLineByExtension(a);
    out += IdHeaderLines(a);
    out += DispositionLine(a);
    // Data goes out as it is, without the base64 step Bytes applies, so it must already be text
    // fit for mail.
    out += a.Data;
  }
  out += "\r\n\r\n--" + b + "--\r\n";
  return out;
}

// IsEncrypted wins when both flags are set, and PasswordAttachment is then left out.
std::string Message::Render() {
  if (IsEncrypted) return EncryptedBytes();
  if (IsSymmetricEncrypted) return SymmetricEncryptedBytes();
  return Bytes();
}

}  // namespace qvx::mime
