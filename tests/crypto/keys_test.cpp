#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "crypto/armor.hpp"
#include "crypto/pgp.hpp"
#include "crypto/rnp_support.hpp"
#include "gpg_home.hpp"
#include "support/temp_home.hpp"
#include "test_keys.hpp"

namespace qvx::crypto {
namespace {

using testing::GpgHome;
using testing::Keys;

std::set<std::string> Emails(const std::string& json) {
  if (json == "null") return {};
  auto parsed = nlohmann::json::parse(json);
  return {parsed.begin(), parsed.end()};
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class KeysTest : public ::testing::Test {
 protected:
  qvx::test::TempHome home_;
};

TEST_F(KeysTest, GeneratedKeyPairDescribesItself) {
  const auto& alice = Keys().alice;
  EXPECT_TRUE(std::regex_match(alice.KeyId, std::regex("[0-9A-F]{16}")));
  EXPECT_TRUE(std::regex_match(alice.Fingerprint, std::regex("[0-9A-F]{40}")));
  EXPECT_EQ(alice.Fingerprint.substr(24), alice.KeyId);
  EXPECT_EQ(Emails(alice.UidEmails),
            (std::set<std::string>{"alice@example.com", "alice@work.example", "third@example.com"}));
  EXPECT_TRUE(alice.PrivateKey.starts_with("-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: Quorvex Version 1.3.0\n"));
  EXPECT_TRUE(alice.PublicKey.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n"));
  EXPECT_FALSE(alice.IsSubKey);

  for (const char* empty : {"[]", "null"})
    EXPECT_EQ(GenerateKeyPairWithUids(empty, "p").error().message, "sealkit: invalid uid format");
  EXPECT_EQ(GenerateKey(R"j([{"Name":"Eve (evil)","Email":"e@x"}])j", "p", "rsa", 1024).error().message,
            "openpgp: invalid argument: user id field contained invalid characters");
  EXPECT_EQ(GenerateKey(R"([{"Name":"Eve","Email":"<e@x"}])", "p", "rsa", 1024).error().message,
            "openpgp: invalid argument: user id field contained invalid characters");
  EXPECT_FALSE(GenerateKeyPairWithUids("{not json", "p").ok());
}

// GnuPG reads what we generate and sees the documented packets.
TEST_F(KeysTest, GnuPGSeesTheDocumentedProfile) {
  GpgHome gpg;
  const auto& alice = Keys().alice;
  auto imported = gpg.Run({"--import"}, alice.PrivateKey);
  ASSERT_EQ(imported.status, 0) << imported.err;

  const auto packets = gpg.Run({"--list-packets"}, alice.PrivateKey);
  ASSERT_EQ(packets.status, 0) << packets.err;
  const std::string& p = packets.out;
  SCOPED_TRACE(p);
  // Primary and subkey: AES-256, iterated and salted SHA-256 S2K, count 65536, SHA-1 check.
  EXPECT_EQ(Count(p, "iter+salt S2K, algo: 9, SHA1 protection, hash: 8"), 2u);
  EXPECT_NE(p.find("protect count: 65536"), std::string::npos);
  EXPECT_EQ(p.find("key expires"), std::string::npos);
  EXPECT_EQ(p.find("sig expires"), std::string::npos);
  EXPECT_NE(p.find("pref-sym-algos: 9)"), std::string::npos);
  EXPECT_NE(p.find("pref-hash-algos: 8)"), std::string::npos);
  // Every user id's self-signature carries the preferences and features MDC.
  EXPECT_EQ(Count(p, "pref-sym-algos: 9)"), 3u);
  EXPECT_EQ(Count(p, "pref-hash-algos: 8)"), 3u);
  EXPECT_EQ(Count(p, "features: 01"), 3u);
  EXPECT_NE(p.find("key flags: 03"), std::string::npos);
  EXPECT_NE(p.find("key flags: 0C"), std::string::npos);
  EXPECT_NE(p.find("sigclass 0x13"), std::string::npos);
  EXPECT_NE(p.find("sigclass 0x18"), std::string::npos);
  EXPECT_EQ(p.find("digest algo 2,"), std::string::npos);  // every signature SHA-256
  // Exactly one user id is primary: the first, made of name and address only.
  const auto listed = gpg.Run({"--with-colons", "--list-keys"});
  EXPECT_NE(listed.out.find("Alice Liddell <alice@example.com>"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("never used"), std::string::npos);
  EXPECT_NE(listed.out.find("Alice Work (office) <alice@work.example>"), std::string::npos);
  EXPECT_EQ(Count(p, "(primary user ID)"), 1u);
  EXPECT_LT(p.find("(primary user ID)"), p.find("Alice Work (office)"));

  // gpg signs with our key only under our passphrase.
  EXPECT_NE(gpg.Run({"--passphrase", "wrong", "-u", alice.Fingerprint, "--clearsign"}, "x").status, 0);
  EXPECT_EQ(gpg.Run({"--passphrase", "alice pass", "-u", alice.Fingerprint, "--clearsign"}, "x").status, 0);
}

TEST_F(KeysTest, ImportPrivateKey) {
  const auto& alice = Keys().alice;
  auto imported = ImportPrivateKey(alice.PrivateKey, "alice pass");
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  EXPECT_EQ(imported->Fingerprint, alice.Fingerprint);
  EXPECT_EQ(imported->PublicKey, alice.PublicKey);
  // Still locked: the passphrase is needed again.
  EXPECT_TRUE(ImportPrivateKey(imported->PrivateKey, "alice pass").ok());

  auto wrong = ImportPrivateKey(alice.PrivateKey, "bob pass");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().message.starts_with("sealkit: error in unlocking key: ")) << wrong.error().message;
  EXPECT_EQ(ImportPrivateKey(alice.PublicKey, "alice pass").error().message, "Not a private key");

  // The empty passphrase protects like any other.
  EXPECT_TRUE(ImportPrivateKey(Keys().bob.PrivateKey, "").ok());
  EXPECT_TRUE(ImportPrivateKey(Keys().bob.PrivateKey, "x").error().message.starts_with("sealkit: error in unlocking key"));

  // Pasted with Windows line ends, blank lines in the body and no blank line after the headers.
  std::string pasted = base::ReplaceAll(alice.PrivateKey, "\n\n", "\n");
  pasted = base::ReplaceAll(pasted, "\n", "\r\n\r\n");
  EXPECT_TRUE(ImportPrivateKey("\r\n" + pasted + "\r\n", "alice pass").ok());

  EXPECT_EQ(ImportPrivateKey(alice.PrivateKey + "\n" + Keys().bob.PrivateKey, "").error().message.size() > 0, true);
}

TEST_F(KeysTest, KeysFromGnuPG) {
  GpgHome gpg;
  ASSERT_EQ(gpg.Run({"--passphrase", "", "--quick-gen-key", "Plain <plain@example.com>", "rsa2048", "default", "never"})
                .status,
            0);
  ASSERT_EQ(gpg.Run({"--passphrase", "gpg pass", "--quick-gen-key", "Guarded <guarded@example.com>", "rsa2048",
                     "default", "never"})
                .status,
            0);
  const auto plain = gpg.Run({"--armor", "--export-secret-keys", "plain@example.com"}).out;
  const auto guarded = gpg.Run({"--passphrase", "gpg pass", "--armor", "--export-secret-keys", "guarded@example.com"}).out;
  const auto both_public = gpg.Run({"--armor", "--export"}).out;
  const auto one_public = gpg.Run({"--armor", "--export", "guarded@example.com"}).out;

  EXPECT_EQ(ImportPrivateKey(plain, "").error().message, "sealkit: key is not locked");
  auto imported = ImportPrivateKey(guarded, "gpg pass");
  ASSERT_TRUE(imported.ok()) << imported.error().message;
  EXPECT_EQ(imported->UidEmails, R"(["guarded@example.com"])");

  auto pub = VerifyPublicKey(one_public);
  ASSERT_TRUE(pub.ok()) << pub.error().message;
  EXPECT_EQ(pub->Fingerprint, imported->Fingerprint);
  EXPECT_EQ(pub->PrivateKey, "");
  EXPECT_EQ(VerifyPublicKey(both_public).error().message, "sealkit: the key contains too many entities");
  EXPECT_EQ(VerifyPublicKey(guarded).error().message, "Not a public key");
  EXPECT_FALSE(VerifyPublicKey("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n-----END PGP PUBLIC KEY BLOCK-----").ok());
  EXPECT_FALSE(VerifyPublicKey("garbage").ok());
}

TEST_F(KeysTest, VerifyPublicKeyWritesNoHeaders) {
  auto pub = VerifyPublicKey(Keys().alice.PublicKey);
  ASSERT_TRUE(pub.ok()) << pub.error().message;
  EXPECT_EQ(pub->PrivateKey, "");
  EXPECT_EQ(pub->PublicKey, Keys().alice.PublicKey);
  EXPECT_EQ(pub->PublicKey.find("Version:"), std::string::npos);
  EXPECT_EQ(VerifyPublicKey(Keys().alice.PrivateKey).error().message, "Not a public key");
}

TEST_F(KeysTest, ChangePassphrase) {
  const auto& alice = Keys().alice;
  auto wrong = ChangePassphrase(alice.PrivateKey, "nope", "new pass");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().message.starts_with("sealkit: error in unlocking key: "));

  auto changed = ChangePassphrase(alice.PrivateKey, "alice pass", "new pass");
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ(changed->Fingerprint, alice.Fingerprint);
  EXPECT_TRUE(ImportPrivateKey(changed->PrivateKey, "new pass").ok());
  EXPECT_FALSE(ImportPrivateKey(changed->PrivateKey, "alice pass").ok());
  EXPECT_TRUE(ImportPrivateKey(alice.PrivateKey, "alice pass").ok());  // the input is untouched

  // GnuPG takes the re-locked key with the new passphrase.
  GpgHome gpg;
  ASSERT_EQ(gpg.Run({"--import"}, changed->PrivateKey).status, 0);
  // The old passphrase first: the agent keeps a key it has unlocked.
  auto old_pass = gpg.Run({"--passphrase", "alice pass", "-u", alice.Fingerprint, "--detach-sign"}, "x");
  EXPECT_NE(old_pass.status, 0) << old_pass.err << gpg.Run({"--list-packets"}, changed->PrivateKey).out;
  EXPECT_EQ(gpg.Run({"--passphrase", "new pass", "-u", alice.Fingerprint, "--detach-sign"}, "x").status, 0);
}

TEST_F(KeysTest, UserIdEditing) {
  const auto& bob = Keys().bob;
  // Adding: non-primary, with comment; an equal text replaces the old one.
  auto added = AddUids(bob.PrivateKey, "",
                       R"([{"Name":"Bob B","Comment":"home","Email":"bob@home.example"},)"
                       R"({"Name":"Bob Builder","Email":"bob@example.com"}])");
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ(Emails(added->UidEmails), (std::set<std::string>{"bob@example.com", "bob@home.example"}));
  EXPECT_EQ(nlohmann::json::parse(added->UidEmails).size(), 2u);
  EXPECT_EQ(AddUids(bob.PrivateKey, "", R"([{"Name":"x>","Email":"x@y"}])").error().message,
            "openpgp: invalid argument: user id field contained invalid characters");
  EXPECT_EQ(AddUids(bob.PublicKey, "", R"([])").error().message, "Not a private key");
  EXPECT_TRUE(AddUids(bob.PrivateKey, "wrong", "[]").error().message.starts_with("sealkit: error in unlocking key"));

  GpgHome gpg;
  ASSERT_EQ(gpg.Run({"--import"}, added->PublicKey).status, 0);
  const auto packets = gpg.Run({"--list-packets"}, added->PublicKey).out;
  EXPECT_NE(packets.find("Bob B (home) <bob@home.example>"), std::string::npos) << packets;
  EXPECT_EQ(Count(packets, "features: 01"), 2u) << packets;
  EXPECT_EQ(Count(packets, "sigclass 0x13"), 2u) << packets;  // the replaced user id has one signature
  EXPECT_EQ(Count(packets, "(primary user ID)"), 0u) << packets;  // replaced by a non-primary one
  const auto checked = gpg.Run({"--check-sigs", "bob@home.example"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(Count(checked.out, "sig!"), 3u) << checked.out;  // two user ids and the subkey binding

  // Removing compares addresses byte for byte; every address may go.
  auto same_case = RemoveUids(added->PrivateKey, "", R"([{"Email":"BOB@home.example"}])");
  ASSERT_TRUE(same_case.ok()) << same_case.error().message;
  EXPECT_EQ(Emails(same_case->UidEmails), Emails(added->UidEmails));
  auto removed = RemoveUids(added->PrivateKey, "", R"([{"Name":"ignored","Email":"bob@home.example"}])");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->UidEmails, R"(["bob@example.com"])");
  auto none = RemoveUids(removed->PrivateKey, "", R"([{"Email":"bob@example.com"}])");
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_EQ(none->UidEmails, "null");
  EXPECT_TRUE(ImportPrivateKey(none->PrivateKey, "").ok());

  // Sync: removals first, then additions, so an address in both lists stays.
  auto synced = SyncUids(added->PrivateKey, "", R"([{"Name":"Bob","Email":"bob@new.example"},{"Name":"B","Email":"bob@example.com"}])",
                         R"([{"Email":"bob@example.com"},{"Email":"bob@home.example"}])");
  ASSERT_TRUE(synced.ok()) << synced.error().message;
  EXPECT_EQ(Emails(synced->UidEmails), (std::set<std::string>{"bob@example.com", "bob@new.example"}));
  EXPECT_TRUE(ImportPrivateKey(synced->PrivateKey, "").ok());
  EXPECT_FALSE(SyncUids(added->PrivateKey, "", "[", "null").ok());
}

// Every key operation opens and drops a librnp context. Dropping one must close only what it
// opened: a descriptor closed twice can end another thread's mail connection.
TEST(RnpContext, DroppingAContextLeavesOtherThreadsDescriptorsOpen) {
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::thread other([&] {
    while (!done) {
      int p[2];
      if (::pipe(p) != 0) continue;
      for (int spin = 0; spin < 50; ++spin) {
        if (::fcntl(p[0], F_GETFD) == -1 || ::fcntl(p[1], F_GETFD) == -1) ++lost;
      }
      ::close(p[0]);
      ::close(p[1]);
    }
  });
  for (int i = 0; i < 3000 && lost == 0; ++i) {
    detail::Ffi ffi;
    ASSERT_TRUE(ffi.ok());
  }
  done = true;
  other.join();
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace qvx::crypto
