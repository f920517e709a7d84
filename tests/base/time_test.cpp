/*
 * Converts between Unix seconds and RFC 3339 or RFC 5322 text, rewrites stored date-times for
 * JSON, and adds seconds with saturation. One instant, 1700000000 (2023-11-14 22:13:20 UTC), is
 * the expected answer for many spellings, so a misread zone shows up as a difference in seconds.
 * Text the parsers reject yields an empty result, never a number.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/time.hpp"

using namespace qvx::base;

TEST(Rfc3339, FormatAndParse) {
  EXPECT_EQ(FormatRfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRfc3339(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_EQ(*ParseRfc3339("2023-11-14T22:13:20Z"), 1700000000);
  // 23:13:20 at one hour ahead is 22:13:20 UTC; the fraction leaves no trace in whole seconds.
  EXPECT_EQ(*ParseRfc3339("2023-11-14T23:13:20.123456+01:00"), 1700000000);
  EXPECT_EQ(*ParseRfc3339("2023-11-14T17:13:20-05:00"), 1700000000);
  for (const char* bad : {"", "2023-11-14", "2023-13-14T00:00:00Z", "2023-11-14T22:13:20", "x2023-11-14T22:13:20Z"})
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
}

// What the store keeps in a date-time column, as JSON answers give it.
TEST(Rfc3339, StoredDateTimesAnswerWithTheirZone) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-17 15:19:14", "2026-12-17T15:19:14Z"},  // bare: UTC
      {"2026-12-17 15:19:14.25", "2026-12-17T15:19:14.25Z"},
      {"2026-12-17 15:19:14.123+00:00", "2026-12-17T15:19:14.123+00:00"},
      {"2026-12-17T16:19:14+01:00", "2026-12-17T16:19:14+01:00"},
      {"2026-12-17T15:19:14Z", "2026-12-17T15:19:14Z"},
      {" 2026-12-17 15:19:14 ", "2026-12-17T15:19:14Z"},
      {"", ""},
      {"yesterday", "yesterday"},
      {"2026-12-17", "2026-12-17"},
  };
  // Text that is not a full date and time, such as a lone date, comes back unchanged.
  for (const auto& [stored, want] : cases) EXPECT_EQ(DateTimeToRfc3339(stored), want) << stored;
}

TEST(Seconds, AddingSaturatesAtTheEndsOfTheRange) {
  EXPECT_EQ(AddSeconds(1700000000, 300), 1700000300);
  EXPECT_EQ(AddSeconds(1700000000, -300), 1699999700);
  // This sum does not fit in 64 bits, so it stops at the limit instead of wrapping.
  EXPECT_EQ(AddSeconds(1700000000, INT64_MAX), INT64_MAX);
  EXPECT_EQ(AddSeconds(-1700000000, INT64_MIN), INT64_MIN);
  EXPECT_EQ(AddSeconds(INT64_MAX, 0), INT64_MAX);
}

TEST(Rfc5322, LenientParse) {
  // PST is eight hours behind, so 14:13:20 means 22:13:20 UTC; missing seconds count as 0, hence
  // the 20 less.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 +0000", 1700000000},
      {"14 Nov 2023 23:13:20 +0100", 1700000000},
      {"Tue, 14 Nov 2023 17:13:20 -0500 (EST)", 1700000000},
      {"Tue,14 Nov 2023 22:13:20 GMT", 1700000000},
      {"Tue, 14 Nov 23 14:13:20 PST", 1700000000},
      {"Tue, 14 Nov 2023 22:13 +0000", 1700000000 - 20},
      {"  Tue, 14 November 2023 22:13:20 UT", 1700000000},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseRfc5322(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, want) << text;
  }
  for (const char* bad : {"", "yesterday", "32 Nov 2023 10:00:00 +0000", "14 Foo 2023 10:00 +0000"})
    EXPECT_FALSE(ParseRfc5322(bad).has_value()) << bad;
}

TEST(Rfc5322, FormatRoundTrips) {
  EXPECT_EQ(FormatRfc5322(1700000000, false), "Tue, 14 Nov 2023 22:13:20 +0000");
  // 951782400 is 29 February 2000, a leap day.
  for (std::int64_t t : {0LL, 1700000000LL, 951782400LL}) EXPECT_EQ(*ParseRfc5322(FormatRfc5322(t, true)), t);
}
