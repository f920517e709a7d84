/*
 * Builds header-ready mailboxes from a display name and an address. FormatMailbox strips line
 * breaks first, then picks one of three forms for the name: a quoted string, B words or Q words.
 * Both encoders cut the text with CharLength, so no UTF-8 character is split between two words,
 * and both join their words with the same header fold. The limits below keep each word within the
 * RFC 2047 length.
 */
#include "mime/encoded_word_writer.hpp"

#include <cstddef>
#include <cstdio>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace qvx::mime {
namespace {

constexpr std::size_t kMaxWord = 75;               // RFC 2047 section 2
constexpr std::size_t kWordOverhead = 12;          // "=?UTF-8?B?" and "?="
constexpr std::size_t kMaxB64Bytes = (kMaxWord - kWordOverhead) / 4 * 3;  // 45 bytes -> 60 chars

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the UTF-8 character at i (a stray continuation byte counts alone).
std::size_t CharLength(std::string_view s, std::size_t i) {
  // The cap of 4 keeps a run of stray continuation bytes from growing one piece past what a word
  // can hold.
  std::size_t n = 1;
  while (i + n < s.size() && IsContinuation(static_cast<unsigned char>(s[i + n])) && n < 4) ++n;
  return n;
}

// "=", "?" and "_" must stay out of this set: they belong to the Q encoding's own syntax, and
// QEncodeChar writes a blank as "_".
bool QSafe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

std::string QEncodeChar(std::string_view ch) {
  std::string out;
  for (unsigned char c : ch) {
    if (c == ' ') {
      out += '_';
    } else if (QSafe(c)) {
      out += static_cast<char>(c);
    } else {
      // Room for "=", two hex digits and the NUL; an unsigned byte never needs a third digit.
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", c);
      out += hex;
    }
  }
  return out;
}

bool IsPrintableAsciiOrBlank(std::string_view s) {
  for (unsigned char c : s) {
    if (!((c >= 0x21 && c <= 0x7E) || c == ' ' || c == '\t')) return false;
  }
  return true;
}

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// RFC 5322 atext, with non-ASCII bytes allowed (RFC 6532).
bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if (c <= 0x20 || c == 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';':
    case '@': case '\\': case ',': case '"': case '.':
      return false;
    default:
      return true;
  }
}

bool IsDotAtom(std::string_view local) {
  if (local.empty() || local.front() == '.' || local.back() == '.') return false;
  for (std::size_t i = 0; i < local.size(); ++i) {
    const auto c = static_cast<unsigned char>(local[i]);
    if (c == '.') {
      // Index i - 1 is valid here, as the check above has ruled out a dot at the front.
      if (local[i - 1] == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string EncodeWordsB(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  do {
    // Each word holds whole characters. Where possible a word that is not the last one holds
    // a multiple of 3 bytes, so it needs no padding: some readers join adjacent words before
    // decoding and stop at a "=" in the middle.
    std::size_t end = i;
    // Last cut so far that lies on a multiple of 3 and gives a word of at least 22 bytes. With 60
    // bytes of 2-byte characters the loop stops at 44, since 46 is over 45, and the cut falls back
    // to 42, which gives 56 characters and no "=".
    std::size_t unpadded_end = 0;
    while (end < text.size()) {
      const std::size_t n = CharLength(text, end);
      if (end + n - i > kMaxB64Bytes && end > i) break;
      end += n;
      if ((end - i) % 3 == 0 && end - i >= kMaxB64Bytes / 2) unpadded_end = end;
    }
    if (end < text.size() && unpadded_end > i) end = unpadded_end;
    if (!out.empty()) out += kHeaderFold;
    out += "=?UTF-8?B?";
    out += base::Base64Encode(text.substr(i, end - i));
    out += "?=";
    i = end;
  } while (i < text.size());
  return out;
}

std::string EncodeWordsQ(std::string_view text) {
  std::string out;
  std::string word;
  auto flush = [&] {
    if (!out.empty()) out += kHeaderFold;
    out += "=?UTF-8?Q?" + word + "?=";
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = CharLength(text, i);
    std::string piece = QEncodeChar(text.substr(i, n));
    // A character that does not fit moves to the next word whole. A 3-byte character takes 9
    // places, so seven of them fill the 63 exactly and the word is 75 long.
    if (!word.empty() && word.size() + piece.size() > kMaxWord - kWordOverhead) flush();
    word += piece;
    i += n;
  }
  flush();
  return out;
}

std::string FormatMailbox(std::string_view raw_name, std::string_view raw_address) {
  const std::string name = base::StripHeaderBreaks(raw_name);
  const std::string address = base::StripHeaderBreaks(raw_address);
  // An address without "@" (never valid, but seen) is written as it stands.
  std::string mailbox = "<" + address + ">";
  // The last "@" is the split, so an earlier one lands in the local part, which then fails
  // IsDotAtom and is quoted.
  if (const auto at = address.rfind('@'); at != std::string::npos) {
    std::string local = address.substr(0, at);
    if (!IsDotAtom(local)) local = QuoteString(local);
    mailbox = "<" + local + address.substr(at) + ">";
  }
  if (name.empty()) return mailbox;
  if (IsPrintableAsciiOrBlank(name)) return QuoteString(name) + " " + mailbox;
  if (name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos) {
    return EncodeWordsB(name) + " " + mailbox;
  }
  return EncodeWordsQ(name) + " " + mailbox;
}

}  // namespace qvx::mime
