#pragma once
// Time formatting and parsing. Times are Unix seconds in 64-bit integers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::base {

std::int64_t NowUnix();
std::int64_t NowUnixMillis();

// "2006-01-02T15:04:05Z" (UTC) or with the local offset when local is true.
std::string FormatRfc3339(std::int64_t unix_seconds, bool local = false);
// Accepts fractional seconds and "Z" or a numeric offset.
std::optional<std::int64_t> ParseRfc3339(std::string_view text);

// A stored date-time as RFC 3339 text: "2006-01-02 15:04:05" without a zone is UTC and
// becomes "2006-01-02T15:04:05Z"; a text with its zone only gets the "T"; fractional
// seconds stay, outer blanks go. Any other text, the empty one included, comes back as it is.
std::string DateTimeToRfc3339(std::string_view text);

// t + seconds, held at the ends of the 64-bit range instead of wrapping.
std::int64_t AddSeconds(std::int64_t t, std::int64_t seconds);

// "Mon, 02 Jan 2006 15:04:05 -0700" in local time (or UTC with "+0000").
std::string FormatRfc5322(std::int64_t unix_seconds, bool local = true);
// Lenient RFC 5322 / RFC 822 date parser: optional weekday, 2- or 4-digit years, optional
// seconds, numeric offsets, obsolete zone names, trailing comments.
std::optional<std::int64_t> ParseRfc5322(std::string_view text);

// Local offset from UTC in seconds at the given moment.
long LocalUtcOffset(std::int64_t unix_seconds);
// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(int year, unsigned month, unsigned day);

}  // namespace qvx::base
