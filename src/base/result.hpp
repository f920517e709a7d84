#pragma once
// Value-or-error results. Functions that can fail return Result<T>; the error carries the
// system's message text and a kind that callers map to answers (see KindName and the web
// room's error answer).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qvx::base {

// What went wrong, as far as a caller needs to tell failures apart. The names of the domain
// kinds ("netpgp", "smtp", "db", ...) are the texts the interface sees.
enum class ErrorKind {
  kFailure,         // a plain failure
  kNotFound,        // "not found": callers often treat it as absence
  kInvalid,         // invalid input
  kUnauthorized,    // no or a bad sign-in, or a credential the peer refused
  kForbidden,       // not the user's, disabled, or a refused action
  kConflict,        // the thing exists already
  kTooLarge,        // over a size limit
  kBadRequest,      // a malformed request
  kDb,              // the local store
  kNetpgp,          // OpenPGP operations
  kSmtp,            // the SMTP peer refused
  kMail,            // building or reading a message
  kAttachment,      // a compose attachment
  kMaxUploadLimit,  // the attachments together are too large
  kImap,            // the IMAP peer refused
  kSasl,            // an authentication mechanism failed
  kProtocol,        // a peer broke its protocol
  kClosed,          // the peer closed the connection
  kTls,             // TLS set-up or certificate failure
  kNetwork,         // connecting or a socket failure
  kTimeout,         // a deadline passed
  kInterrupted,     // a stop was requested
  kPoolExhausted,   // no connection could be had from a pool
  kCharset,         // a text could not be converted
  kService,         // the Quorvex service answered with an error
};

// The kind's text: "" for a plain failure, "not_found", "netpgp", "max_upload_limit", ...
std::string_view KindName(ErrorKind kind);

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kFailure;

  static Error NotFound(std::string message = "no row found") { return {std::move(message), ErrorKind::kNotFound}; }
  bool IsNotFound() const { return kind == ErrorKind::kNotFound; }
  bool Is(ErrorKind k) const { return kind == k; }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T value_or(T fallback) const { return ok() ? std::get<0>(state_) : std::move(fallback); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Error MakeError(std::string message, ErrorKind kind = ErrorKind::kFailure) {
  return Error{std::move(message), kind};
}

}  // namespace qvx::base
