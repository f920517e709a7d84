#include "mime/word_decoder.hpp"

#include <gtest/gtest.h>

#include "mime/charset.hpp"
#include "mime/header_text.hpp"

namespace qvx::mime {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

const WordDecoder& Decoder() {
  static const WordDecoder d{[](const std::string& cs, std::string_view b) { return ConvertToUtf8(cs, b); }};
  return d;
}

TEST(WordDecoder, DecodesTableOfWords) {
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"=?utf-8?B?SGVsbG8=?= =?utf-8?Q?_World?=", "Hello World"},
      {"=?utf-8?b?SGVsbG8=?=\r\n =?UTF-8?q?_World?=", "Hello World"},  // folded, either letter case
      {"a =?utf-8?Q?b?= c", "a b c"},
      {"=?utf-8?Q?a?= x =?utf-8?Q?b?=", "a x b"},
      {"=?utf-8?B?SGVsbG8h=?=", "Hello!"},            // surplus "=": second try succeeds
      {"=?utf-8?B?SGVsbG8?=", "=?utf-8?B?SGVsbG8?="},  // missing padding: stays as written
      {"=?utf-8?Q?=ZZ?=", "=?utf-8?Q?=ZZ?="},
      {"=?utf-8?Q?=4?=", "=?utf-8?Q?=4?="},
      {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"=?utf-8?Q?a", "=?utf-8?Q?a"},
      {"x =?utf-8", "x =?utf-8"},
      {"=?utf-8?Q?", "=?utf-8?Q?"},
      {"=?us-ascii?Q?=E9?=", "\xEF\xBF\xBD"},
      {"=?ISO-8859-1?Q?caf=E9?=", "caf\xC3\xA9"},
      {"=?ISO-8859-2?Q?=A3?=", "\xC5\x81"},           // Ł: the real ISO-8859-2 table
      {"=?iso-8859-15?Q?=A4?=", "\xE2\x82\xAC"},      // €
      {"=?windows-1252?Q?=80?=", "\xE2\x82\xAC"},
      {"=?koi8-r?B?8A==?=", "\xD0\x9F"},              // П
      {"=?ISO-2022-JP?B?GyRCJDMkcyRLJEEkTxsoQg==?=", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"},
      {"=?gb2312?B?xOO6ww==?=", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"=?utf-8?Q?bad_=FF_byte?=", "bad \xEF\xBF\xBD byte"},  // invalid UTF-8 becomes U+FFFD
      {"=?utf-8?Q?a?==?utf-8?Q?b?=", "ab"},
      {"pre=?utf-8?Q?x?=post", "prexpost"},
      {"=?utf-8?Q?x=?utf-8?Q?y?=", "=?utf-8?Q?xy"},  // the outer "word" fails, the inner one decodes
      // One character split across adjacent words of one charset is whole again.
      {"=?utf-8?Q?=D0=B4=D0=BE=D1=81=D1=82=D0=B0=D0=B2=D0=BB=D0?= =?utf-8?Q?=B5=D0=BD=D0=BE?=",
       "\xD0\xB4\xD0\xBE\xD1\x81\xD1\x82\xD0\xB0\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xBE"},
      {"=?gb2312?B?xA==?=\r\n =?GB2312?B?47rD?=", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      // Words apart, or of two charsets, are read one by one.
      {"=?utf-8?Q?=D0?= x =?utf-8?Q?=B4?=", "\xEF\xBF\xBD x \xEF\xBF\xBD"},
      {"=?utf-8?Q?=D0?= =?iso-8859-1?Q?=B5?=", "\xEF\xBF\xBD\xC2\xB5"},
  };
  for (const auto& c : cases) {
    auto r = Decoder().DecodeHeader(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.input;
  }
}

TEST(WordDecoder, UnknownCharsetFailsWholeValue) {
  for (const char* input : {"=?x-no-such-charset?Q?a?=", "ok =?klingon?B?8A==?="}) {
    auto r = Decoder().DecodeHeader(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_TRUE(isUnknownCharSetError(r.error())) << r.error().message;
  }
  // Without a reader, only UTF-8 and US-ASCII are handled.
  WordDecoder bare;
  EXPECT_FALSE(bare.DecodeHeader("=?iso-8859-1?Q?a?=").ok());
  EXPECT_EQ(*bare.DecodeHeader("=?utf-8?Q?a?="), "a");
}

TEST(Charset, ConvertsAndRepairs) {
  EXPECT_EQ(*ConvertToUtf8("UTF-8", "a\xC3\x28"), "a\xEF\xBF\xBD(");
  EXPECT_EQ(*ConvertToUtf8("latin1", "\xE9"), "\xC3\xA9");
  EXPECT_EQ(*ConvertToUtf8("Shift_JIS", "\x82\xA0"), "\xE3\x81\x82");
  EXPECT_FALSE(ConvertToUtf8("", "x").ok());
  EXPECT_EQ(ValidUtf8("\xED\xA0\x80x"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx");  // surrogate half
  EXPECT_TRUE(IsValidUtf8("\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace qvx::mime
