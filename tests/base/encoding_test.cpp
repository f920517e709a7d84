/*
 * Holds the encoders, digests and escapes to fixed answers and checks which malformed input the
 * decoders refuse. The Base64, hex and URL decoders report bad input through an empty result, so
 * tests dereference it just where success is expected. QuotedPrintableDecode() returns plain text
 * instead and keeps what it cannot decode.
 */
#include <gtest/gtest.h>

#include "base/encoding.hpp"

using namespace qvx::base;

TEST(Base64, KnownAnswersAndStrictness) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(*Base64Decode(encoded), plain);
  }
  EXPECT_EQ(Base64EncodeRaw("fo"), "Zm8");
  // The bytes FB FF split into the values 62, 63 and 60. The first two are where the alphabets
  // differ: "+/" in the standard one, "-_" here.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8=");
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");
  EXPECT_EQ(*Base64Decode("Zm8"), "fo");  // padding optional
  EXPECT_FALSE(Base64Decode("Zm9v!").has_value());
  // One character carries 6 bits, too few for a byte.
  EXPECT_FALSE(Base64Decode("Z").has_value());
  EXPECT_FALSE(Base64Decode("Zg==Zg==").has_value());
  EXPECT_EQ(*Base64DecodeRawStrict("Zm8"), "fo");
  EXPECT_FALSE(Base64DecodeRawStrict("Zm8=").has_value());
  // Three characters hold 18 bits for two bytes, so the last two bits must be zero. "8" is 60
  // (111100) and passes; "9" is 61 (111101) and does not.
  EXPECT_FALSE(Base64DecodeRawStrict("Zm9").has_value());  // stray bits
  EXPECT_FALSE(Base64DecodeRawStrict("Zm\n8").has_value());
  EXPECT_EQ(WrapLines("abcdefg", 3), "abc\r\ndef\r\ng");
  EXPECT_EQ(WrapLines("abcdef", 3), "abc\r\ndef");
}

TEST(QuotedPrintable, RoundTripAndLineRules) {
  EXPECT_EQ(QuotedPrintableEncode("a=b"), "a=3Db");
  EXPECT_EQ(QuotedPrintableEncode("caf\xC3\xA9"), "caf=C3=A9");
  EXPECT_EQ(QuotedPrintableEncode("end \nnext"), "end=20\r\nnext");  // blank before a break
  const std::string long_line(200, 'x');
  const std::string encoded = QuotedPrintableEncode(long_line);
  for (const auto& line : {encoded.substr(0, encoded.find("\r\n"))}) EXPECT_LE(line.size(), 76u);
  EXPECT_EQ(QuotedPrintableDecode(encoded), long_line);
  // "=" at a line end joins the lines, and "=ZZ" stays as written because it is not hex.
  EXPECT_EQ(QuotedPrintableDecode("a=3Db=\r\nc =ZZ"), "a=bc =ZZ");
  // The break is already CRLF, because the encoder turns a bare "\n" into "\r\n" and the bytes
  // would then differ.
  const std::string bytes = "\x01\x02 tab\there \xFF\r\nline two=";
  EXPECT_EQ(QuotedPrintableDecode(QuotedPrintableEncode(bytes)), bytes);
}

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(Crc24(""), 0xB704CEu);
  EXPECT_EQ(Crc24("123456789"), 0x21CF02u);
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Md5Hex("abc", true), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // The length is given because the first byte is zero and would end a C string at once.
  EXPECT_EQ(*HexDecode("00ff10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(HexDecode("0g").has_value());
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

TEST(UrlEscaping, QueryAndPath) {
  EXPECT_EQ(QueryEscape("a b+c/d=é"), "a+b%2Bc%2Fd%3D%C3%A9");
  EXPECT_EQ(PathEscape("a b+c/d"), "a%20b%2Bc%2Fd");
  // The second argument decides whether "+" stands for a blank.
  EXPECT_EQ(*UrlUnescape("a+b%2Bc", true), "a b+c");
  EXPECT_EQ(*UrlUnescape("a+b", false), "a+b");
  EXPECT_FALSE(UrlUnescape("%2", true).has_value());
  EXPECT_FALSE(UrlUnescape("%zz", true).has_value());
}
