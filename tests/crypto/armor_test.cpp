#include "crypto/armor.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "crypto/pgp.hpp"

namespace qvx::crypto {
namespace {

std::string CrcLine(std::string_view data) {
  const auto crc = base::Crc24(data);
  return "=" + base::Base64Encode(std::string{static_cast<char>(crc >> 16), static_cast<char>((crc >> 8) & 0xFF),
                                              static_cast<char>(crc & 0xFF)});
}

TEST(Crc24, KnownAnswers) {
  EXPECT_EQ(base::Crc24(""), 0xB704CEu);  // the initial value
  EXPECT_EQ(base::Crc24("123456789"), 0x21CF02u);
}

TEST(Armor, WritesHeadersSixtyFourColumnsAndChecksum) {
  const std::string data(100, '\x7f');
  const std::string armored = ArmorWithType(data, "PGP MESSAGE");
  const auto lines = base::Split(armored, "\n");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "-----BEGIN PGP MESSAGE-----");
  EXPECT_EQ(lines[1], "Version: Quorvex Version 1.3.0");
  EXPECT_TRUE(lines[2].starts_with("Comment: "));
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4].size(), 64u);
  EXPECT_EQ(lines[5].size(), 64u);
  EXPECT_EQ(lines[4] + lines[5] + lines[6], base::Base64Encode(data));
  EXPECT_EQ(lines[7], CrcLine(data));
  EXPECT_EQ(lines[8], "-----END PGP MESSAGE-----");
  EXPECT_FALSE(armored.ends_with("\n"));

  auto block = Unarmor(armored);
  ASSERT_TRUE(block.ok()) << block.error().message;
  EXPECT_EQ(block->type, "PGP MESSAGE");
  EXPECT_EQ(block->body, data);
  EXPECT_EQ(block->headers.size(), 2u);
  EXPECT_EQ(block->end, armored.size());
}

TEST(Armor, NoHeadersStillHasTheEmptyLine) {
  const std::string armored = ArmorWithHeaders("abc", "QVX MESSAGE", {});
  EXPECT_EQ(armored, "-----BEGIN QVX MESSAGE-----\n\nYWJj\n" + CrcLine("abc") + "\n-----END QVX MESSAGE-----");
}

TEST(Armor, ReaderToleratesPastedLayoutAndChecksCrc) {
  const std::string data = "some binary \x01\x02 data that spans more than one line of base64 text, surely";
  std::string armored = ArmorWithType(data, "PGP PUBLIC KEY BLOCK");
  // CR LF line ends, no checksum line, missing blank line after no headers.
  const std::string crlf = base::ReplaceAll(armored, "\n", "\r\n");
  auto a = Unarmor("junk before\r\n" + crlf + "\r\ntrailing");
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->body, data);

  const std::string bare = ArmorWithHeaders(data, "X", {});
  auto b = Unarmor(base::ReplaceAll(bare, "-----\n\n", "-----\n"));
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(b->body, data);

  // A changed body byte breaks the checksum.
  std::string broken = bare;
  broken[broken.find('\n') + 3] = broken[broken.find('\n') + 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Unarmor(broken).ok());
  EXPECT_FALSE(Unarmor("no armor at all").ok());
  EXPECT_FALSE(Unarmor("-----BEGIN X-----\n\nYWJj\n").ok());               // no END line
  EXPECT_FALSE(Unarmor("-----BEGIN X-----\n\nYWJj\n-----END Y-----").ok());  // END does not match
}

TEST(FormatInvalidArmoredKey, RepairsPastedKeys) {
  const std::string good =
      "-----BEGIN PGP PUBLIC KEY BLOCK-----\nVersion: V\nComment: C\n\nAAAA\nBBBB\n=CCCC\n-----END PGP PUBLIC KEY "
      "BLOCK-----";
  // Windows line ends, blank lines inside the body, no blank line after the headers.
  const std::string pasted =
      "\r\n\r\n-----BEGIN PGP PUBLIC KEY BLOCK-----\r\nVersion: V\r\nComment: C\r\nAAAA\r\n\r\nBBBB\r\n=CCCC\r\n"
      "-----END PGP PUBLIC KEY BLOCK-----\r\n";
  EXPECT_EQ(FormatInvalidArmoredKey(pasted), good);
  EXPECT_EQ(FormatInvalidArmoredKey(good), good);
  // No Version/Comment header: only normalised.
  EXPECT_EQ(FormatInvalidArmoredKey("a\r\nb\r\rc\n\nd\ne\n"), "a\nb\n\nc\n\nd\ne");
  // Four lines or fewer: only normalised, even with headers.
  EXPECT_EQ(FormatInvalidArmoredKey("Version: 1\r\nx\r\n\r\ny\rz"), "Version: 1\nx\n\ny\nz");
}

TEST(CanonicalizeAndTrim, Table) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {"a \t\nb\t", "a\r\nb"},
      {"a  \r\nb", "a  \r\nb"},  // blanks before a CR stay
      {"a\r\nb\nc\r\n", "a\r\nb\r\nc\r\n"},
      {"x\ry", "x\ry"},
      {"\n\n", "\r\n\r\n"},
      {"end   ", "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalizeAndTrim(c.in), c.out) << c.in;
  EXPECT_EQ(TrimNewlines("a \nb \r\nc  "), "a\nb \r\nc");
}

}  // namespace
}  // namespace qvx::crypto
