// Public keys of correspondents: the store first (only keys that can still encrypt), the
// service for the rest, and how failures are reported.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "contacts/contacts.hpp"
#include "contacts_fixture.hpp"
#include "crypto/gpg_home.hpp"
#include "sending/recipient_keys.hpp"

namespace qvx::contacts::testing {
namespace {

// Three keys made by GnuPG: usable, expired, revoked.
struct GpgKeys {
  std::string valid, expired, revoked;
};

std::string Export(const crypto::testing::GpgHome& gpg, const std::string& uid) {
  return gpg.Run({"--armor", "--export", uid}).out;
}

const GpgKeys& Keys() {
  static const GpgKeys keys = [] {
    crypto::testing::GpgHome gpg;
    GpgKeys k;
    gpg.Run({"--passphrase", "", "--quick-gen-key", "Valid <valid@example.test>", "future-default", "default", "never"});
    gpg.Run({"--passphrase", "", "--faked-system-time", "20200101T000000", "--quick-gen-key",
             "Old <old@example.test>", "future-default", "default", "1d"});
    gpg.Run({"--passphrase", "", "--quick-gen-key", "Gone <gone@example.test>", "future-default", "default", "never"});
    // Revoke the last key with the certificate GnuPG stored for it.
    const std::string fpr = [&] {
      std::istringstream lines(gpg.Run({"--with-colons", "--fingerprint", "gone@example.test"}).out);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("fpr:", 0) == 0) return line.substr(12, 40);
      }
      return std::string();
    }();
    std::ifstream in(gpg.dir() / "openpgp-revocs.d" / (fpr + ".rev"));
    std::string cert((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto at = cert.find(":-----BEGIN"); at != std::string::npos) cert.erase(at, 1);
    gpg.Run({"--import"}, cert);
    k.valid = Export(gpg, "valid@example.test");
    k.expired = Export(gpg, "old@example.test");
    k.revoked = Export(gpg, "gone@example.test");
    return k;
  }();
  return keys;
}

class PublicKeysTest : public ContactsTest {
 protected:
  int ServiceCalls() const {
    int n = 0;
    for (const auto& r : fake_.Requests()) n += r.path.find("public_key") != std::string::npos;
    return n;
  }
};

TEST_F(PublicKeysTest, GnuPGKeysAreReadable) {
  ASSERT_NE(Keys().valid.find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos);
  ASSERT_NE(Keys().expired.find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos);
  ASSERT_NE(Keys().revoked.find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos);
}

// Which source answers a single address.
TEST_F(PublicKeysTest, SingleLookupSources) {
  // Alice's own key, and contacts in several relations.
  store::PgpKey own;
  own.PgpKeyQvxUserId = alice_;
  own.Content = Keys().valid;
  own.KeyType = "public";
  me_.ActivePublicKeyId = store::AddPgpKey(own).value();
  ASSERT_TRUE(store::UpdateQvxUserById(me_).ok());
  const auto bob = CacheUser(9001, "Bob", "bob@example.test", Keys().valid);
  Befriend(me_, bob, "requested");
  const auto old = CacheUser(9002, "Old", "old@example.test", Keys().expired);
  Befriend(me_, old, "friend");
  const auto gone = CacheUser(9003, "Gone", "gone@example.test", Keys().revoked);
  Befriend(me_, gone, "blocked");
  auto dangling = CacheUser(9004, "Dangling", "dangling@example.test");
  dangling.ActivePublicKeyId = 999999;
  ASSERT_TRUE(store::UpdateQvxUserById(dangling).ok());
  Befriend(me_, dangling, "invited");
  // A stranger's key is not the user's business, even when cached.
  CacheUser(9005, "Stranger", "stranger@example.test", Keys().valid);
  for (const char* a : {"old@example.test", "gone@example.test", "dangling@example.test", "stranger@example.test"}) {
    test::AddUserWithKey(fake_, a, std::string("service key of ") + a);
  }

  struct Case {
    std::string address;
    std::string key;  // expected
    bool asks_service;
  };
  const Case cases[] = {
      {"alice@example.test", Keys().valid, false},
      {"  bob@example.test ", Keys().valid, false},
      {"old@example.test", "service key of old@example.test", true},
      {"gone@example.test", "service key of gone@example.test", true},
      {"dangling@example.test", "service key of dangling@example.test", true},
      {"stranger@example.test", "service key of stranger@example.test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    fake_.ClearRequests();
    auto answer = GetPublicKeyByEmail(&me_, c.address);
    EXPECT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.key, c.key);
    EXPECT_FALSE(answer.retry);
    EXPECT_EQ(ServiceCalls(), c.asks_service ? 1 : 0);
  }

  // Without a user record the store is not asked.
  fake_.ClearRequests();
  EXPECT_EQ(GetPublicKeyByEmail(nullptr, "old@example.test").key, "service key of old@example.test");
  EXPECT_EQ(ServiceCalls(), 1);
}

TEST_F(PublicKeysTest, SingleLookupFailures) {
  // Blanks are not trimmed on the way to the service: the address is sent as given.
  auto none = GetPublicKeyByEmail(&me_, " nobody@example.test");
  EXPECT_FALSE(none.ok);
  EXPECT_TRUE(none.key.empty());
  EXPECT_FALSE(none.retry);
  // (the client escapes the padding in the path)
  EXPECT_EQ(fake_.LastRequest()->path, "/contacts/IG5vYm9keUBleGFtcGxlLnRlc3Q%3D/public_key");

  fake_.Script({.path = "contacts/eEBleGFtcGxlLnRlc3Q%3D/public_key", .status = 500});
  auto failed = GetPublicKeyByEmail(&me_, "x@example.test");
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.retry);

  fake_.Script({.kind = test::FakeFault::Kind::kNoAnswer});
  auto unreachable = GetPublicKeyByEmail(&me_, "x@example.test");
  EXPECT_FALSE(unreachable.ok);
  EXPECT_TRUE(unreachable.retry);

  fake_.Script({.status = 422, .body = R"({"error":"bad","error_description":"Address refused"})"});
  auto refused = GetPublicKeyByEmail(&me_, "x@example.test");
  EXPECT_EQ(refused.error, "Address refused");
  EXPECT_TRUE(refused.retry);
}

TEST_F(PublicKeysTest, ListLookup) {
  const auto bob = CacheUser(9001, "Bob", "bob@example.test", Keys().valid);
  Befriend(me_, bob, "friend");
  const auto old = CacheUser(9002, "Old", "old@example.test", Keys().expired);
  Befriend(me_, old, "friend");
  test::AddUserWithKey(fake_, "bob@example.test", "service key of bob");
  test::AddUserWithKey(fake_, "old@example.test", "service key of old");
  test::AddUserWithKey(fake_, "carol@example.test", "");

  auto answer = GetPublicKeysByEmails(&me_, {"bob@example.test", "old@example.test", "carol@example.test",
                                             "nobody@example.test"});
  ASSERT_TRUE(answer.ok) << answer.error;
  // One call, only for what the store could not answer; commas are escaped too.
  ASSERT_EQ(ServiceCalls(), 1);
  EXPECT_EQ(fake_.LastRequest()->query,
            "emails=old%40example.test%2Ccarol%40example.test%2Cnobody%40example.test");
  EXPECT_EQ(answer.keys["bob@example.test"], Keys().valid);  // the local key stays
  EXPECT_EQ(answer.keys["old@example.test"], "service key of old");
  ASSERT_TRUE(answer.keys.count("carol@example.test"));
  EXPECT_EQ(answer.keys["carol@example.test"], "");
  EXPECT_FALSE(answer.keys.count("nobody@example.test"));

  // Everything local: the service is still asked (empty list); its failure keeps the map.
  fake_.ClearRequests();
  fake_.Script({.path = "contacts/public_keys", .status = 500});
  auto local = GetPublicKeysByEmails(&me_, {"bob@example.test"});
  EXPECT_FALSE(local.ok);
  EXPECT_EQ(fake_.LastRequest()->query, "emails=");
  ASSERT_EQ(local.keys.size(), 1u);
  EXPECT_EQ(local.keys["bob@example.test"], Keys().valid);
}

// The lookup a send's choice of protection is given: found by the service user's id, and a
// failed service call comes back as the error beside the keys the store holds.
TEST_F(PublicKeysTest, RecipientKeysOfASend) {
  const auto bob = CacheUser(9001, "Bob", "bob@example.test", Keys().valid);
  Befriend(me_, bob, "friend");
  test::AddUserWithKey(fake_, "carol@example.test", "service key of carol");
  const std::vector<std::string> to = {"bob@example.test", "carol@example.test"};

  auto found = sending::LookUpRecipientKeys(me_.QvxId, to);
  EXPECT_FALSE(found.error);
  EXPECT_EQ(found.keys, (std::map<std::string, std::string>{{"bob@example.test", Keys().valid},
                                                            {"carol@example.test", "service key of carol"}}));

  fake_.Script({.path = "contacts/public_keys", .status = 500});
  auto failed = sending::LookUpRecipientKeys(me_.QvxId, to);
  EXPECT_TRUE(failed.error);
  EXPECT_EQ(failed.keys, (std::map<std::string, std::string>{{"bob@example.test", Keys().valid}}));
}

}  // namespace
}  // namespace qvx::contacts::testing
