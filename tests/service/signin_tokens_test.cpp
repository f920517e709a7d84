// The current sign-in's token pair for each call, and a pair renewed during a call kept for the
// next one, against the fake service (a refresh token there is good for one renewal).
#include <gtest/gtest.h>

#include <optional>

#include "service/account_api.hpp"
#include "service/signin_tokens.hpp"
#include "service_fixture.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/oauth_access_token.hpp"
#include "support/signin_row.hpp"
#include "support/temp_home.hpp"

namespace qvx::test {
namespace {

using service::CurrentTokens;
using service::KeepRenewed;
using service::TokenPair;

class SigninTokensTest : public ServiceTest {
 protected:
  void SetUp() override {
    home_.SetUpUserFolders();
    ASSERT_TRUE(store::OpenDatabaseAt(home_.path() + "/t.sqlite", qvx::store::DropChanges).ok());
    ServiceTest::SetUp();
  }
  void TearDown() override {
    store::ClearOauthAccessToken();
    ServiceTest::TearDown();
    store::CloseDatabase();
  }

  // The pair of the stored sign-in row.
  static TokenPair RowPair() {
    auto rows = store::GetAllOauthAccessToken({});
    EXPECT_TRUE(rows.ok() && rows->size() == 1);
    if (!rows.ok() || rows->empty()) return {};
    return {rows->front().ServerToken, rows->front().ServerRefreshToken};
  }
  // Whether the service still takes both tokens of the pair.
  bool Live(const TokenPair& pair) {
    return fake_.WithState([&](FakeState& s) {
      return s.access_tokens.count(pair.Access) == 1 && s.refresh_tokens.count(pair.Refresh) == 1;
    });
  }

  TempHome home_;
};

TEST_F(SigninTokensTest, NobodySignedInGivesAnEmptyPairAndStoresNothing) {
  const TokenPair none = CurrentTokens();
  EXPECT_EQ(none.Access, "");
  EXPECT_EQ(none.Refresh, "");

  // A renewal still reaches the caller's pair; no sign-in is made up for it.
  TokenPair pair;
  KeepRenewed(service::AccessToken{.AccessToken = "a2", .RefreshToken = "r2"}, &pair);
  EXPECT_EQ(pair.Access, "a2");
  EXPECT_EQ(pair.Refresh, "r2");
  EXPECT_FALSE(store::CurrentOauthAccessToken());
}

TEST_F(SigninTokensTest, APairRenewedDuringAFailedCallIsKeptForTheNextCall) {
  store::SetCurrentOauthAccessToken(AddSigninRow(alice_, "client-alice", tokens_.Access, tokens_.Refresh));
  TokenPair pair = CurrentTokens();
  EXPECT_EQ(pair.Access, tokens_.Access);
  EXPECT_EQ(pair.Refresh, tokens_.Refresh);

  // Without a renewal nothing changes.
  KeepRenewed(std::nullopt, &pair);
  EXPECT_EQ(pair.Access, tokens_.Access);
  EXPECT_EQ(RowPair().Access, tokens_.Access);

  // Refused as expired: the client renews the pair, repeats the call, and the repeat fails.
  fake_.Script({"GET", "account", FakeFault::Kind::kAnswer, 401,
                R"({"error":"invalid_token","error_description":"expired"})"});
  fake_.Script({"GET", "account", FakeFault::Kind::kAnswer, 500});
  const auto failed = service::GetAccountInfo(pair, status_);
  EXPECT_EQ(status_, 500);
  EXPECT_FALSE(failed.ok());
  ASSERT_TRUE(failed.Renewed.has_value());
  EXPECT_FALSE(Live(tokens_));  // the old refresh token is spent

  KeepRenewed(failed.Renewed, &pair);
  const TokenPair renewed{failed.Renewed->AccessToken, failed.Renewed->RefreshToken};
  for (const TokenPair& held : {pair, CurrentTokens(), RowPair()}) {
    EXPECT_EQ(held.Access, renewed.Access);
    EXPECT_EQ(held.Refresh, renewed.Refresh);
  }
  EXPECT_TRUE(Live(renewed));

  const auto next = service::GetAccountInfo(CurrentTokens(), status_);
  EXPECT_EQ(status_, 200);
  EXPECT_TRUE(next.ok());
  EXPECT_FALSE(next.Renewed.has_value());
}

}  // namespace
}  // namespace qvx::test
