#pragma once
// Decoder of RFC 2047 encoded words in header values ("=?charset?B|Q?text?="), giving UTF-8.
//
// On purpose it departs from RFC 2047 in one way: a "B" text that fails to decode is tried a
// second time without its trailing "=" characters, because some senders pad twice.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvx::mime {

// Converts the decoded bytes of a word in a charset the decoder does not handle itself
// (anything but UTF-8 and US-ASCII); the name comes lower-cased.
using CharsetReader = std::function<base::Result<std::string>(const std::string& charset, std::string_view bytes)>;

struct WordDecoder {
  CharsetReader charset_reader;  // empty: every other charset fails

  // The decoded value, or the error of a failed charset conversion. A word that cannot be
  // decoded stays exactly as written.
  base::Result<std::string> DecodeHeader(std::string_view value) const;

 private:
  // The bytes of one word, or of adjacent words of one charset, as UTF-8.
  base::Result<std::string> Convert(const std::string& charset, std::string_view bytes) const;
};

}  // namespace qvx::mime
