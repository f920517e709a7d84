// Keys and messages made by other OpenPGP tools: Sequoia's sq and GnuPG write armor with
// several header lines.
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
  const std::string fpr =
      base::Split(base::Split(tools_.Run({"--with-colons", "--list-keys"}).out, "\nfpr:::::::::")[1], ":")[0];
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

}  // namespace
}  // namespace qvx::crypto
