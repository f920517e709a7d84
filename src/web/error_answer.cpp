/*
 * Turns a base::Error into an HTTP answer. ErrorStatus picks the status from the kind, ErrorBody
 * builds the JSON, and AnswerError joins the two; its overload without a status fills in the
 * kind's own. A null from ErrorBody is the signal to answer with the status alone.
 */
#include "web/error_answer.hpp"

#include <cctype>
#include <string>
#include <string_view>

namespace qvx::web {
namespace {

using base::ErrorKind;

// Lower-cases only text, so prefix has to be given in lower case: "Bad Passphrase: x" matches "bad
// passphrase", but no text matches a prefix with a capital. The cast is needed because tolower is
// undefined for negative char values.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// The "error" code of the body: invalid input has the validation code every handler uses.
std::string_view ErrorCode(ErrorKind kind) {
  return kind == ErrorKind::kInvalid ? "validation_error" : base::KindName(kind);
}

}  // namespace

int ErrorStatus(ErrorKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // new kind. Until that kind is listed, the return after the switch answers it with 500.
  switch (kind) {
    case ErrorKind::kInvalid:
    case ErrorKind::kUnauthorized:
    case ErrorKind::kNetpgp:
    case ErrorKind::kSmtp:
    case ErrorKind::kDb:
    case ErrorKind::kMail:
    case ErrorKind::kAttachment:
    case ErrorKind::kMaxUploadLimit:
      return 401;
    case ErrorKind::kForbidden: return 403;
    case ErrorKind::kNotFound: return 404;
    case ErrorKind::kBadRequest:
    case ErrorKind::kConflict:
      return 400;
    case ErrorKind::kTooLarge: return 413;
    case ErrorKind::kFailure:
    case ErrorKind::kImap:
    case ErrorKind::kSasl:
    case ErrorKind::kProtocol:
    case ErrorKind::kClosed:
    case ErrorKind::kTls:
    case ErrorKind::kNetwork:
    case ErrorKind::kTimeout:
    case ErrorKind::kInterrupted:
    case ErrorKind::kPoolExhausted:
    case ErrorKind::kCharset:
    case ErrorKind::kService:
      return 500;
  }
  return 500;
}

nlohmann::ordered_json ErrorBody(const base::Error& error) {
  // These kinds return before the message is looked at, so its text does not reach the client.
  if (error.kind == ErrorKind::kForbidden || error.kind == ErrorKind::kNotFound) return nullptr;
  nlohmann::ordered_json body;
  body["error"] = ErrorCode(error.kind);
  body["error_description"] = error.message;
  if (error.kind == ErrorKind::kNetpgp) {
    if (StartsWithNoCase(error.message, "bad passphrase")) {
      body["bad_passphrase"] = true;
    } else if (StartsWithNoCase(error.message, "no active private key exist")) {
      body["no_privateKey"] = true;
    }
  }
  return body;
}

void AnswerError(Response& response, const base::Error& error) {
  AnswerError(response, error, ErrorStatus(error.kind));
}

void AnswerError(Response& response, const base::Error& error, int status) {
  const nlohmann::ordered_json body = ErrorBody(error);
  if (body.is_null()) {
    AnswerStatus(response, status);
    return;
  }
  // Invalid UTF-8 in a message is replaced, never a reason to fail the answer.
  response.Send(status, "application/json; charset=utf-8",
                body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void AnswerStatus(Response& response, int status) {
  response.Send(status, {}, {});
  response.headers.Remove("Content-Type");  // a half-made answer may have set one
}

}  // namespace qvx::web
