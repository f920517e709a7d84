/*
 * Tests password encryption from the bottom up: key derivation against a known answer, the AEAD
 * against a published vector, the cipher object that puts its nonce before the ciphertext, then
 * whole armored messages. A payload is a 21-byte version line, 22 characters of unpadded Base64
 * salt, a newline, and then nonce, ciphertext and tag. The fixture encrypts one message for the
 * layout and tampering tests. Malformed payloads are put together by hand and armored, so that
 * they go through the same decrypt call as real ones.
 */
#include "crypto/password_format.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "crypto/armor.hpp"

namespace qvx::crypto {
namespace {

// Dereferences the decoded result unchecked, so the text must be valid hex, as the literals here
// are.
std::string Hex(std::string_view text) { return *base::HexDecode(text); }

// Fixes the derivation itself: a changed cost setting or output length gives other bytes than
// these 32, and messages already written would no longer open.
TEST(PasswordFormat, Argon2idKnownAnswer) {
  auto key = DeriveMessageKey("password", "somesalt");
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_EQ(base::HexEncode(*key), "716733ba17477e10c0eac8788a61e795df9c5086d785b7de8e295b910fe9fd4a");
}

TEST(PasswordFormat, ChaCha20Poly1305Rfc8439Vector) {
  // RFC 8439 section 2.8.2.
  const std::string key = Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::string nonce = Hex("070000004041424344454647");
  const std::string aad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  // Ciphertext with the 16-byte tag (the last literal) directly behind it, the single string that
  // Seal returns and Open takes.
  const std::string expected = Hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");
  auto sealed = ChaCha20Poly1305::Seal(key, nonce, aad, plaintext);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message;
  EXPECT_EQ(base::HexEncode(*sealed), base::HexEncode(expected));
  auto opened = ChaCha20Poly1305::Open(key, nonce, aad, expected);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plaintext);
  // Flips a ciphertext bit and leaves the tag alone, so Open has to notice the mismatch between
  // them.
  std::string altered = expected;
  altered[0] ^= 1;
  EXPECT_EQ(ChaCha20Poly1305::Open(key, nonce, aad, altered).error().message, "invalid data or password");
}

TEST(PasswordFormat, CipherKeyLengthAndRoundTrip) {
  EXPECT_EQ(NewChaCha20Poly1305(std::string(31, 'k')).error().message, "chacha20poly1305: bad key length");
  auto cipher = NewChaCha20Poly1305(std::string(32, 'k'));
  ASSERT_TRUE(cipher.ok());
  auto sealed = cipher->Encrypt("hello");
  ASSERT_TRUE(sealed.ok());
  // A 12-byte nonce, five bytes of text and a 16-byte tag: 33 bytes. The five bytes of "short"
  // below cannot even hold the nonce.
  EXPECT_EQ(sealed->size(), 12u + 5u + 16u);
  EXPECT_EQ(*cipher->Decrypt(*sealed), "hello");
  EXPECT_EQ(cipher->Decrypt("short").error().message, "cipher text is too short");
}

// Builds a payload by hand around the real version line, for the malformed cases.
struct Payload {
  // The defaults give a valid 44-byte start (21 + 22 + 1), so a case that changes one field fails
  // because of that field.
  std::string version = QvxVersionLine();
  std::string salt = base::Base64EncodeRaw(std::string(16, 's'));
  // Everything after the salt's newline: nonce, ciphertext and tag.
  std::string rest;
  std::string Text() const { return version + salt + "\n" + rest; }
};

// The armor is well formed, so a refusal comes from the payload.
std::string Armored(std::string_view payload) { return ArmorWithHeaders(payload, kQvxMessageBlockType, {}); }

// Encrypts once for the whole suite, as Argon2id is slow by design. The tests share both strings
// and must alter copies only.
class PasswordMessage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto armored = EncryptStringToArmor("secret text \xc3\xa9", "pw");
    ASSERT_TRUE(armored.ok()) << armored.error().message;
    armored_ = new std::string(*armored);
    payload_ = new std::string(Unarmor(*armored)->body);
  }
  static void TearDownTestSuite() {
    delete armored_;
    delete payload_;
  }
  static std::string* armored_;
  static std::string* payload_;
};
std::string* PasswordMessage::armored_ = nullptr;
std::string* PasswordMessage::payload_ = nullptr;

// Offsets: version 0-20, salt 21-42, newline 43, nonce 44-55, ciphertext from 56, tag in the last
// 16 bytes. The text is 14 bytes because the accented letter takes two in UTF-8, which makes 86 in
// all.
TEST_F(PasswordMessage, LayoutAndRoundTrip) {
  EXPECT_EQ(QvxVersionLine().size(), 21u);
  EXPECT_TRUE(armored_->starts_with("-----BEGIN QVX MESSAGE-----\n\n"));
  EXPECT_TRUE(armored_->ends_with("\n-----END QVX MESSAGE-----"));
  ASSERT_EQ(payload_->size(), 56u + 14u + 16u);
  EXPECT_EQ(payload_->substr(0, 21), QvxVersionLine());
  EXPECT_EQ(base::Base64DecodeRawStrict(payload_->substr(21, 22))->size(), 16u);
  EXPECT_EQ((*payload_)[43], '\n');
  auto plain = DecryptArmorToBinary(*armored_, "pw");
  ASSERT_TRUE(plain.ok()) << plain.error().message;
  EXPECT_EQ(*plain, "secret text \xc3\xa9");
  // Another block type decrypts as well.
  EXPECT_EQ(*DecryptArmorToBinary(ArmorWithHeaders(*payload_, "PGP MESSAGE", {}), "pw"), "secret text \xc3\xa9");
}

TEST_F(PasswordMessage, WrongPasswordAndAlteredBytes) {
  EXPECT_EQ(DecryptArmorToBinary(*armored_, "PW").error().message, "invalid data or password");
  // Damage to either part must read exactly like a wrong password.
  for (std::size_t at : {payload_->size() - 1, std::size_t{56}, std::size_t{60}}) {  // tag, ciphertext
    std::string altered = *payload_;
    altered[at] ^= 0x01;
    EXPECT_EQ(DecryptArmorToBinary(Armored(altered), "pw").error().message, "invalid data or password") << at;
  }
}

TEST(PasswordFormat, EmptyTextAndFreshSaltAndNonce) {
  auto a = EncryptStringToArmor("", "pw");
  auto b = EncryptStringToArmor("", "pw");
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string pa = Unarmor(*a)->body;
  const std::string pb = Unarmor(*b)->body;
  // 56 + 0 + 16: with no text, the bytes from 56 on are the tag alone.
  EXPECT_EQ(pa.size(), 72u);
  EXPECT_NE(pa.substr(21, 22), pb.substr(21, 22));  // salt
  EXPECT_NE(pa.substr(44, 12), pb.substr(44, 12));  // nonce
  EXPECT_NE(pa.substr(56), pb.substr(56));          // tag (and ciphertext)
  EXPECT_EQ(*DecryptArmorToBinary(*a, "pw"), "");
  EXPECT_EQ(*DecryptArmorToBinary(*b, "pw"), "");
}

TEST(PasswordFormat, MalformedPayloads) {
  Payload crlf;
  // Goes in before the final newline, so the version line ends in CR LF.
  crlf.version.insert(crlf.version.size() - 1, "\r");
  Payload other;
  other.version[3] ^= 0x20;
  Payload stray_bits;  // 22 characters, last one with non-zero unused bits
  // Sixteen 's' bytes encode to a salt ending in 'w' (110000), whose low four bits are unused. 'x'
  // is 110001: the same 16 bytes with a stray bit set.
  stray_bits.salt.back() = stray_bits.salt.back() == 'x' ? 'y' : 'x';
  Payload fifteen;
  fifteen.salt = base::Base64EncodeRaw(std::string(15, 's'));
  Payload seventeen;
  seventeen.salt = base::Base64EncodeRaw(std::string(17, 's'));
  Payload empty_rest;
  Payload eleven;
  eleven.rest = std::string(11, 'n');
  Payload twelve;
  // Exactly a nonce with nothing behind it: long enough for the length check, so it fails at
  // authentication instead.
  twelve.rest = std::string(12, 'n');
  Payload twenty_seven;
  // 12 + 15 bytes, one short of a nonce and a whole tag.
  twenty_seven.rest = std::string(27, 'n');

  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {"no line end at all", "EOF"},
      {crlf.Text(), "expected qvx version string"},
      {other.Text(), "expected qvx version string"},
      {QvxVersionLine() + "AAAA", "malformed binary data"},
      {fifteen.Text(), "malformed binary data"},
      {seventeen.Text(), "malformed binary data"},
      {empty_rest.Text(), "cipher text is too short"},
      {eleven.Text(), "cipher text is too short"},
      {twelve.Text(), "invalid data or password"},
      {twenty_seven.Text(), "invalid data or password"},
  };
  for (const auto& c : cases) {
    auto r = DecryptArmorToBinary(Armored(c.payload), "pw");
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.error().message, c.error) << c.payload;
  }
  // The stray bit must not be reported as a malformed salt; the payload still fails, since nothing
  // follows its salt.
  auto bits = DecryptArmorToBinary(Armored(stray_bits.Text()), "pw");
  ASSERT_FALSE(bits.ok());
  EXPECT_NE(bits.error().message, "malformed binary data");
  EXPECT_FALSE(DecryptArmorToBinary("not armored", "pw").ok());
}

}  // namespace
}  // namespace qvx::crypto
