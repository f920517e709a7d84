#pragma once
// Value-or-error results. Functions that can fail return Result<T>; the error carries the
// system's message text and a kind that callers map to answers ("not_found", "db", "smtp"...).
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qvx::base {

struct Error {
  std::string message;
  std::string kind;  // empty for a plain failure

  static Error NotFound(std::string message = "no row found") { return {std::move(message), "not_found"}; }
  bool IsNotFound() const { return kind == "not_found"; }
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

inline Error MakeError(std::string message, std::string kind = {}) { return Error{std::move(message), std::move(kind)}; }

}  // namespace qvx::base
