/*
 * Turns bytes into text forms and back, and computes digests and HMACs through OpenSSL. The Base64
 * functions are thin wrappers that choose alphabet, padding and strictness for one shared encoder
 * and one shared decoder; the URL escapers share a routine in the same way. Decoders of Base64,
 * hex and percent-escapes answer malformed input with nullopt, while the quoted-printable decoder
 * passes broken escapes through and a failing digest throws. The two Base64 decode tables are
 * built on first use and only read afterwards.
 */
#include "base/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

namespace qvx::base {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into a 24-bit number and cuts it into four 6-bit alphabet indexes: "Man" is
// 0x4D616E, giving 19, 22, 5, 46, which is "TWFu".
std::string Encode64(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(data[i]) << 16) |
                            (static_cast<unsigned char>(data[i + 1]) << 8) |
                            static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest) {
    // One leftover byte needs two symbols and two bytes need three, with the missing low bits
    // taken as zero. "M" gives indexes 19 and 16, so "TQ", plus "==" when padded.
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

using DecodeTable = std::array<signed char, 256>;
// Maps a byte to its index 0 to 63, or -1 when it is not in the alphabet. The cast to unsigned
// char matters where char is signed, since a byte above 127 would otherwise index below the array.
DecodeTable MakeTable(std::string_view alphabet) {
  DecodeTable t{};
  t.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

// skip_space: ignore white space; strict: no padding allowed and unused bits must be zero.
std::optional<std::string> Decode64(std::string_view text, const DecodeTable& table, bool skip_space, bool strict) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (skip_space && (c == ' ' || c == '\r' || c == '\n' || c == '\t')) continue;
    if (c == '=') {
      if (strict) return std::nullopt;
      ++padding;
      continue;
    }
    if (padding) return std::nullopt;  // data after padding
    const signed char v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    ++symbols;
    // Only the low `bits` bits are still waiting for output; older ones may shift out of the top
    // unharmed. For "TWFu" the count goes 6, 12, 10, 8, with a byte emitted at each of the last
    // three, leaving 4, 2 and 0.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // A lone symbol in the last group carries 6 bits, too few for a byte, so five symbols such as
  // "TWFuT" cannot be valid.
  if (symbols % 4 == 1) return std::nullopt;
  // Padding may be left out, but when present it has to complete a group of four: "TQ" and "TQ=="
  // pass, "TQ=" does not.
  if (padding && (symbols + padding) % 4 != 0) return std::nullopt;
  // "TQ" and "TR" both yield "M", differing only in the four unused bits. Strict mode refuses
  // "TR", so a byte string has a single accepted spelling.
  if (strict && bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// A function-local static is initialised once even when several threads arrive together, so
// callers need no lock.
const DecodeTable& StdTable() {
  static const DecodeTable t = MakeTable(kStd);
  return t;
}
const DecodeTable& UrlTable() {
  static const DecodeTable t = MakeTable(kUrl);
  return t;
}

// Returns raw bytes, which may include zeros, so the string is built with an explicit length. The
// buffer has OpenSSL's maximum digest size and `len` receives the real one, for example 32 for
// SHA-256.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    throw std::runtime_error("hmac failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" turns into "%C3%A9". A
// literal "+" is escaped too, which keeps it distinct from a space written as "+".
std::string Escape(std::string_view s, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode64(data, kStd, true); }
std::string Base64EncodeRaw(std::string_view data) { return Encode64(data, kStd, false); }
std::string Base64UrlEncode(std::string_view data) { return Encode64(data, kUrl, true); }
std::string Base64UrlEncodeRaw(std::string_view data) { return Encode64(data, kUrl, false); }
std::optional<std::string> Base64Decode(std::string_view text) { return Decode64(text, StdTable(), true, false); }
std::optional<std::string> Base64DecodeRawStrict(std::string_view text) { return Decode64(text, StdTable(), false, true); }
std::optional<std::string> Base64UrlDecode(std::string_view text) { return Decode64(text, UrlTable(), true, false); }

std::string WrapLines(std::string_view text, std::size_t width, std::string_view eol) {
  // A width of zero would never advance the loop below, so the text comes back unwrapped.
  if (width == 0) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / width * eol.size());
  for (std::size_t i = 0; i < text.size(); i += width) {
    if (i) out.append(eol);
    out.append(text.substr(i, width));
  }
  return out;
}

std::string QuotedPrintableEncode(std::string_view data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size() * 11 / 10);
  std::size_t line = 0;  // characters on the current output line
  auto emit = [&](std::string_view piece) {
    // A piece is never split across lines. With 73 characters on the line, a three-character
    // escape would reach 76, so the soft break comes first and the escape starts the next line.
    if (line + piece.size() > 75) {  // leave room for the soft break's "="
      out.append("=\r\n");
      line = 0;
    }
    out.append(piece);
    line += piece.size();
  };
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    // True when the next byte ends the line or the data. A blank there is written as "=20" or
    // "=09", because mail transport may strip trailing white space.
    const bool at_break = i + 1 >= data.size() || data[i + 1] == '\n' ||
                          (data[i + 1] == '\r' && i + 2 < data.size() && data[i + 2] == '\n');
    if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;  // handled with the '\n'
    // A bare "\n" and a "\r\n" pair both come out as CRLF. A "\r" without a following "\n" falls
    // through and becomes "=0D".
    if (c == '\n') {
      out.append("\r\n");
      line = 0;
      continue;
    }
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_break)) {
      const char ch = static_cast<char>(c);
      emit(std::string_view(&ch, 1));
    } else {
      const char esc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
      emit(std::string_view(esc, 3));
    }
  }
  return out;
}

std::string QuotedPrintableDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '=') {
      out.push_back(c);
      continue;
    }
    // Soft line break: "=" followed by optional blanks and a line break.
    std::size_t j = i + 1;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    // Leaves `i` on the last character of the line break so that the loop's increment steps past
    // it: "a=\r\nb" decodes to "ab".
    if (j < text.size() && (text[j] == '\r' || text[j] == '\n')) {
      if (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ++j;
      i = j;
      continue;
    }
    if (j >= text.size()) {  // "=" (and blanks) at the very end
      i = j;
      continue;
    }
    // Both digits must be present and valid before any are consumed. For "=4G" only the "=" is
    // copied here, and "4" and "G" follow as ordinary characters.
    if (i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back('=');  // a broken escape stays as it is
  }
  return out;
}

std::uint32_t Crc24(std::string_view data) {
  std::uint32_t crc = 0xB704CE;
  for (unsigned char c : data) {
    crc ^= static_cast<std::uint32_t>(c) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      // Bit 24 is the one just shifted out of the 24-bit register. The polynomial has that bit set
      // as well, so the XOR clears it and the value stays within 24 bits. Empty input returns the
      // start value 0xB704CE.
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

std::string HexEncode(std::string_view data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view text) {
  // Refusing odd lengths first also guarantees that text[i + 1] exists in the loop. Upper and
  // lower case digits may be mixed.
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Md5Hex(std::string_view data, bool upper) { return HexEncode(Md5(data), upper); }
std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must match first.
  // Unlike ==, its running time does not depend on where the contents differ.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "a b+c" becomes "a+b%2Bc" here and "a%20b%2Bc" in PathEscape. To reverse this one, call
// UrlUnescape with plus_as_space set.
std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::optional<std::string> UrlUnescape(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two characters after the "%", so "%4" at the end fails the whole decode
      // instead of giving a partial result.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the digits, so a decoded character is not looked at again: "%2B" stays "+" even when
      // plus_as_space is set.
      i += 2;
    } else if (s[i] == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace qvx::base
