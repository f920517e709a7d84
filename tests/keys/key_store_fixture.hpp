#pragma once
// A temporary home with a fresh database, one cached service user and the fake service with
// that user signed in; keys are generated small (RSA generation is slow).
#include <gtest/gtest.h>

#include <string>

#include "fake_service.hpp"
#include "keys/key_store.hpp"
#include "service/client.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "support/fake_users.hpp"
#include "support/temp_home.hpp"

namespace qvx::keys::testing {

inline constexpr int kTestKeyBits = 2048;

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetUpUserFolders();
    ASSERT_TRUE(store::OpenDatabaseAt(home_.path() + "/t.sqlite", qvx::store::DropChanges).ok());
    SetKeyBitsForTesting(kTestKeyBits);
    ASSERT_TRUE(fake_.Start().ok());
    service::SetClientSettings(fake_.BaseUrl(), fake_.options().client_id, fake_.options().client_secret);
    service::SetCallTimeoutForTesting(std::chrono::seconds(30));
    user_ = test::SignInServiceUser(fake_, test::kAlice).id;
    fake_.ClearRequests();
  }
  void TearDown() override {
    store::ClearOauthAccessToken();
    fake_.Stop();
    store::CloseDatabase();
  }

  std::int64_t Count(const std::string& where, const store::Values& args = {}) {
    return store::QueryCount("SELECT COUNT(*) AS total FROM pgp_key WHERE " + where, args).value_or(-1);
  }

  test::TempHome home_;
  test::FakeService fake_;
  std::int64_t user_ = 0;
};

}  // namespace qvx::keys::testing
