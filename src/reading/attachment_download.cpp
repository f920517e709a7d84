/*
 * Answers a request for a stored attachment with the file as a download. AttachmentDownload looks
 * up the row and checks its owner, then ServeAttachmentFile reads the whole file into memory,
 * picks a content type from its bytes and sends it with a header value built by Disposition.
 */
#include "reading/attachment_download.hpp"

#include <cctype>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "mime/media_types.hpp"
#include "store/current_signin.hpp"
#include "store/email_attachment.hpp"
#include "web/error_answer.hpp"
#include "web/form.hpp"

namespace qvx::reading {

namespace log = base::log;

namespace {

// The file name of a download header: no CR, LF, quotes or backslashes; a non-ASCII name
// also goes as an RFC 5987 filename*.
std::string Disposition(const std::string& file_name) {
  // Works byte by byte, so a UTF-8 letter of two bytes becomes two underscores: "é.txt" gives
  // filename="__.txt" and then filename*=UTF-8''%C3%A9.txt.
  std::string ascii;
  bool non_ascii = false;
  for (unsigned char c : file_name) {
    if (c == '\r' || c == '\n' || c == '"' || c == '\\' || c < 0x20 || c == 0x7F) continue;
    if (c >= 0x80) {
      non_ascii = true;
      ascii += '_';
      continue;
    }
    ascii += static_cast<char>(c);
  }
  std::string value = "attachment; filename=\"" + ascii + "\"";
  if (non_ascii) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // Starts again from the original name, so a quote or backslash dropped above survives here as
    // %22 or %5C; control characters are left out of both forms.
    for (unsigned char c : file_name) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
        encoded += static_cast<char>(c);
      } else if (c >= 0x20 && c != 0x7F) {
        encoded += '%';
        encoded += kHex[c >> 4];
        encoded += kHex[c & 0xF];
      }
    }
    value += "; filename*=UTF-8''" + encoded;
  }
  return value;
}

}  // namespace

void ServeAttachmentFile(web::Response& res, const std::string& path, const std::string& file_name) {
  auto data = base::ReadFile(path);
  if (!data) {
    res.SendJson(404, {{"error", data.error().message}});
    return;
  }
  std::string type = mime::SniffContentType(*data);
  log::Info("http type", type);
  // Never let a browser render an upload as a page of this origin.
  if (type.rfind("text/html", 0) == 0 || type.rfind("text/xml", 0) == 0) type = "application/octet-stream";
  res.SetHeader("Content-Description", "File Transfer");
  res.SetHeader("Content-Disposition", Disposition(file_name));
  res.SetHeader("Expires", "0");
  res.SetHeader("Cache-Control", "must-revalidate");
  res.SetHeader("Pragma", "public");
  // Tells the browser to keep the type sent, where its own sniffing could undo the replacement
  // made above.
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.Send(200, type, std::move(*data));
}

void AttachmentDownload(web::Request& req, web::Response& res) {
  auto row = store::GetEmailAttachmentById(web::FormIntegerOrZero(req.Param("id")));
  // A missing row and another user's row get the same answer, so the reply does not tell which ids
  // exist. The zero test refuses a row without an owner even if the current id is 0 as well.
  if (!row || row->QvxUserId != store::CurrentQvxUserId() || row->QvxUserId == 0) return web::AnswerStatus(res, 404);
  ServeAttachmentFile(res, row->AttachmentPath, row->FileName);
}

}  // namespace qvx::reading
