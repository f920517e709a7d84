#pragma once
// Small text helpers shared by every room.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace qvx::base {

// Whether the list holds the value, and the index of the first equal element (-1 if none).
template <class List, class T>
std::pair<bool, long> InArray(const T& value, const List& list) {
  long i = 0;
  for (const auto& item : list) {
    if (item == value) return {true, i};
    ++i;
  }
  return {false, -1};
}

// "gmail", "yahoo", "hotmail", "outlook" or "other"; "Invalid Email" unless the address
// splits at "@" into exactly two parts.
Result<std::string> GetDomainFromEmailAddress(std::string_view address);

// Characters [start, start+length) of UTF-8 text, clamped; an invalid byte counts as one.
std::string MultibyteSubstr(std::string_view text, long start, long length);

// Drops one leading "fwd: ", "r: " or "re: " (compared without case, in that order).
std::string GetCleanConversationSubject(std::string_view subject);

std::string ToLower(std::string_view s);  // ASCII only
std::string ToUpper(std::string_view s);  // ASCII only
std::string_view TrimSpace(std::string_view s);
bool StartsWithFold(std::string_view s, std::string_view prefix);  // ASCII case-insensitive
bool EqualsFold(std::string_view a, std::string_view b);           // ASCII case-insensitive
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to);
// Removes CR, LF and NUL: for any header value built from outside text.
std::string StripHeaderBreaks(std::string_view s);
// Escapes "\\", "%" and "_" for a LIKE pattern used with ESCAPE '\\'.
std::string EscapeLike(std::string_view s);
// Escapes & < > " ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Outside text (a name, an address, a subject) made fit for a field that is shown as HTML:
// valid UTF-8 with & < > " ' escaped. Apply it once, where the field is written.
std::string HtmlText(std::string_view s);

}  // namespace qvx::base
