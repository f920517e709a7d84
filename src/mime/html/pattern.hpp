#pragma once
// A Unicode-aware regular expression (\p{L}, (?i)) over UTF-8 text, compiled once.
#include <memory>
#include <string_view>

namespace qvx::mime::html {

class Pattern {
 public:
  explicit Pattern(std::string_view expression);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  // Whether the expression matches anywhere in the text (anchor it to match the whole).
  bool Find(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvx::mime::html
