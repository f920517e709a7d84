/*
 * Works on text as bytes: splitting, joining, case folding, escaping and UTF-8 repair.
 * Utf8SequenceLength is the decoder that MultibyteSubstr uses to count characters and ToValidUtf8
 * to find what to replace. HtmlText chains ToValidUtf8 and HtmlEscape, while the prefix and
 * subject helpers rest on EqualsFold. The functions keep no state between calls.
 */
#include "base/text.hpp"

#include <cctype>

namespace qvx::base {

namespace {
// Length of the UTF-8 sequence starting at s[i]; 1 for a byte that does not start a valid one.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return 1;
  // A sequence cut off by the end of the text counts as an invalid byte; this check also keeps the
  // loop below inside the view.
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 1;
    // Each continuation byte adds six bits: for C3 A9, cp starts as 3 and 3 * 64 + 0x29 gives
    // 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
    return 1;
  return len;
}
bool IsValidSequence(std::string_view s, std::size_t i, std::size_t len) {
  // Length 1 stands both for ASCII and for a byte that could not be decoded, so the byte itself
  // has to tell them apart.
  return len > 1 || static_cast<unsigned char>(s[i]) < 0x80;
}
}  // namespace

Result<std::string> GetDomainFromEmailAddress(std::string_view address) {
  auto parts = Split(address, "@");
  // Split gives one part for a text without "@" and three for "a@b@c", so both are refused.
  if (parts.size() != 2) return MakeError("Invalid Email");
  const std::string domain = ToLower(parts[1]);
  if (domain == "gmail.com") return std::string("gmail");
  if (domain == "yahoo.com") return std::string("yahoo");
  if (domain == "hotmail.com") return std::string("hotmail");
  if (domain == "outlook.com") return std::string("outlook");
  return std::string("other");
}

std::string MultibyteSubstr(std::string_view text, long start, long length) {
  if (start < 0) start = 0;
  if (length < 0) return {};
  std::vector<std::size_t> offsets;  // byte offset of each character
  for (std::size_t i = 0; i < text.size(); i += Utf8SequenceLength(text, i)) offsets.push_back(i);
  const long count = static_cast<long>(offsets.size());
  if (start >= count) return {};
  const long end = std::min(count, start + length);
  const std::size_t from = offsets[static_cast<std::size_t>(start)];
  // An end at or past the last character has no offset of its own, so the cut then runs to the
  // last byte. With offsets 0, 1, 3 (the middle character takes two bytes), start 1 and length 1
  // copy bytes 1 and 2.
  const std::size_t to = end >= count ? text.size() : offsets[static_cast<std::size_t>(end)];
  return std::string(text.substr(from, to - from));
}

std::string GetCleanConversationSubject(std::string_view subject) {
  // The first match returns, so only one prefix goes: "Re: Fwd: x" becomes "Fwd: x".
  if (StartsWithFold(subject, "fwd: ")) return std::string(subject.substr(5));
  if (StartsWithFold(subject, "r: ")) return std::string(subject.substr(3));
  if (StartsWithFold(subject, "re: ")) return std::string(subject.substr(4));
  return std::string(subject);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsFold(s.substr(0, prefix.size()), prefix);
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at the same position again and again, and the loop below
  // would not end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      // The rest after the last separator is kept even when empty: "a,b," split at "," gives "a",
      // "b" and "".
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // The search goes on behind the inserted text, so a `to` that contains `from` cannot loop: "a"
    // to "aa" turns "aba" into "aabaa".
    pos += to.size();
  }
  return s;
}

std::string StripHeaderBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n' && c != '\0') out.push_back(c);
  return out;
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The escape character needs escaping too, or one already in the text would act on the
    // character after it.
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = Utf8SequenceLength(s, i);
    // An undecodable byte is replaced on its own, so a final E2 82 that lacks its third byte
    // becomes two U+FFFD.
    if (IsValidSequence(s, i, len)) out.append(s.substr(i, len));
    else out.append("\xEF\xBF\xBD");
    i += len;
  }
  return out;
}

std::string HtmlText(std::string_view s) { return HtmlEscape(ToValidUtf8(s)); }

}  // namespace qvx::base
