/*
 * Turns header values with encoded words into plain UTF-8 text. DecodeHeader walks the value from
 * one "=?" to the next, lets DecodeWordText undo the Base64 or Q coding, and gathers the raw bytes
 * in a run. A run goes through Convert when a word of another charset, other text or the end of
 * the value follows. Text outside words is copied as it stands, and blanks between two
 * neighbouring words are dropped.
 */
#include "mime/word_decoder.hpp"

#include <optional>

#include "base/text.hpp"
#include "mime/charset.hpp"

namespace qvx::mime {
namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with "=" padding required (no white space, no missing padding).
std::optional<std::string> DecodeBase64Strict(std::string_view s) {
  // An empty text passes this test and decodes to an empty string, not to a failure.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + static_cast<size_t>(k)];
      if (c == '=') {
        // Padding may stand only in the last two places of the last group; "Q===" is refused.
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, read back as three bytes. "QUI=" has the values 16, 20, 8
    // and 0, so n is 0x414200; with one pad the last byte is left out and "AB" remains.
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One bad escape or one raw byte outside printable ASCII, tab, CR and LF fails the whole text, and
// DecodeHeader then keeps the word as written.
std::optional<std::string> DecodeQ(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      // Both hex digits must exist: "=4" at the end of the text fails, while "=C3" gives 12 * 16 +
      // 3 = 195.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if ((c >= 0x20 && c <= 0x7E) || c == '\t' || c == '\n' || c == '\r') {
      out.push_back(static_cast<char>(c));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::string> DecodeWordText(char letter, std::string_view text) {
  if (letter == 'B' || letter == 'b') {
    if (auto r = DecodeBase64Strict(text)) return r;
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    // "QUJD==" has 6 characters and fails the first try; without its padding "QUJD" decodes to
    // "ABC". The shortened text must itself have a length divisible by 4.
    return DecodeBase64Strict(text.substr(0, end));
  }
  if (letter == 'Q' || letter == 'q') return DecodeQ(text);
  return std::nullopt;
}

// An empty string counts too, so words that touch each other are joined as well.
bool OnlyFoldingSpace(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> WordDecoder::DecodeHeader(std::string_view value) const {
  size_t start = value.find("=?");
  if (start == std::string_view::npos) return std::string(value);
  std::string out(value.substr(0, start));
  size_t pos = start;  // end of the previous item: everything before it is in `out`
  size_t scan = start;
  bool after_word = false;
  // Adjacent words of one charset are converted together: a sender may split one character's
  // bytes across two of them.
  bool run_open = false;
  std::string run_charset;
  std::string run_bytes;
  // Must run before anything else is appended to `out`, or the held bytes would land after text
  // that follows them. A failed conversion ends DecodeHeader with that error.
  auto flush = [&]() -> base::Status {
    if (!run_open) return {};
    run_open = false;
    auto converted = Convert(run_charset, run_bytes);
    run_charset.clear();
    run_bytes.clear();
    if (!converted) return converted.error();
    out.append(*converted);
    return {};
  };
  // Each break means that no complete word can be read at this point; the rest of the value, from
  // `pos` on, is then copied unchanged after the loop.
  while (true) {
    const size_t open = value.find("=?", scan);
    if (open == std::string_view::npos) break;
    const size_t q1 = value.find('?', open + 2);
    if (q1 == std::string_view::npos) break;
    // The shortest possible rest is a letter, "?" and the closing "?=", four characters; this also
    // keeps the two index reads below in range.
    if (value.size() - (q1 + 1) < 4) break;
    const char letter = value[q1 + 1];
    if (value[q1 + 2] != '?') break;
    const size_t text_start = q1 + 3;
    // The search starts behind the second separator, so in "=?utf-8?Q?=41?=" that "?" and the "="
    // of "=41" are not taken for the end of the word.
    const size_t close = value.find("?=", text_start);
    if (close == std::string_view::npos) break;
    const std::string_view charset = value.substr(open + 2, q1 - (open + 2));
    const std::string_view text = value.substr(text_start, close - text_start);
    auto decoded = DecodeWordText(letter, text);
    if (!decoded) {
      // Not a word after all: keep it as written and look again right after its "=?".
      if (auto s = flush(); !s) return s.error();
      out.append(value.substr(pos, open + 2 - pos));
      pos = open + 2;
      scan = open + 2;
      after_word = false;
      continue;
    }
    const std::string_view between = value.substr(pos, open - pos);
    const bool joined = after_word && OnlyFoldingSpace(between);
    const std::string name = base::ToLower(charset);
    // In "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=" the second word skips this block, and C3 A9 is
    // converted as one "é". A neighbour in another charset starts a new run, but the blank between
    // the two is still dropped.
    if (!(joined && run_open && name == run_charset)) {
      if (auto s = flush(); !s) return s.error();
      if (!joined) out.append(between);
      run_open = true;
      run_charset = name;
    }
    run_bytes.append(*decoded);
    pos = close + 2;
    scan = pos;
    after_word = true;
  }
  if (auto s = flush(); !s) return s.error();
  out.append(value.substr(pos));
  return out;
}

// Compares names exactly, so the caller has to pass them in lower case, as DecodeHeader does.
base::Result<std::string> WordDecoder::Convert(const std::string& name, std::string_view bytes) const {
  if (name == "utf-8") return ValidUtf8(bytes);
  if (name == "us-ascii") {
    std::string out;
    for (char c : bytes) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        // These three bytes are U+FFFD in UTF-8; each byte above 0x7F becomes one replacement
        // character.
        out.append("\xEF\xBF\xBD");
      }
    }
    return out;
  }
  // Calling an empty std::function would throw, so a missing reader is reported as an error
  // instead.
  if (!charset_reader) return base::MakeError("mime: unhandled charset \"" + name + "\"", base::ErrorKind::kCharset);
  return charset_reader(name, bytes);
}

}  // namespace qvx::mime
