/*
 * Gives each error kind a fixed text, which is empty for a plain failure.
 */
#include "base/result.hpp"

namespace qvx::base {

// The views point to string literals, so callers may keep them for the life of the process. The
// switch has no default label, which lets compilers warn when a new kind lacks its case.
std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kFailure: return "";
    case ErrorKind::kNotFound: return "not_found";
    case ErrorKind::kInvalid: return "invalid";
    case ErrorKind::kUnauthorized: return "unauthorized";
    case ErrorKind::kForbidden: return "forbidden";
    case ErrorKind::kConflict: return "conflict";
    case ErrorKind::kTooLarge: return "too_large";
    case ErrorKind::kBadRequest: return "bad_request";
    case ErrorKind::kDb: return "db";
    case ErrorKind::kNetpgp: return "netpgp";
    case ErrorKind::kSmtp: return "smtp";
    case ErrorKind::kMail: return "mail";
    case ErrorKind::kAttachment: return "attachment";
    case ErrorKind::kMaxUploadLimit: return "max_upload_limit";
    case ErrorKind::kImap: return "imap";
    case ErrorKind::kSasl: return "sasl";
    case ErrorKind::kProtocol: return "protocol";
    case ErrorKind::kClosed: return "closed";
    case ErrorKind::kTls: return "tls";
    case ErrorKind::kNetwork: return "network";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kInterrupted: return "interrupted";
    case ErrorKind::kPoolExhausted: return "pool_exhausted";
    case ErrorKind::kCharset: return "charset";
    case ErrorKind::kService: return "service";
  }
  // Reached only by a number cast to ErrorKind that matches no enumerator; it then reads like a
  // plain failure.
  return "";
}

}  // namespace qvx::base
