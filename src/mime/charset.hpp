#pragma once
// Text in a named charset to UTF-8. Every conversion ends in valid UTF-8: bytes that do not
// belong to the charset become U+FFFD.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvx::mime {

// Converts bytes in `charset` (any name or alias ICU knows, compared without case) to UTF-8.
// An unknown charset fails with "unknown charset: " and the lower-cased name.
base::Result<std::string> ConvertToUtf8(std::string_view charset, std::string_view bytes);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string ValidUtf8(std::string_view text);

// Whether the text is valid UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace qvx::mime
