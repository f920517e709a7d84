/*
 * Converts between Unix seconds and the RFC 3339 and RFC 5322 text forms. Formatting goes through
 * Broken to get calendar fields. Parsing moves a Cursor across the text, checks the ranges and
 * lets DaysFromCivil turn the date into days; the zone offset is then subtracted to reach UTC.
 * Text that does not fit makes the parsers return nullopt.
 */
#include "base/time.hpp"

#include <cctype>
#include <chrono>
#include <ctime>
#include <limits>
#include <string>

#include "base/text.hpp"

namespace qvx::base {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The _r calls fill the tm given here instead of a static one shared between threads.
std::tm Broken(std::int64_t t, bool local) {
  std::tm tm{};
  const auto tt = static_cast<std::time_t>(t);
  if (local) localtime_r(&tt, &tm);
  else gmtime_r(&tt, &tm);
  return tm;
}

// A small cursor over the text being parsed.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  void SkipSpaceAndComments() {
    while (i < s.size()) {
      if (std::isspace(static_cast<unsigned char>(s[i]))) { ++i; continue; }
      if (s[i] == '(') {  // RFC 5322 comment, possibly nested
        // Depth goes 1, 2, 1, 0 across "(a (b) c)", so only the last bracket ends the comment. A
        // comment that is never closed uses up the rest of the text.
        int depth = 0;
        while (i < s.size()) {
          if (s[i] == '(') ++depth;
          else if (s[i] == ')' && --depth == 0) { ++i; break; }
          ++i;
        }
        continue;
      }
      break;
    }
  }
  // Takes at most max_digits digits and leaves further ones for the next step. With fewer than
  // min_digits the cursor goes back and `out` keeps its value.
  bool Number(int min_digits, int max_digits, long& out) {
    std::size_t start = i;
    long v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && static_cast<int>(i - start) < max_digits) {
      v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (static_cast<int>(i - start) < min_digits) { i = start; return false; }
    out = v;
    return true;
  }
  std::string Word() {
    std::size_t start = i;
    while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    return std::string(s.substr(start, i - start));
  }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) { ++i; return true; }
    return false;
  }
};

}  // namespace

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t NowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end of the year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives -400 / 400 = -1, not 0.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March is month 0 and February month 11. 1 January gives (153 * 10 + 2) / 5 = 306, the days
  // from March to December.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

long LocalUtcOffset(std::int64_t unix_seconds) { return Broken(unix_seconds, true).tm_gmtoff; }

std::string FormatRfc3339(std::int64_t t, bool local) {
  const std::tm tm = Broken(t, local);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  const long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  // The sign is printed by itself, so hours and minutes come from the absolute value: -12600 gives
  // "-03:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  return out + buf;
}

std::optional<std::int64_t> ParseRfc3339(std::string_view text) {
  Cursor c{TrimSpace(text)};
  long y, mo, d, h, mi, se;
  if (!c.Number(4, 4, y) || !c.Eat('-') || !c.Number(2, 2, mo) || !c.Eat('-') || !c.Number(2, 2, d)) return std::nullopt;
  if (!(c.Eat('T') || c.Eat('t') || c.Eat(' '))) return std::nullopt;
  if (!c.Number(2, 2, h) || !c.Eat(':') || !c.Number(2, 2, mi) || !c.Eat(':') || !c.Number(2, 2, se)) return std::nullopt;
  if (c.Eat('.')) {
    long frac;
    // The fraction is read only to get past it, as the result is in whole seconds. A tenth digit
    // stays unread and then fails as a zone.
    if (!c.Number(1, 9, frac)) return std::nullopt;
  }
  long off = 0;
  if (c.Eat('Z') || c.Eat('z')) {
  } else if (!c.done() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
    const bool neg = c.s[c.i] == '-';
    ++c.i;
    long oh, om;
    if (!c.Number(2, 2, oh) || !c.Eat(':') || !c.Number(2, 2, om)) return std::nullopt;
    // East of UTC is positive and is subtracted at the end: 10:00 with "+02:00" is 08:00 UTC.
    off = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // A second of 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (!c.done() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return DaysFromCivil(static_cast<int>(y), static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
         h * 3600 + mi * 60 + se - off;
}

std::string DateTimeToRfc3339(std::string_view text) {
  std::string out(TrimSpace(text));
  if (!ParseRfc3339(out)) {
    // A text that parses only once "Z" is added lacked nothing but its zone.
    if (!ParseRfc3339(out + "Z")) return std::string(text);
    out += 'Z';
  }
  out[10] = 'T';  // the date is always ten characters
  return out;
}

std::int64_t AddSeconds(std::int64_t t, std::int64_t seconds) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(t, seconds, &sum)) return sum;
  // A sum can only overflow in the direction of `seconds`, so its sign picks the end of the range.
  return seconds > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::string FormatRfc5322(std::int64_t t, bool local) {
  const std::tm tm = Broken(t, local);
  const long off = local ? tm.tm_gmtoff : 0;
  const long a = off < 0 ? -off : off;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', a / 3600,
                (a / 60) % 60);
  return buf;
}

std::optional<std::int64_t> ParseRfc5322(std::string_view text) {
  Cursor c{text};
  c.SkipSpaceAndComments();
  // Optional day of the week.
  {
    const std::size_t save = c.i;
    const std::string w = c.Word();
    if (!w.empty()) {
      c.SkipSpaceAndComments();
      // Without a comma the cursor returns to just behind the word, so "Mon 02 Jan 2006 15:04"
      // parses too.
      if (!c.Eat(',')) c.i = save + w.size();
    } else {
      c.i = save;
    }
  }
  c.SkipSpaceAndComments();
  long day, year, h, mi, se = 0;
  if (!c.Number(1, 2, day)) return std::nullopt;
  c.SkipSpaceAndComments();
  // The dashes are optional here and before the year, which lets "02-Jan-2006" through.
  c.Eat('-');
  const std::string mon = c.Word();
  int month = 0;
  // The first three letters decide, without case: "JAN" and "January" both give 1.
  for (int k = 0; k < 12; ++k)
    if (mon.size() >= 3 && EqualsFold(mon.substr(0, 3), kMonths[k])) month = k + 1;
  if (!month) return std::nullopt;
  c.SkipSpaceAndComments();
  c.Eat('-');
  const std::size_t ystart = c.i;
  if (!c.Number(2, 4, year)) return std::nullopt;
  const std::size_t ydigits = c.i - ystart;
  // Two digits pivot at 50: 49 is 2049 and 50 is 1950. Three digits count from 1900, so 106 is
  // 2006.
  if (ydigits == 2) year += year < 50 ? 2000 : 1900;
  else if (ydigits == 3) year += 1900;
  c.SkipSpaceAndComments();
  if (!c.Number(1, 2, h) || !c.Eat(':') || !c.Number(2, 2, mi)) return std::nullopt;
  if (c.Eat(':') && !c.Number(2, 2, se)) return std::nullopt;
  c.SkipSpaceAndComments();
  long off = 0;
  if (!c.done() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
    const bool neg = c.s[c.i] == '-';
    ++c.i;
    long z;
    const std::size_t zs = c.i;
    if (!c.Number(4, 4, z)) return std::nullopt;
    (void)zs;
    // "+0530" is read as 530: 5 hours and 30 minutes, or 19800 seconds.
    off = ((z / 100) * 3600 + (z % 100) * 60) * (neg ? -1 : 1);
  } else {
    // A missing or unknown zone name leaves the offset at 0, so the time is taken as UTC.
    const std::string zone = ToUpper(c.Word());
    static const std::pair<const char*, int> kZones[] = {{"UT", 0},   {"GMT", 0},  {"Z", 0},    {"EST", -5},
                                                          {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7},
                                                          {"MDT", -6}, {"PST", -8}, {"PDT", -7}, {"UTC", 0}};
    for (const auto& [name, hours] : kZones)
      if (zone == name) off = hours * 3600L;
  }
  if (day < 1 || day > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return DaysFromCivil(static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         h * 3600 + mi * 60 + se - off;
}

}  // namespace qvx::base
