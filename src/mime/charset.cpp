/*
 * Turns bytes in a named charset into valid UTF-8. UTF-8 input is only repaired; other charsets go
 * through an ICU converter to UTF-16 and are then encoded by hand. Bad input is replaced by U+FFFD
 * rather than refused, so errors come from an unknown name or a failed conversion.
 */
#include "mime/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <memory>

#include "base/text.hpp"

namespace qvx::mime {
namespace {

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

bool IsUtf8Name(std::string_view lower) { return lower == "utf-8" || lower == "utf8"; }

}  // namespace

bool IsValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // Moves `i` past one sequence and sets `c` negative when it is ill-formed.
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // U+FFFD in UTF-8. "a", 0xFF, "b" comes out as 5 bytes: "a", these three, "b".
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

base::Result<std::string> ConvertToUtf8(std::string_view charset, std::string_view bytes) {
  const std::string lower = base::ToLower(base::TrimSpace(charset));
  if (IsUtf8Name(lower)) return ValidUtf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(lower.c_str(), &status));
  // An empty name is refused here, whatever the converter lookup made of it.
  if (U_FAILURE(status) || !conv || lower.empty()) {
    return base::MakeError("unknown charset: " + lower, base::ErrorKind::kCharset);
  }
  // Unmappable bytes become the Unicode replacement character.
  ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  // ICU calls do nothing when handed a failed status, so it is cleared before the conversion.
  status = U_ZERO_ERROR;
  // A first guess at the size: 10 bytes get 36 units.
  std::u16string wide(bytes.size() * 2 + 16, u'\0');
  int32_t len = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                              static_cast<int32_t>(bytes.size()), &status);
  // On overflow `len` is the full length needed. The retry adds one unit for the terminator and
  // resets the converter, which the first pass left in mid-stream.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    wide.assign(static_cast<size_t>(len) + 1, u'\0');
    ucnv_resetToUnicode(conv.get());
    len = ucnv_toUChars(conv.get(), wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                        static_cast<int32_t>(bytes.size()), &status);
  }
  if (U_FAILURE(status)) return base::MakeError("charset conversion failed: " + lower, base::ErrorKind::kCharset);
  wide.resize(static_cast<size_t>(len));
  // UTF-16 to UTF-8; lone surrogates from odd charsets become U+FFFD.
  std::string out;
  // Enough for the worst case: one unit gives at most 3 bytes, a pair 4.
  out.reserve(wide.size() * 3);
  for (size_t i = 0; i < wide.size();) {
    UChar32 c = wide[i++];
    // D83D DE00 joins to U+1F600. A lead at the very end has no partner and falls to the next
    // branch.
    if (U16_IS_LEAD(c) && i < wide.size() && U16_IS_TRAIL(wide[i])) {
      c = U16_GET_SUPPLEMENTARY(c, wide[i]);
      ++i;
    } else if (U16_IS_SURROGATE(c)) {
      c = 0xFFFD;
    }
    // ICU substitutes U+001A in some single-byte tables; a replacement character is clearer.
    if (c == 0x1A) c = 0xFFFD;
    uint8_t buf[4];
    int32_t k = 0;
    // The unchecked macro is fine here because surrogates are gone by now, and 4 bytes hold the
    // longest sequence.
    U8_APPEND_UNSAFE(buf, k, c);
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(k));
  }
  return out;
}

}  // namespace qvx::mime
