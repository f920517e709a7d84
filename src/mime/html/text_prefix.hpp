#pragma once
// The start of a list preview read from the start of an HTML text, no further than it needs
// and in one pass: for the markup it follows, the same text as StripTags, as far as it goes.
#include <cstddef>
#include <string>
#include <string_view>

namespace qvx::mime::html {

enum class PrefixState {
  kDone,      // `text` is StripTags of the whole text, or a start of it longer than max_chars
  kNeedMore,  // the given start ends before either: give a longer one
  kUnknown,   // markup this reader does not follow: use StripTags
};

struct StrippedPrefix {
  PrefixState state = PrefixState::kUnknown;
  std::string text;
};

// `html` is the whole text when `complete`, else only its start. Characters are counted as
// UTF-8 characters of the escaped text, as the preview clips them.
StrippedPrefix StripTagsPrefix(std::string_view html, bool complete, std::size_t max_chars);

}  // namespace qvx::mime::html
