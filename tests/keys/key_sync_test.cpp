/*
 * Runs user-id synchronisation of a PGP key end to end, with a fake service on one side and the
 * local store on the other. The fixture signs in a new user, puts a public key into the fake
 * service, lets an account read copy it into the store, and then adds the matching private key by
 * hand. The single test walks that one account through a chain of states: matching, one address
 * ahead, rewritten, one user id deleted, and a refused change. Each stage starts from what the
 * stage before it left, so the steps can't be reordered.
 */
#include <gtest/gtest.h>

#include "../session/session_fixture.hpp"
#include "crypto/gpg_home.hpp"
#include "crypto/pgp.hpp"
#include "keys/key_store.hpp"
#include "keys/key_sync.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"

namespace qvx::keys {
namespace {

using session::testing::Browser;
using session::testing::Calls;
using session::testing::SessionEnvironment;

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

test::FakeService& Fake() { return SessionEnvironment::Fake(); }

// The settings request in the test spells this same text in URL-encoded form, as key%20passphrase,
// so both must change together.
constexpr const char* kPassphrase = "key passphrase";

class KeySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys::SetKeyBitsForTesting(2048);
    Calls().Clear();
    id_ = Fake().AddUser(first_, "secret-pass", "Ada", "Lovelace");
    ASSERT_EQ(browser_.SignIn(first_, "secret-pass").status, 200);
    // The raw string is closed and reopened around the address, which goes into the JSON
    // unescaped; first_ must therefore hold no quote or backslash.
    const std::string uids = R"([{"Name":"Ada Lovelace","Comment":"","Email":")" + first_ + R"("}])";
    auto pair = crypto::GenerateKey(uids, kPassphrase, "rsa", 2048);
    ASSERT_TRUE(pair.ok()) << pair.error().message;
    // Kept for the whole test: as long as UploadedKey() equals pair_.PublicKey, the service still
    // holds the key as first generated.
    pair_ = *pair;
    // The service lists the public key; the account read stores it and makes it active.
    server_key_id_ = Fake().WithState([&](test::FakeState& s) {
      test::FakeKey k;
      k.user_id = id_;
      k.record = {s.NewId(), true, "public", "email", pair_.KeyId, pair_.PublicKey, 0, "2026-12-01T10:00:00Z"};
      s.keys[k.record.Id] = k;
      return k.record.Id;
    });
    // This read must come after the key is in the fake's state, because it is what sets
    // ActivePublicKeyId, read just below.
    ASSERT_EQ(browser_.Api("GET", "/api/account").status, 200);
    auto user = store::GetQvxUserByQvxId(id_).value();
    auto pub = store::GetPgpKeyById(user.ActivePublicKeyId);
    ASSERT_TRUE(pub.ok());
    EXPECT_EQ(pub->ServerKeyId, server_key_id_);
    EXPECT_EQ(pub->Fingerprint, pair_.Fingerprint);
    // The private key as the key API stores it.
    store::PgpKey priv;
    priv.PgpKeyQvxUserId = id_;
    priv.KeyType = "private";
    priv.Purpose = "email";
    priv.IsActive = 1;
    priv.Content = pair_.PrivateKey;
    priv.KeyId = pair_.KeyId;
    priv.Fingerprint = pair_.Fingerprint;
    priv.Uids = pair_.UidEmails;
    ASSERT_TRUE(store::AddPgpKey(priv).ok());
    // AddPgpKey has to fill in priv.Id before this line links the private key to the user.
    user.ActivePrivateKeyId = priv.Id;
    ASSERT_TRUE(store::UpdateQvxUserById(user).ok());
  }
  // Reads the store again on every call, so the test sees changes made by requests and by work
  // that follows them.
  store::QvxUser User() { return store::GetQvxUserByQvxId(id_).value(); }
  std::string PrivateUids() { return store::GetPgpKeyById(User().ActivePrivateKeyId)->Uids; }
  std::string UploadedKey() {
    return Fake().WithState([&](test::FakeState& s) { return s.keys[server_key_id_].record.Content; });
  }
  // The user ids GnuPG reads from the key the service now holds.
  std::string GpgUids() {
    // A separate GpgHome for each call matters: GnuPG merges an import into a key it already has,
    // so with a shared keyring a deleted user id would still be listed.
    crypto::testing::GpgHome gpg;
    const auto file = gpg.WriteFile("uploaded.asc", UploadedKey());
    EXPECT_EQ(gpg.Run({"--import", file}).status, 0);
    return gpg.Run({"--with-colons", "--list-keys"}).out;
  }
  // Changes the fake service alone. The test follows it with an account read before it expects the
  // local side to notice the address.
  void AddAddress(const std::string& address) {
    Fake().WithState([&](test::FakeState& s) {
      test::FakeAddress a{s.NewId(), id_, address, "", false};
      s.addresses[a.id] = a;
      return 0;
    });
  }

  std::string first_ = "ada" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                       std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000) + "@example.org";
  std::int64_t id_ = 0;
  std::int64_t server_key_id_ = 0;
  crypto::PGPKeyPair pair_;
  Browser browser_;
};

TEST_F(KeySyncTest, UserIdsFollowTheAddressesAndTheServiceGetsTheKey) {
  EXPECT_EQ(browser_.Api("GET", "/api/account/settings").Json()["account_settings"]["pgp_key_ok"], true);
  // Nothing to do while the key matches the addresses.
  EXPECT_FALSE(CheckUidsNeedSync(User()));

  const std::string second = "second-" + first_;
  AddAddress(second);
  ASSERT_EQ(browser_.Api("GET", "/api/account").status, 200);

  // No remembered passphrase: the interface is asked, the key stays.
  ASSERT_EQ(browser_.Api("PUT", "/api/account/settings", "name=remember_passphrase&value=never").status, 204);
  EXPECT_TRUE(CheckUidsNeedSync(User()));
  EXPECT_EQ(UploadedKey(), pair_.PublicKey);

  // With the passphrase remembered, a sign-in's follow-up rewrites and uploads the key.
  ASSERT_EQ(browser_.Api("PUT", "/api/account/settings",
                         "name=remember_passphrase&value=forever&passphrase=key%20passphrase")
                .status,
            204);
  ASSERT_EQ(browser_.Refresh(browser_.refresh_token).status, 200);
  // The rewrite can finish after the refresh has been answered, so the test polls for up to 1000
  // times 10 ms, about 10 seconds. Running out of time is no failure here; the checks on the
  // listing below then fail.
  for (int i = 0; i < 1000 && UploadedKey() == pair_.PublicKey; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string listed = GpgUids();
  EXPECT_NE(listed.find("<" + first_ + ">"), std::string::npos) << listed;
  // The added user id must carry the account's name as well as the address, so the name is part of
  // the text searched for.
  EXPECT_NE(listed.find("Ada Lovelace <" + second + ">"), std::string::npos) << listed;
  EXPECT_NE(PrivateUids().find(second), std::string::npos);
  EXPECT_FALSE(CheckUidsNeedSync(User()));

  // One address removed from the key; the last one always stays.
  ASSERT_TRUE(DeleteUserIdFromKey(User(), second, kPassphrase).ok());
  EXPECT_EQ(GpgUids().find(second), std::string::npos);
  // Deleting the only user id left reports success, yet the address must still be in both the
  // uploaded key and the private key's record.
  ASSERT_TRUE(DeleteUserIdFromKey(User(), first_, kPassphrase).ok());
  EXPECT_NE(GpgUids().find("<" + first_ + ">"), std::string::npos);
  EXPECT_NE(PrivateUids().find(first_), std::string::npos);
  // A wrong passphrase changes nothing.
  const std::string before = UploadedKey();
  // The call must fail before anything is uploaded, which comparing the whole key text with the
  // earlier copy shows.
  EXPECT_FALSE(SyncUidsToOpenPGPKey(User(), *store::GetPgpKeyById(User().ActivePrivateKeyId), "wrong").ok());
  EXPECT_EQ(UploadedKey(), before);
}

}  // namespace
}  // namespace qvx::keys
