/*
 * Turns raw header values and body text into the forms that reading and sending mail need. Encoded
 * words go through one shared decoder whose charset step is ConvertToUtf8. A send time is tried
 * with the strict parser first and the lenient one second, and each failure is logged. The subject
 * choice reads the raw Subject field, decodes it and weighs it against the subject already known,
 * with a plain text search as the last resort. Callers see an error only from the functions that
 * return a Result; the others give a fallback value.
 */
#include "mime/header_text.hpp"

#include <array>
#include <cctype>
#include <optional>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "mime/charset.hpp"
#include "mime/word_decoder.hpp"

namespace qvx::mime {
namespace {

constexpr std::int64_t kZeroTime = -62135596800;

// Built at the first call and then shared; the language makes that first initialisation
// thread-safe. The lambda hands the error of ConvertToUtf8 to the decoder as it is.
const WordDecoder& HeaderDecoder() {
  static const WordDecoder decoder{[](const std::string& charset, std::string_view bytes) {
    return ConvertToUtf8(charset, bytes);
  }};
  return decoder;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A small cursor over a date text for the strict parser.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  void SkipFws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Reads at most max digits and fails when fewer than min are there. The cursor keeps what it has
  // consumed even on failure, so a caller must give up rather than retry. The small max values
  // used here also keep v from overflowing.
  std::optional<int> Digits(size_t min, size_t max) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < max && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
    if (i - start < min) return std::nullopt;
    return v;
  }
  std::string_view Word() {
    size_t start = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(start, i - start);
  }
};

std::int64_t LenientOrZero(std::string_view text) {
  if (auto t = base::ParseRfc5322(text)) return *t;
  base::log::Error("extractEmailTimeSent: lenient date parse failed", std::string(text));
  return kZeroTime;
}

// A named zone shows the split: a date ending in "GMT" fails the strict parser with "bad zone" and
// only then reaches the lenient one.
std::int64_t ParseDateBoth(std::string_view text) {
  auto strict = ParseStrictRfc5322Date(text);
  if (strict) return *strict;
  base::log::Error("extractEmailTimeSent: date parse failed", std::string(text), strict.error());
  return LenientOrZero(text);
}

}  // namespace

std::string DecodeMailHeader(std::string_view value) {
  auto decoded = HeaderDecoder().DecodeHeader(value);
  if (!decoded) {
    base::log::Error("decode mail header error", decoded.error());
    return std::string(value);
  }
  return std::move(decoded).value();
}

base::Result<std::string> DecodeMailHeaderForSubject(std::string_view value) {
  auto decoded = HeaderDecoder().DecodeHeader(value);
  if (!decoded) base::log::Error("decode mail header error", decoded.error());
  return decoded;
}

// Walks the text once from left to right and stops at the first part that does not fit. The day
// name may be missing and has no effect on the result. Names are compared with case, so "jan" is a
// bad month.
base::Result<std::int64_t> ParseStrictRfc5322Date(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto fail = [&](std::string_view why) {
    return base::MakeError("mail: " + std::string(why) + " in date \"" + std::string(text) + "\"");
  };
  Cursor c{text};
  c.SkipFws();
  size_t mark = c.i;
  std::string_view word = c.Word();
  if (!word.empty()) {
    bool known = false;
    for (auto d : kDays) known = known || d == word;
    if (!known) return fail("bad day-of-week");
    c.SkipFws();
    if (!c.Eat(',')) return fail("missing comma");
    c.SkipFws();
  } else {
    c.i = mark;
  }
  auto day = c.Digits(1, 2);
  if (!day) return fail("bad day");
  c.SkipFws();
  word = c.Word();
  int month = 0;
  for (size_t k = 0; k < kMonths.size(); ++k) {
    if (kMonths[k] == word) month = static_cast<int>(k) + 1;
  }
  if (month == 0) return fail("bad month");
  c.SkipFws();
  auto year = c.Digits(4, 4);
  if (!year) return fail("bad year");
  c.SkipFws();
  auto hour = c.Digits(2, 2);
  if (!hour || !c.Eat(':')) return fail("bad hour");
  auto minute = c.Digits(2, 2);
  if (!minute) return fail("bad minute");
  int second = 0;
  if (c.Eat(':')) {
    auto s = c.Digits(2, 2);
    if (!s) return fail("bad second");
    second = *s;
  }
  c.SkipFws();
  int sign = 0;
  if (c.Eat('+')) sign = 1;
  else if (c.Eat('-')) sign = -1;
  if (sign == 0) return fail("bad zone");
  auto zone = c.Digits(4, 4);
  if (!zone) return fail("bad zone");
  c.SkipFws();
  // Anything left over is an error, which is why extractEmailTimeSent cuts a comment in
  // parentheses off the Date value first.
  if (c.i != text.size()) return fail("trailing text");
  // A second of 60 is let through for leap seconds and counts as the first second of the next
  // minute. The last two digits of the zone are minutes, so +0575 is refused.
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || second > 60 || *zone % 100 > 59) {
    return fail("field out of range");
  }
  const std::int64_t days = base::DaysFromCivil(*year, static_cast<unsigned>(month), static_cast<unsigned>(*day));
  // Zones east of UTC are positive and get subtracted: +0530 gives 5 * 3600 + 30 * 60 = 19800, so
  // local 05:30 becomes 00:00 UTC.
  const std::int64_t offset = sign * ((*zone / 100) * 3600 + (*zone % 100) * 60);
  return days * 86400 + *hour * 3600 + *minute * 60 + second - offset;
}

std::int64_t extractEmailTimeSent(std::string_view date, std::string_view received) {
  // A non-empty Date value decides alone: when it cannot be read, the result is kZeroTime and
  // Received is not consulted.
  if (!date.empty()) {
    std::string_view text = date.substr(0, date.find('('));
    return ParseDateBoth(base::TrimSpace(text));
  }
  if (received.empty()) return 0;
  const size_t semi = received.rfind(';');
  std::string_view last = semi == std::string_view::npos ? received : received.substr(semi + 1);
  last = TrimChars(TrimChars(last, " "), "\r\n");
  return ParseDateBoth(last);
}

std::string GetEmailSubjectByRegex(std::string_view raw) {
  static constexpr std::string_view kKey = "Subject:";
  const size_t at = raw.find(kKey);
  if (at == std::string_view::npos) return "";
  // The value may start on the next line: "Subject:\r\n Hello\r\n" gives the capture " Hello\r",
  // whose ends are trimmed after decoding.
  size_t q = at + kKey.size();
  while (q < raw.size() && (raw[q] == '\r' || raw[q] == '\n')) ++q;
  // Nothing but line ends up to the end of the text: the capture holds at most a CR.
  if (q >= raw.size()) return "";
  const size_t end = raw.find('\n', q);
  std::string_view capture = raw.substr(q, end == std::string_view::npos ? std::string_view::npos : end - q);
  const std::string decoded = DecodeMailHeader(capture);
  // Line ends must go before blanks: "Hello \r" trimmed the other way round would keep its last
  // blank.
  return std::string(TrimChars(TrimChars(decoded, "\r\n"), " "));
}

base::Result<std::string> ReadRawHeaderField(std::string_view raw, std::string_view name) {
  std::optional<std::string> found;
  std::string current_name;
  std::string current_value;
  bool have_field = false;
  // A field is complete only when the next one starts or the block ends, because folded lines may
  // still be added to it. The first match is kept, but reading goes on, so a malformed line
  // further down still fails the whole call.
  auto finish = [&] {
    if (have_field && !found && base::EqualsFold(current_name, name)) found = current_value;
    have_field = false;
  };
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t eol = raw.find('\n', pos);
    std::string_view line = raw.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? raw.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // end of the header block
    if (line.front() == ' ' || line.front() == '\t') {
      if (!have_field) return base::MakeError("mail: malformed MIME header initial line: " + std::string(line));
      // A folded line is joined with one blank whatever its indent: "a" followed by "\t  b" gives
      // "a b".
      current_value.push_back(' ');
      current_value.append(base::TrimSpace(line));
      continue;
    }
    finish();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return base::MakeError("mail: malformed MIME header line: " + std::string(line));
    }
    // A field name is printable ASCII without blanks, so "Subject :" is malformed.
    for (size_t k = 0; k < colon; ++k) {
      const auto ch = static_cast<unsigned char>(line[k]);
      if (ch <= 0x20 || ch >= 0x7F) return base::MakeError("mail: malformed MIME header line: " + std::string(line));
    }
    current_name = std::string(line.substr(0, colon));
    current_value = std::string(base::TrimSpace(line.substr(colon + 1)));
    have_field = true;
  }
  finish();
  return found.value_or("");
}

// Falls back in steps. A malformed header block or an unknown charset keeps the given subject. Any
// other decoding error counts as empty text, and when the given subject is empty too, the raw text
// is searched. Otherwise the one with more bytes wins, and a tie keeps the given subject.
std::string ExtractEmailSubject(std::string_view subject, std::string_view raw) {
  auto field = ReadRawHeaderField(raw, "Subject");
  if (!field) {
    base::log::Error("ExtractEmailSubject: read message error", field.error());
    return std::string(subject);
  }
  auto decoded = DecodeMailHeaderForSubject(*field);
  if (!decoded && isUnknownCharSetError(decoded.error())) return std::string(subject);
  const std::string text = decoded ? decoded.value() : std::string();
  if (text.empty() && subject.empty()) return GetEmailSubjectByRegex(raw);
  if (subject.size() < text.size()) return text;
  return std::string(subject);
}

std::string RemoveNewlinesFromString(std::string_view text) {
  std::string s = base::ReplaceAll(std::string(text), "\r\n", "");
  s = base::ReplaceAll(std::move(s), "\r", "");
  return base::ReplaceAll(std::move(s), "\n", "");
}

std::string UrlSafeBase64Encode(std::string_view bytes) {
  return base::ReplaceAll(base::Base64Encode(bytes), "+/", "-_");
}

std::string GetHtmlEmailFromPlainText(std::string_view text) {
  static constexpr std::string_view kHead =
      "<html lang=\"en\">\n\t\t\t\t\t\t<head>\n\t\t\t\t\t\t\t<meta http-equiv=\"Content-Type\" "
      "content=\"text/html; charset=utf-8\">\n\t\t\t\t\t\t</head>\n\t\t\t\t\t\t<body>\n\t\t\t\t\t\t";
  static constexpr std::string_view kTail = "\n\t\t\t\t\t\t</body>\n\t\t\t\t\t</html>\n";
  std::string out(kHead);
  out.reserve(kHead.size() + text.size() + kTail.size() + 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      case '\r':
        // CRLF is one line end, so its "\n" is skipped here; a lone CR or LF gives a break of its
        // own.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out.append("<br>");
        break;
      case '\n': out.append("<br>"); break;
      default: out.push_back(c);
    }
  }
  out.append(kTail);
  return out;
}

bool isReadPartsError(const base::Error& error) {
  return error.message.find("multiple Read calls return no data or error") != std::string::npos;
}

// Looks for the message text that ConvertToUtf8 sets, so the two must change together; otherwise
// ExtractEmailSubject would no longer keep the given subject for such a charset.
bool isUnknownCharSetError(const base::Error& error) {
  return error.message.find("unknown charset") != std::string::npos;
}

}  // namespace qvx::mime
