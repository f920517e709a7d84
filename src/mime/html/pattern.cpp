/*
 * Compiles an expression with ICU once and runs it over texts converted from UTF-8, giving each
 * Find call its own matcher so that calls share just the compiled pattern.
 */
#include "mime/html/pattern.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>
#include <string>

namespace qvx::mime::html {

struct Pattern::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

Pattern::Pattern(std::string_view expression) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  impl_->pattern.reset(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(icu::StringPiece(expression.data(), static_cast<int32_t>(expression.size()))), 0,
      parse_error, status));
  if (U_FAILURE(status)) throw std::logic_error("bad pattern: " + std::string(expression));
}

Pattern::~Pattern() = default;

bool Pattern::Find(std::string_view text) const {
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to this string without copying it, so it has to be a named variable that
  // outlives the matcher.
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::unique_ptr<icu::RegexMatcher> matcher(impl_->pattern->matcher(input, status));
  if (U_FAILURE(status)) return false;
  // Bound the work on hostile values.
  matcher->setTimeLimit(50, status);
  const bool found = matcher->find(status);
  // Running out of time counts as no match.
  return U_SUCCESS(status) && found;
}

}  // namespace qvx::mime::html
