// Keys and messages made by other OpenPGP tools: Sequoia's sq and GnuPG write armor with
// several header lines, and GnuPG makes the expired and revoked keys whose use must be
// refused for that cause.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "crypto/pgp.hpp"
#include "gpg_home.hpp"
#include "support/temp_home.hpp"
#include "test_keys.hpp"

namespace qvx::crypto {
namespace {

using testing::GpgHome;
using testing::Keys;

std::string List(const std::string& armored) { return R"([")" + base::Base64Encode(armored) + R"("])"; }

// The error text of a result, or a marker when there was none.
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r.ok() ? "(no error)" : r.error().message;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OtherToolsTest : public ::testing::Test {
 protected:
  qvx::test::TempHome home_;
  GpgHome tools_;
};

// sq writes two Comment lines into every key and certificate: they are read as they are, can
// be encrypted to, and sq opens what we encrypt.
TEST_F(OtherToolsTest, SequoiaCertificateWithTwoCommentLines) {
  const std::string key_file = (tools_.dir() / "sam.key").string();
  auto made = tools_.RunTool("sq", {"key", "generate", "--userid", "Sam <sam@example.org>", "--export", key_file});
  ASSERT_EQ(made.status, 0) << made.err;
  auto cert = tools_.RunTool("sq", {"key", "extract-cert", key_file});
  ASSERT_EQ(cert.status, 0) << cert.err;
  ASSERT_EQ(Count(cert.out, "\nComment: "), 2u) << cert.out;

  auto pub = VerifyPublicKey(cert.out);
  ASSERT_TRUE(pub.ok()) << pub.error().message;
  // The first Comment line is the fingerprint in groups of four.
  const std::string first_comment = cert.out.substr(cert.out.find("Comment: ") + 9, 50);
  EXPECT_EQ(base::ReplaceAll(first_comment.substr(0, first_comment.find('\n')), " ", ""), pub->Fingerprint);
  EXPECT_EQ(pub->UidEmails, R"(["sam@example.org"])");
  // The key file reads too: sq leaves its secrets unprotected, which an import refuses.
  auto key_text = base::ReadFile(key_file);
  ASSERT_TRUE(key_text.ok());
  EXPECT_EQ(Count(*key_text, "\nComment: "), 2u);
  EXPECT_EQ(ErrorOf(ImportPrivateKey(*key_text, "")), "sealkit: key is not locked");

  const std::string text = "Hello Sam,\r\nfrom Quorvex.\r\n";
  auto encrypted = EncryptString(text, List(cert.out));
  ASSERT_TRUE(encrypted.ok()) << encrypted.error().message;
  auto opened = tools_.RunTool("sq", {"decrypt", "--recipient-key", key_file}, encrypted->Message);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, text);
}

// gpg --comment a --comment b: the private key imports, signs and decrypts; its public key
// is encrypted to and checks gpg's signature.
TEST_F(OtherToolsTest, GnuPGArmorWithSeveralComments) {
  ASSERT_EQ(tools_.Run({"--passphrase", "gpg pass", "--quick-gen-key", "Gail <gail@example.org>", "rsa2048",
                        "default", "never"})
                .status,
            0);
  // An encryption subkey beside the signing primary key.
  const std::string fpr = tools_.Fingerprint();
  ASSERT_FALSE(fpr.empty());
  ASSERT_EQ(tools_.Run({"--passphrase", "gpg pass", "--quick-add-key", fpr, "rsa2048", "encr", "never"}).status, 0);
  const std::vector<std::string> comments = {"--comment", "first line", "--comment", "second line", "--armor"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), comments.begin(), comments.end());
    return tools_.Run(args).out;
  };
  const std::string priv = with({"--passphrase", "gpg pass", "--export-secret-keys", "gail@example.org"});
  const std::string pub = with({"--export", "gail@example.org"});
  ASSERT_EQ(Count(priv, "\nComment: "), 2u) << priv;
  ASSERT_EQ(Count(pub, "\nComment: "), 2u) << pub;

  auto imported = ImportPrivateKey(priv, "gpg pass");
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  auto checked = VerifyPublicKey(pub);
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_EQ(checked->Fingerprint, imported->Fingerprint);

  const std::string text = "Signed by gpg\r\nand checked here\r\n";
  const std::string sig_file = tools_.WriteFile("text.txt", text);
  auto detached = tools_.Run({"--passphrase", "gpg pass", "--armor", "--comment", "a", "--comment", "b",
                              "--output", "-", "--detach-sign", sig_file});
  ASSERT_EQ(detached.status, 0) << detached.err;
  auto verified = VerifyCleartextMessageArmored(List(pub), text, detached.out);
  ASSERT_TRUE(verified.ok()) << verified.error().message;

  auto encrypted = EncryptAndSignString(text, List(pub), priv, "gpg pass");
  ASSERT_TRUE(encrypted.ok()) << encrypted.error().message;
  auto opened = tools_.Run({"--passphrase", "gpg pass", "--decrypt"}, encrypted->Message);
  ASSERT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, text);
  EXPECT_NE(opened.err.find("Good signature"), std::string::npos) << opened.err;
  auto ours = DecryptString(encrypted->Message, priv, "gpg pass");
  ASSERT_TRUE(ours.ok()) << ours.error().message;
  EXPECT_EQ(ours->Message, text);

  // Text that is not valid armor still goes through the repair of pasted keys.
  EXPECT_TRUE(VerifyPublicKey(base::ReplaceAll(Keys().bob.PublicKey, "\n", "\r")).ok());
}

// Expired and revoked keys are refused for that cause, whatever the passphrase, on import,
// signing and encryption; mail encrypted to such a key earlier still opens.
TEST_F(OtherToolsTest, ExpiredAndRevokedKeysNameTheirCause) {
  const std::vector<std::string> past = {"--faked-system-time", "20200101T000000"};
  auto run = [&](std::vector<std::string> args, bool in_the_past = false, const std::string& input = "") {
    if (in_the_past) args.insert(args.begin(), past.begin(), past.end());
    auto r = tools_.Run(args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  // Expired a day after it was made, years ago.
  run({"--passphrase", "p", "--quick-gen-key", "Old <old@example.org>", "future-default", "default", "1d"}, true);
  // A primary key in force whose only encryption subkey expired.
  run({"--passphrase", "p", "--quick-gen-key", "Half <half@example.org>", "ed25519", "sign", "never"}, true);
  const std::string half_fpr = tools_.Fingerprint("half@example.org");
  ASSERT_FALSE(half_fpr.empty());
  run({"--passphrase", "p", "--quick-add-key", half_fpr, "cv25519", "encr", "1d"}, true);
  // Revoked with the revocation certificate gpg made beside it, after mail was sent to it.
  run({"--passphrase", "p", "--quick-gen-key", "Gone <gone@example.org>", "future-default", "default", "never"});
  const std::string earlier_mail =
      run({"--armor", "--trust-model", "always", "-r", "gone@example.org", "--encrypt"}, false, "sent before");
  const std::string gone_fpr = tools_.Fingerprint("gone@example.org");
  ASSERT_FALSE(gone_fpr.empty());
  auto revocation = base::ReadFile((tools_.dir() / "openpgp-revocs.d" / (gone_fpr + ".rev")).string());
  ASSERT_TRUE(revocation.ok());
  ASSERT_EQ(tools_.Run({"--import"}, base::ReplaceAll(*revocation, ":-----BEGIN", "-----BEGIN")).status, 0);

  struct Case {
    const char* email;
    std::string_view cause;
    bool can_sign;  // the primary key itself is in force
  } cases[] = {
      {"old@example.org", kKeyExpired, false},
      {"half@example.org", kKeyExpired, true},
      {"gone@example.org", kKeyRevoked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    const std::string priv = run({"--passphrase", "p", "--armor", "--export-secret-keys", c.email});
    const std::string pub = run({"--armor", "--export", c.email});
    const std::string cause = "sealkit: " + std::string(c.cause);
    for (const char* pass : {"p", "wrong"}) EXPECT_EQ(ErrorOf(ImportPrivateKey(priv, pass)), cause);
    EXPECT_EQ(ErrorOf(CheckKeyInForce(pub)), cause);
    EXPECT_EQ(ErrorOf(CheckKeyInForce(priv)), cause);
    // Still readable, for the signatures it made while it was in force.
    auto checked = VerifyPublicKey(pub);
    ASSERT_TRUE(checked.ok()) << checked.error().message;

    EXPECT_EQ(ErrorOf(EncryptString("x", List(pub))),
              "sealkit: cannot encrypt to key " + checked->KeyId + ", " + std::string(c.cause));
    auto signed_text = SignCleartextMessageArmored(priv, "p", "x", false);
    auto signed_mail = EncryptAndSignString("x", List(Keys().bob.PublicKey), priv, "p");
    if (c.can_sign) {
      EXPECT_TRUE(signed_text.ok()) << signed_text.error().message;
      EXPECT_TRUE(signed_mail.ok()) << signed_mail.error().message;
    } else {
      const std::string refused = "sealkit: cannot sign message, " + std::string(c.cause);
      EXPECT_EQ(ErrorOf(signed_text), refused);
      EXPECT_EQ(ErrorOf(SignCleartextMessageArmored(priv, "wrong", "x", false)), refused);
      EXPECT_EQ(ErrorOf(signed_mail), refused);
    }
  }
  const std::string gone = run({"--passphrase", "p", "--armor", "--export-secret-keys", "gone@example.org"});
  auto opened = DecryptString(earlier_mail, gone, "p");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_EQ(opened->Message, "sent before");
  EXPECT_TRUE(CheckKeyInForce(Keys().bob.PublicKey).ok());
  EXPECT_TRUE(CheckKeyInForce(Keys().alice.PrivateKey).ok());
}

}  // namespace
}  // namespace qvx::crypto
