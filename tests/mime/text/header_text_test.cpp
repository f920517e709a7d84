/*
 * Runs the header text functions on fixed input and compares the output exactly, from encoded
 * words and sent times to subjects and raw fields. The extractors return a bare value, so a failed
 * read shows up as a fallback value. The strict date parser, the raw field reader and the subject
 * decoder return a result that carries success or an error.
 */
#include "mime/header_text.hpp"

#include <gtest/gtest.h>

namespace qvx::mime {
namespace {

// Byte B1 is U+0105 in ISO-8859-2, which is C4 85 in UTF-8. For an unknown charset the first
// function gives back its input, while the subject variant reports the error.
TEST(DecodeMailHeader, FallsBackToValueOnFailure) {
  EXPECT_EQ(DecodeMailHeader("=?ISO-8859-2?Q?=B1?="), "\xC4\x85");  // ą
  EXPECT_EQ(DecodeMailHeader("=?x-unknown?Q?x?="), "=?x-unknown?Q?x?=");
  auto subject = DecodeMailHeaderForSubject("=?x-unknown?Q?x?=");
  ASSERT_FALSE(subject.ok());
  EXPECT_EQ(subject.error().message, "unknown charset: x-unknown");
}

// 09:30 at +0100 is 08:30 UTC, hence 1678782600 in every readable form.
TEST(ExtractEmailTimeSent, DateReceivedAndFailures) {
  EXPECT_EQ(extractEmailTimeSent("Tue, 14 Mar 2023 09:30:00 +0100 (CET)", ""), 1678782600);
  EXPECT_EQ(extractEmailTimeSent("", "from a by b; Tue, 14 Mar 2023 09:30:00 +0100\r\n"), 1678782600);
  EXPECT_EQ(extractEmailTimeSent("", ""), 0);
  EXPECT_EQ(extractEmailTimeSent("14 Mar 2023 09:30 +0100", ""), 1678782600);
  // Obsolete forms need the lenient parser.
  EXPECT_EQ(extractEmailTimeSent("Tue, 14 Mar 23 08:30:00 GMT", ""), 1678782600);
  // An unreadable date gives the first second of year 1 in UTC, which tells it apart from the 0
  // for two empty inputs.
  EXPECT_EQ(extractEmailTimeSent("not a date", ""), -62135596800);
}

TEST(StrictDate, RejectsObsoleteForms) {
  EXPECT_TRUE(ParseStrictRfc5322Date("Mon, 2 Jan 2006 15:04:05 -0700").ok());
  EXPECT_FALSE(ParseStrictRfc5322Date("Mon, 2 Jan 2006 15:04:05 GMT").ok());
  EXPECT_FALSE(ParseStrictRfc5322Date("Mon, 2 Jan 06 15:04:05 +0000").ok());
  EXPECT_FALSE(ParseStrictRfc5322Date("Xyz, 2 Jan 2006 15:04:05 +0000").ok());
  EXPECT_FALSE(ParseStrictRfc5322Date("2 Jan 2006 25:04:05 +0000").ok());
}

// A longer decoded subject wins, as 11 characters against 5; one that cannot be decoded loses
// although its raw text is longer.
TEST(ExtractEmailSubject, ChoosesLongerDecodedSubject) {
  EXPECT_EQ(ExtractEmailSubject("Hello", "Subject: =?utf-8?Q?Hello_world?=\r\nFrom: a@b\r\n\r\nbody"), "Hello world");
  EXPECT_EQ(ExtractEmailSubject("Hello", "Subject: =?x-unknown?Q?Hello_world?=\r\n\r\n"), "Hello");
  EXPECT_EQ(ExtractEmailSubject("Hello there", "Subject: Hi\r\n\r\n"), "Hello there");
  // Nothing from the header reader: the first "Subject:" line anywhere.
  EXPECT_EQ(ExtractEmailSubject("", "X-A: 1\r\n\r\nSubject: in body \r\n"), "in body");
  // A malformed header block keeps the given subject.
  EXPECT_EQ(ExtractEmailSubject("given", "no colon line\r\n\r\n"), "given");
}

TEST(GetEmailSubjectByRegex, FirstSubjectLine) {
  EXPECT_EQ(GetEmailSubjectByRegex("X-Old-Subject: a\r\nSubject: b\r\n"), "a");
  EXPECT_EQ(GetEmailSubjectByRegex("Subject:\r\n  next line\r\n"), "next line");
  EXPECT_EQ(GetEmailSubjectByRegex("Subject: =?utf-8?B?w6k=?=\r\n"), "\xC3\xA9");
  EXPECT_EQ(GetEmailSubjectByRegex("nothing here"), "");
  EXPECT_EQ(GetEmailSubjectByRegex("Subject:\r\n"), "");
}

TEST(TextUtilities, NewlinesAndBase64) {
  EXPECT_EQ(RemoveNewlinesFromString("a\r\nb\rc\nd"), "abcd");
  EXPECT_EQ(UrlSafeBase64Encode(std::string("\xFB\xFF\xBF", 3)), "-_-_");
  EXPECT_EQ(UrlSafeBase64Encode(std::string("\xFF\xFF\xFF", 3)), "////");
  EXPECT_EQ(UrlSafeBase64Encode(std::string("\xF8", 1)), "+A==");
  EXPECT_EQ(UrlSafeBase64Encode(""), "");
}

TEST(GetHtmlEmailFromPlainText, FixedFrameEscapedText) {
  const std::string empty = GetHtmlEmailFromPlainText("");
  // The frame is 166 bytes, 138 before the text and 28 after it.
  EXPECT_EQ(empty.size(), 166u);
  const std::string head = empty.substr(0, 138);
  const std::string tail = empty.substr(138);
  EXPECT_EQ(GetHtmlEmailFromPlainText("a\r\nb\rc\nd"), head + "a<br>b<br>c<br>d" + tail);
  // Plain text is text: markup in it is shown, never run.
  EXPECT_EQ(GetHtmlEmailFromPlainText("<b>x</b> & \"q\""), head + "&lt;b&gt;x&lt;/b&gt; &amp; &#34;q&#34;" + tail);
}

TEST(RawHeader, UnfoldsAndFindsFirstField) {
  // Unfolding drops the line break and keeps the space. An absent field is a success with an empty
  // value; a block that starts with a folded line is an error.
  auto v = ReadRawHeaderField("Subject: a\r\n b\r\nSubject: second\r\n\r\nSubject: body", "subject");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "a b");
  EXPECT_EQ(*ReadRawHeaderField("From: x\r\n", "Subject"), "");
  EXPECT_FALSE(ReadRawHeaderField(" folded first\r\n", "Subject").ok());
}

}  // namespace
}  // namespace qvx::mime
