/*
 * Builds one multipart/alternative text: its own headers, the body as the first part, then a
 * base64 part for each attachment, all held together by one boundary. Names, ids and the body type
 * go through StripHeaderBreaks where they are written as plain header text, so that a value stays
 * on its own header line.
 */
#include "mime/inner_mime.hpp"

#include <iostream>

#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "mime/media_types.hpp"

namespace qvx::mime {

std::string EncryptMessage(const Message& message) {
  using base::StripHeaderBreaks;
  const std::string b = base::CreateBoundary();
  std::string out = "Version: GnuPG v1\r\n";
  out += "Content-Type: multipart/alternative;boundary=\"" + b + "\";\r\n";
  out += "charset: UTF-8\r\n";
  out += "Content-Transfer-Encoding: 7bit\r\n";
  out += "\r\n\r\n";
  out += "--" + b + "\r\n";
  out += "Content-Type: " + StripHeaderBreaks(message.BodyContentType) + "; charset=utf-8\r\n\r\n";
  out += message.Body;
  out += "\r\n";
  // Without attachments the last boundary is written here, else at the end of the loop body; the
  // "--" after the loop turns it into the closing delimiter.
  if (message.Attachments.empty()) out += "\r\n--" + b;
  for (const Attachment& a : message.Attachments) {
    const std::string name = StripHeaderBreaks(a.DisplayName);
    std::cerr << "attachment.DisplayName " << name << '\n';
    out += "\r\n\r\n--" + b + "\r\n";
    // The type comes from Filename, not from the display name.
    out += "Content-Type: " + MediaTypeByExtension(FileExtension(a.Filename)).value_or("application/octet-stream") +
           "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    if (!a.XAttachmentId.empty()) {
      const std::string id = StripHeaderBreaks(a.XAttachmentId);
      out += "X-Attachment-Id: " + id + "\r\n";
      if (a.Inline) out += "Content-ID: <" + id + ">\r\n";
    }
    out += a.Inline ? "Content-Disposition: inline; filename=" : "Content-Disposition: attachment; filename=";
    out += "\"=?UTF-8?B?" + base::Base64Encode(a.DisplayName) + "?=\"\r\n";
    out += "filename: " + name + "\r\n";
    out += "name: " + name + "\r\n\r\n";
    out += Base64Lines(a.Data);
    out += "\r\n--" + b;
  }
  out += "--\r\n";
  return out;
}

}  // namespace qvx::mime
