#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.hpp"
#include "crypto/armor.hpp"
#include "crypto/pgp.hpp"
#include "gpg_home.hpp"
#include "support/temp_home.hpp"
#include "test_keys.hpp"

namespace qvx::crypto {
namespace {

using testing::GpgHome;
using testing::Keys;

std::string KeyList(std::initializer_list<std::string> armored) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : armored) list.push_back(base::Base64Encode(a));
  return list.dump();
}

constexpr std::string_view kAlicePass = "alice pass";

// GnuPG with alice's private key, bob's public key and a signing key of its own ("gary").
class GnuPGPeer {
 public:
  GnuPGPeer() {
    Expect(gpg.Run({"--import"}, Keys().alice.PrivateKey));
    Expect(gpg.Run({"--import"}, Keys().bob.PublicKey));
    Expect(gpg.Run({"--passphrase", "", "--quick-gen-key", "Gary <gary@example.com>", "rsa2048", "sign", "never"}));
    gary_public = gpg.Run({"--armor", "--export", "gary@example.com"}).out;
  }
  static void Expect(const testing::GpgResult& r) { ASSERT_EQ(r.status, 0) << r.err; }
  testing::GpgResult Gpg(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), {"--trust-model", "always"});
    return gpg.Run(args, input);
  }

  GpgHome gpg;
  std::string gary_public;
};

class MessagesTest : public ::testing::Test {
 protected:
  qvx::test::TempHome home_;
};

TEST_F(MessagesTest, EncryptToKeyListAndDecrypt) {
  for (const char* empty : {"[]", "null"})
    EXPECT_EQ(EncryptString("x", empty).error().message, "No keys found");
  EXPECT_FALSE(EncryptString("x", R"(["not base64 !"])").ok());
  EXPECT_FALSE(EncryptString("x", "{").ok());
  EXPECT_EQ(EncryptString("x", KeyList({Keys().alice.PrivateKey})).error().message,
            "sealkit: unable to add locked key to a keyring");

  const std::string text = "Hello \xc3\xa9\r\nsecond line  \n";
  auto encrypted = EncryptString(text, KeyList({Keys().alice.PublicKey, Keys().bob.PublicKey}));
  ASSERT_TRUE(encrypted.ok()) << encrypted.error().message;
  EXPECT_TRUE(encrypted->Message.starts_with("-----BEGIN PGP MESSAGE-----\nVersion: Quorvex Version 1.3.0\nComment: "));
  EXPECT_TRUE(encrypted->Message.ends_with("-----END PGP MESSAGE-----"));

  auto decrypted = DecryptString(encrypted->Message, Keys().alice.PrivateKey, kAlicePass);
  ASSERT_TRUE(decrypted.ok()) << decrypted.error().message;
  EXPECT_EQ(decrypted->Message, text);  // bytes as given, no line-end conversion
  EXPECT_FALSE(decrypted->IsSigned);
  EXPECT_FALSE(decrypted->HasVerifiedSignature);
  EXPECT_EQ(DecryptString(encrypted->Message, Keys().bob.PrivateKey, "")->Message, text);
  EXPECT_FALSE(DecryptString(encrypted->Message, Keys().carol.PrivateKey, kAlicePass).ok());
  EXPECT_TRUE(DecryptString(encrypted->Message, Keys().alice.PrivateKey, "wrong")
                  .error()
                  .message.starts_with("sealkit: error in unlocking key: "));
}

TEST_F(MessagesTest, SignedMessageVerifiesOnlyAgainstTheSigner) {
  auto signed_message = EncryptAndSignString("signed body", KeyList({Keys().alice.PublicKey}), Keys().bob.PrivateKey, "");
  ASSERT_TRUE(signed_message.ok()) << signed_message.error().message;
  const std::string alice_private = KeyList({Keys().alice.PrivateKey});

  const struct {
    std::string verify_keys;
    bool verified;
  } cases[] = {
      {KeyList({Keys().bob.PublicKey}), true},
      {KeyList({Keys().carol.PublicKey, Keys().bob.PublicKey}), true},
      {"", false},
      {KeyList({Keys().carol.PublicKey}), false},
  };
  for (const auto& c : cases) {
    auto r = DecryptStringWithMultipleKeys(signed_message->Message, alice_private, c.verify_keys, kAlicePass);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->Message, "signed body");
    EXPECT_TRUE(r->IsSigned);
    EXPECT_EQ(r->HasVerifiedSignature, c.verified) << c.verify_keys;
  }
  EXPECT_EQ(DecryptStringWithMultipleKeys(signed_message->Message, alice_private, "[]", kAlicePass).error().message,
            "No keys found");
  auto bad_signer = EncryptAndSignString("x", KeyList({Keys().alice.PublicKey}), Keys().alice.PrivateKey, "wrong");
  ASSERT_FALSE(bad_signer.ok());
  EXPECT_TRUE(bad_signer.error().message.starts_with("sealkit: error in unlocking key: "));
}

TEST_F(MessagesTest, SeveralPrivateKeysAreTriedInOrder) {
  auto encrypted = EncryptString("for alice", KeyList({Keys().alice.PublicKey}));
  ASSERT_TRUE(encrypted.ok());
  // carol shares alice's passphrase but cannot open the message; the third key can.
  const std::string keys = KeyList({Keys().carol.PrivateKey, Keys().carol.PrivateKey, Keys().alice.PrivateKey});
  auto r = DecryptStringWithMultipleKeys(encrypted->Message, keys, "", kAlicePass);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->Message, "for alice");

  auto none = DecryptStringWithMultipleKeys(encrypted->Message, keys, "", "nobody's");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().message.starts_with("sealkit: error in unlocking key: ")) << none.error().message;
  EXPECT_FALSE(DecryptStringWithMultipleKeys(encrypted->Message, "[]", "", kAlicePass).ok());
  EXPECT_FALSE(DecryptStringWithMultipleKeys(encrypted->Message, KeyList({Keys().carol.PrivateKey}), "", kAlicePass).ok());
}

TEST_F(MessagesTest, GnuPGReadsOurMessagesAndSignatures) {
  GnuPGPeer peer;
  auto signed_message = EncryptAndSignString("from bob\n", KeyList({Keys().alice.PublicKey}), Keys().bob.PrivateKey, "");
  ASSERT_TRUE(signed_message.ok());
  auto out = peer.Gpg({"--passphrase", std::string(kAlicePass), "--decrypt"}, signed_message->Message);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "from bob\n");
  EXPECT_NE(out.err.find("Good signature from \"Bob Builder <bob@example.com>\""), std::string::npos) << out.err;
  const auto packets = peer.Gpg({"-v", "--passphrase", std::string(kAlicePass), "--list-packets"}, signed_message->Message);
  EXPECT_NE(packets.out.find("encrypted data packet"), std::string::npos) << packets.out;
  EXPECT_NE(packets.out.find("mdc_method: 2"), std::string::npos) << packets.out;
  EXPECT_NE(packets.err.find("AES256"), std::string::npos) << packets.err;

  // A key GnuPG made itself, as a recipient.
  GnuPGPeer::Expect(peer.gpg.Run({"--passphrase", "", "--quick-gen-key", "Gina <gina@example.com>", "default", "default", "never"}));
  const auto gina_public = peer.gpg.Run({"--armor", "--export", "gina@example.com"}).out;
  ASSERT_TRUE(VerifyPublicKey(gina_public).ok());
  auto to_gina = EncryptString("for gina", KeyList({gina_public}));
  ASSERT_TRUE(to_gina.ok()) << to_gina.error().message;
  auto gina_reads = peer.Gpg({"--decrypt"}, to_gina->Message);
  EXPECT_EQ(gina_reads.status, 0) << gina_reads.err;
  EXPECT_EQ(gina_reads.out, "for gina");

  // Detached signature over the canonical text: SHA-512, binary type.
  const std::string text = "Dear Bob,  \nsee you at noon.\t\n-- \nAlice";
  auto signature = SignCleartextMessageArmored(Keys().alice.PrivateKey, kAlicePass, text, false);
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  EXPECT_TRUE(signature->starts_with("-----BEGIN PGP SIGNATURE-----\nVersion: Quorvex Version 1.3.0\n"));
  const std::string canonical = "Dear Bob,\r\nsee you at noon.\r\n--\r\nAlice";
  ASSERT_EQ(CanonicalizeAndTrim(text), canonical);
  const auto data_file = peer.gpg.WriteFile("signed.txt", canonical);
  const auto sig_file = peer.gpg.WriteFile("signed.txt.asc", *signature);
  auto verified = peer.Gpg({"--verify", sig_file, data_file});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.err.find("Good signature"), std::string::npos) << verified.err;
  const auto sig_packets = peer.Gpg({"--list-packets"}, *signature).out;
  EXPECT_NE(sig_packets.find("sigclass 0x00"), std::string::npos) << sig_packets;
  EXPECT_NE(sig_packets.find("digest algo 10"), std::string::npos) << sig_packets;

  // The same through the shared helper of outgoing mail.
  auto mail_signature = SignMessage(text, Keys().alice.PrivateKey, kAlicePass);
  ASSERT_TRUE(mail_signature.ok());
  EXPECT_EQ(peer.Gpg({"--verify", peer.gpg.WriteFile("mail.asc", *mail_signature), data_file}).status, 0);

  // Clear-signed layout.
  auto clear = SignCleartextMessageArmored(Keys().alice.PrivateKey, kAlicePass, "one\ntwo", true);
  ASSERT_TRUE(clear.ok());
  EXPECT_TRUE(clear->starts_with("-----BEGIN PGP SIGNED MESSAGE-----\r\nHash:SHA512\r\n\r\none\r\ntwo\r\n-----BEGIN PGP SIGNATURE-----\n"));
  // GnuPG refuses the "Hash:SHA512" header line of this layout, but the signature block in it
  // verifies against the canonical text.
  const auto clear_sig = peer.gpg.WriteFile("clear.asc", clear->substr(clear->find("-----BEGIN PGP SIGNATURE-----")));
  auto clear_verified = peer.Gpg({"--verify", clear_sig, peer.gpg.WriteFile("clear.txt", "one\r\ntwo")});
  EXPECT_EQ(clear_verified.status, 0) << clear_verified.err;
}

TEST_F(MessagesTest, WeReadGnuPGMessagesAndSignatures) {
  GnuPGPeer peer;
  const std::string gary_list = KeyList({peer.gary_public});
  const std::string alice_private = KeyList({Keys().alice.PrivateKey});
  auto message = peer.Gpg({"--armor", "-u", "gary@example.com", "-r", "alice@example.com", "--sign", "--encrypt"}, "from gary");
  ASSERT_EQ(message.status, 0) << message.err;
  auto r = DecryptStringWithMultipleKeys(message.out, alice_private, gary_list, kAlicePass);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->Message, "from gary");
  EXPECT_TRUE(r->IsSigned);
  EXPECT_TRUE(r->HasVerifiedSignature);

  // Signed three days ahead of our clock: decryption verifies with verify time 0.
  const std::string in_three_days = std::to_string(GetUnixTime() + 3 * 86400) + "!";
  auto future = peer.Gpg({"--faked-system-time", in_three_days, "--armor", "-u", "gary@example.com", "-r",
                          "alice@example.com", "--sign", "--encrypt"},
                         "from the future");
  ASSERT_EQ(future.status, 0) << future.err;
  auto rf = DecryptStringWithMultipleKeys(future.out, alice_private, gary_list, kAlicePass);
  ASSERT_TRUE(rf.ok()) << rf.error().message;
  EXPECT_TRUE(rf->HasVerifiedSignature);

  // Data without integrity protection is refused.
  auto no_mdc = peer.Gpg({"--armor", "--rfc2440", "-r", "alice@example.com", "--encrypt"}, "malleable");
  ASSERT_EQ(no_mdc.status, 0) << no_mdc.err;
  auto refused = DecryptString(no_mdc.out, Keys().alice.PrivateKey, kAlicePass);
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(DecryptStringWithMultipleKeys(no_mdc.out, alice_private, "", kAlicePass).ok());

  // Detached signatures from GnuPG, checked at our clock with two days' tolerance.
  const std::string text = "signed text  \nwith blanks\t\n";
  const std::string canonical = CanonicalizeAndTrim(text);
  auto detached = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--armor", "-u", "gary@example.com", "--detach-sign"};
    args.insert(args.begin(), extra.begin(), extra.end());
    auto s = peer.Gpg(args, canonical);
    EXPECT_EQ(s.status, 0) << s.err;
    return s.out;
  };
  EXPECT_TRUE(VerifyCleartextMessageArmored(gary_list, text, detached({"--digest-algo", "SHA512"})).ok());
  EXPECT_TRUE(VerifyCleartextMessageArmored(gary_list, canonical, detached({})).ok());
  const std::string tomorrow = std::to_string(GetUnixTime() + 86400) + "!";
  auto ahead = VerifyCleartextMessageArmored(gary_list, text, detached({"--faked-system-time", tomorrow}));
  EXPECT_TRUE(ahead.ok()) << ahead.error().message;
  auto too_far = VerifyCleartextMessageArmored(gary_list, text, detached({"--faked-system-time", in_three_days}));
  ASSERT_FALSE(too_far.ok());
  EXPECT_EQ(too_far.error().message, "openpgp: signature expired");
  // SHA-1 data signatures can be forged: librnp's default rules refuse them.
  EXPECT_EQ(VerifyCleartextMessageArmored(gary_list, text, detached({"--digest-algo", "SHA1"})).error().message,
            "Invalid signature");
}

// A message with no text (an empty body, or one of blanks only) still signs, and the empty
// data verifies both ways with GnuPG.
TEST_F(MessagesTest, AnEmptyTextSignsAndVerifiesBothWaysWithGnuPG) {
  GnuPGPeer peer;
  const std::string alice = KeyList({Keys().alice.PublicKey});
  const auto empty_file = peer.gpg.WriteFile("empty.txt", "");
  for (const std::string text : {"", " \t"}) {
    SCOPED_TRACE(text);
    ASSERT_EQ(CanonicalizeAndTrim(text), "");
    auto signature = SignMessage(text, Keys().alice.PrivateKey, kAlicePass);
    ASSERT_TRUE(signature.ok()) << signature.error().message;
    auto verified = peer.Gpg({"--verify", peer.gpg.WriteFile("empty.asc", *signature), empty_file});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_TRUE(VerifyCleartextMessageArmored(alice, text, *signature).ok());
    EXPECT_EQ(VerifyCleartextMessageArmored(alice, "x", *signature).error().message, "Invalid signature");
  }
  auto theirs = peer.Gpg({"--armor", "-u", "gary@example.com", "--digest-algo", "SHA512", "--detach-sign"}, "");
  ASSERT_EQ(theirs.status, 0) << theirs.err;
  auto checked = VerifyCleartextMessageArmored(KeyList({peer.gary_public}), "", theirs.out);
  EXPECT_TRUE(checked.ok()) << checked.error().message;
  // Empty data encrypts the same way.
  auto sealed = EncryptString("", alice);
  ASSERT_TRUE(sealed.ok()) << sealed.error().message;
  auto opened = peer.Gpg({"--passphrase", std::string(kAlicePass), "--decrypt"}, sealed->Message);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out, "");
}

TEST_F(MessagesTest, DetachedSignatureRules) {
  const std::string text = "line one \t\nline two\n";
  auto signature = SignCleartextMessageArmored(Keys().alice.PrivateKey, kAlicePass, text, false);
  ASSERT_TRUE(signature.ok()) << signature.error().message;
  const std::string alice = KeyList({Keys().alice.PublicKey});

  EXPECT_TRUE(*VerifyCleartextMessageArmored(alice, "line one\r\nline two\r\n", *signature));
  EXPECT_EQ(VerifyCleartextMessageArmored(alice, "line one \t\r\nline two\r\n", *signature).error().message,
            "Invalid signature");  // blanks before a CR stay
  EXPECT_EQ(VerifyCleartextMessageArmored(KeyList({Keys().bob.PublicKey}), text, *signature).error().message,
            "Invalid signature");
  EXPECT_EQ(VerifyCleartextMessageArmored("[]", text, *signature).error().message, "No keys found");
  EXPECT_TRUE(VerifyCleartextMessageArmored(alice, text, *signature + "\r\n\n").ok());
  for (const std::string& bad : {*signature + "\ntrailing", std::string("not a signature"), std::string()})
    EXPECT_EQ(VerifyCleartextMessageArmored(alice, text, bad).error().message, "sealkit: extra data after modulus");

  // A verifier whose clock runs a day behind still accepts it; three days behind it does not.
  EXPECT_TRUE(VerifyCleartextMessageAt(alice, text, *signature, GetUnixTime() - 86400).ok());
  EXPECT_FALSE(VerifyCleartextMessageAt(alice, text, *signature, GetUnixTime() - 3 * 86400).ok());

  auto wrong = SignCleartextMessageArmored(Keys().alice.PrivateKey, "wrong", text, false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().message.starts_with("sealkit: error in unlocking key: "));
  EXPECT_FALSE(SignMessage(text, Keys().alice.PublicKey, kAlicePass).ok());
}

// Every operation owns its context: threads share nothing.
TEST_F(MessagesTest, OperationsRunOnManyThreadsAtOnce) {
  const std::string alice_public = KeyList({Keys().alice.PublicKey});
  const std::string alice_private = KeyList({Keys().alice.PrivateKey});
  const std::string bob_public = KeyList({Keys().bob.PublicKey});
  std::vector<int> ok(4, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const std::string text = "thread " + std::to_string(t);
        auto m = EncryptAndSignString(text, alice_public, Keys().bob.PrivateKey, "");
        if (!m) return;
        auto d = DecryptStringWithMultipleKeys(m->Message, alice_private, bob_public, kAlicePass);
        auto s = SignCleartextMessageArmored(Keys().bob.PrivateKey, "", text, false);
        ok[t] = d && d->Message == text && d->HasVerifiedSignature && s &&
                VerifyCleartextMessageArmored(bob_public, text, *s).ok();
      });
    }
  }
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

}  // namespace
}  // namespace qvx::crypto
