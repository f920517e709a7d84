#pragma once
// White space as HTML and CSS define it: space, tab, line feed, form feed and carriage return.
#include <string_view>

namespace qvx::mime::html {

inline bool IsHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

inline std::string_view TrimHtmlSpace(std::string_view s) {
  while (!s.empty() && IsHtmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHtmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace qvx::mime::html
