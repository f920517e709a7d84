/*
 * Builds the state each contacts test starts from and takes it down again. SetUp opens the store,
 * starts the fake, points the service client at it and signs Alice in, leaving her service id in
 * alice_ and her local record in me_. The helpers write only to the local store, with two kinds of
 * id: accounts and keys hang on the service id, friendships on local row ids.
 */
#pragma once
// A fresh database, the fake service with one signed-in user (Alice) cached locally, and
// helpers that seed cached users, their mail addresses, keys and friendships.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_service.hpp"
#include "service/client.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/friendship.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "support/fake_users.hpp"
#include "support/temp_home.hpp"

namespace qvx::contacts::testing {

class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetUpUserFolders();
    ASSERT_TRUE(store::OpenDatabaseAt(home_.path() + "/t.sqlite", qvx::store::DropChanges).ok());
    ASSERT_TRUE(fake_.Start().ok());
    service::SetClientSettings(fake_.BaseUrl(), fake_.options().client_id, fake_.options().client_secret);
    service::SetCallTimeoutForTesting(std::chrono::seconds(30));
    const auto alice = test::SignInServiceUser(fake_, test::kAlice);
    alice_ = alice.id;
    me_ = alice.record;
    AddPrimaryAccount(alice_, "alice@example.test");
    // Drops whatever was requested while signing in, so that tests count only their own calls.
    fake_.ClearRequests();
  }
  void TearDown() override {
    // The token is held outside the fixture object, so it would otherwise carry over into the next
    // test.
    store::ClearOauthAccessToken();
    fake_.Stop();
    store::CloseDatabase();
  }

  // A cached user with one mail account and, when given, its active public key.
  store::QvxUser CacheUser(std::int64_t qvx_id, const std::string& first, const std::string& address,
                           const std::string& public_key = "") {
    store::QvxUser u;
    u.QvxId = qvx_id;
    u.FirstName = first;
    u.PrimaryEmailAddress = address;
    u.IsQvxUser = 1;
    if (!public_key.empty()) {
      store::PgpKey k;
      k.PgpKeyQvxUserId = qvx_id;
      k.Content = public_key;
      k.KeyType = store::kKeyTypePublic;
      k.Purpose = store::kPurposeEmail;
      k.IsActive = 1;
      // The key is stored first because the user record needs its id.
      u.ActivePublicKeyId = store::AddPgpKey(k).value();
    }
    EXPECT_TRUE(store::AddQvxUser(u).ok());
    AddPrimaryAccount(qvx_id, address);
    // AddQvxUser has filled in u.Id by now; callers need it for friendships and for the ids in
    // routes.
    return u;
  }

  static void AddPrimaryAccount(std::int64_t qvx_id, const std::string& address) {
    store::EmailAccount a;
    a.EmailAccountEmail = address;
    a.EmailAccountQvxUserId = qvx_id;
    a.EmailAccountIsPrimary = 1;
    EXPECT_TRUE(store::AddEmailAccount(a).ok());
  }

  void Befriend(const store::QvxUser& owner, const store::QvxUser& other, const std::string& status) {
    store::Friendship f;
    f.UserId = owner.Id;
    f.FriendUserId = other.Id;
    // The only service id in this row; the two above are local.
    f.ServerFriendUserId = other.QvxId;
    f.FriendshipStatus = status;
    ASSERT_TRUE(store::AddFriendship(f).ok());
  }

  test::TempHome home_;
  test::FakeService fake_;
  std::int64_t alice_ = 0;
  store::QvxUser me_;
};

}  // namespace qvx::contacts::testing
