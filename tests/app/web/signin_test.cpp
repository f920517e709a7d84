/*
 * Runs the sign-in store against a real database file and checks stored rows, token lookup, header
 * checking and the process-wide current sign-in together. The fixture opens a fresh database in a
 * temporary home, and Row() inserts sign-ins whose plain token the test picks. The current sign-in
 * lives outside the fixture object, so it is cleared both before and after a test. A generation
 * number read from GetCurrentSignin() is later handed back to RestoreCurrentOauthAccessToken(),
 * which takes a saved row only while the sign-in it came from is still the current one.
 */
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "support/temp_home.hpp"

namespace qvx::store {
namespace {

class SigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetUpUserFolders();
    ASSERT_TRUE(OpenDatabaseAt(home_.path() + "/t.sqlite", qvx::store::DropChanges).ok());
    ClearOauthAccessToken();
  }
  void TearDown() override {
    ClearOauthAccessToken();
    CloseDatabase();
  }
  // The client tokens go in as digests and the server tokens as readable text, so Row(7, "t", ...)
  // is found by the client token "t" or the refresh token "r-t" and holds the server token "s-t".
  // Tests use the returned Id for comparing and deleting, so they rely on AddOauthAccessToken()
  // filling it in.
  OauthAccessToken Row(std::int64_t user, const std::string& token, std::int64_t created, std::int64_t expires) {
    OauthAccessToken r;
    r.ResourceOwnerId = user;
    r.ServerToken = "s-" + token;
    r.ServerRefreshToken = "sr-" + token;
    r.ClientToken = ClientTokenDigest(token);
    r.ClientRefreshToken = ClientTokenDigest("r-" + token);
    r.CreatedAt = created;
    r.ExpiresIn = expires;
    EXPECT_TRUE(AddOauthAccessToken(r).ok());
    return r;
  }
  test::TempHome home_;
};

TEST_F(SigninTest, ClientTokensAreStoredAsDigestsAndFoundByThem) {
  auto row = Row(7, "plain-token", base::NowUnix(), 3600);
  auto raw = Query("SELECT client_token, client_refresh_token FROM oauth_access_tokens");
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw->rows.size(), 1u);
  EXPECT_EQ(raw->rows[0][0].AsText().size(), 64u);
  EXPECT_EQ(raw->rows[0][0].AsText().find("plain"), std::string::npos);
  EXPECT_EQ(GetOauthAccessTokenByClientToken("plain-token")->Id, row.Id);
  EXPECT_EQ(GetOauthAccessTokenByRefreshToken("r-plain-token")->Id, row.Id);
  EXPECT_TRUE(GetOauthAccessTokenByClientToken(row.ClientToken).error().IsNotFound());  // the digest is no token
  EXPECT_EQ(GetOauthAccessTokenByQvxUserId(7)->Id, row.Id);
}

TEST_F(SigninTest, CheckOauthAccessTokenFormsAndExpiry) {
  const auto now = base::NowUnix();
  Row(7, "good", now, 3600);
  // Created 50 seconds ago with a life of 50, so it ends exactly now. The table expects a refusal,
  // which makes the end second itself already expired.
  Row(8, "edge", now - 50, 50);
  // The scheme word may be in capitals, but one single blank must separate it from the token, and
  // nothing may stand before it.
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {{"Bearer good", true},  {"BEARER good", true}, {"bearer  good", false}, {"Bearer", false},
               {"Token good", false},  {"Bearer edge", false}, {"Bearer nope", false}, {" Bearer good", false}};
  for (const auto& c : cases) {
    // Without this, user 7 from an accepted case would still be current when the next case expects
    // 0.
    ClearOauthAccessToken();
    EXPECT_EQ(CheckOauthAccessToken(c.value), c.ok) << c.value;
    EXPECT_EQ(CurrentQvxUserId(), c.ok ? 7 : 0) << c.value;
  }
}

TEST_F(SigninTest, GenerationChangesWithTheSigninNotWithTheSameOne) {
  auto a = Row(7, "a", base::NowUnix(), 3600);
  SetCurrentOauthAccessToken(a);
  const auto g1 = GetCurrentSignin().generation;
  // Setting the same row again must not advance the generation, or a session that saved g1 would
  // be refused although nobody else signed in.
  SetCurrentOauthAccessToken(a);
  EXPECT_EQ(GetCurrentSignin().generation, g1);
  EXPECT_TRUE(RestoreCurrentOauthAccessToken(a, g1));
  // The user is again 7, so the generation has to follow the token row and not the user id.
  auto b = Row(7, "b", base::NowUnix(), 3600);
  SetCurrentOauthAccessToken(b);
  EXPECT_NE(GetCurrentSignin().generation, g1);
  EXPECT_FALSE(RestoreCurrentOauthAccessToken(a, g1));
  EXPECT_EQ(CurrentOauthAccessToken()->ClientToken, b.ClientToken);
  const auto g2 = GetCurrentSignin().generation;
  ClearOauthAccessToken();
  // Signing out ends g2 as well: an older session cannot bring the sign-in back.
  EXPECT_FALSE(RestoreCurrentOauthAccessToken(b, g2));
  EXPECT_EQ(CurrentOauthAccessToken(), nullptr);
}

TEST_F(SigninTest, RenewedPairReachesRowCurrentAndOlderSessionCopies) {
  auto row = Row(7, "t", base::NowUnix(), 3600);
  UpdateQvxAPIAccessToken("new-access", "new-refresh");  // nobody signed in: nothing
  EXPECT_EQ(GetOauthAccessTokenByQvxUserId(7)->ServerToken, "s-t");

  SetCurrentOauthAccessToken(row);
  // Taken before the renewal and used after it, so the restore below shows that renewing the
  // tokens does not count as a new sign-in.
  const auto generation = GetCurrentSignin().generation;
  // Copied by value, so it keeps "s-t" when the current row is renewed.
  const OauthAccessToken session_copy = *CurrentOauthAccessToken();
  UpdateQvxAPIAccessToken("new-access", "new-refresh");
  EXPECT_EQ(CurrentOauthAccessToken()->ServerToken, "new-access");
  EXPECT_EQ(CurrentOauthAccessToken()->ServerRefreshToken, "new-refresh");
  auto stored = GetOauthAccessTokenByQvxUserId(7);
  EXPECT_EQ(stored->ServerToken, "new-access");
  EXPECT_EQ(stored->ServerRefreshToken, "new-refresh");
  EXPECT_EQ(stored->ExpiresIn, 3600);
  // A web session's copy from before the renewal keeps the renewed pair current.
  EXPECT_TRUE(RestoreCurrentOauthAccessToken(session_copy, generation));
  EXPECT_EQ(CurrentOauthAccessToken()->ServerToken, "new-access");

  // The row gone: the current sign-in still takes the pair.
  ASSERT_TRUE(DeleteOauthAccessToken(row.Id).ok());
  UpdateQvxAPIAccessToken("third", "third-refresh");
  EXPECT_EQ(CurrentOauthAccessToken()->ServerToken, "third");
}

TEST_F(SigninTest, DeleteAllRemovesAtMostAHundredAndKeepsTheCurrent) {
  DeleteAllOautAccessTokens();  // empty table: nothing happens
  OauthAccessToken first;
  // One row more than a single call removes: 101 rows go down to 1.
  for (int i = 0; i < 101; ++i) {
    auto r = Row(i + 1, "t" + std::to_string(i), base::NowUnix(), 3600);
    if (i == 0) first = r;
  }
  SetCurrentOauthAccessToken(first);
  EXPECT_EQ(QueryCount("SELECT COUNT(*) AS total FROM oauth_access_tokens").value_or(-1), 101);
  DeleteAllOautAccessTokens();
  EXPECT_EQ(QueryCount("SELECT COUNT(*) AS total FROM oauth_access_tokens").value_or(-1), 1);
  EXPECT_EQ(CurrentQvxUserId(), 1);
  // The row behind the current sign-in was among those removed, yet user 1 stays current without
  // it.
  EXPECT_TRUE(DeleteOauthAccessToken(first.Id).error().IsNotFound());
}

TEST_F(SigninTest, EnsureCurrentTakesTheFirstStoredRowWithoutExpiryTest) {
  EXPECT_FALSE(EnsureCurrentOauthAccessToken());
  // Its life ended at 1010. CheckOauthAccessToken() would refuse such a row, while
  // EnsureCurrentOauthAccessToken() still takes it.
  Row(9, "old", 1000, 10);  // long expired
  EXPECT_TRUE(EnsureCurrentOauthAccessToken());
  EXPECT_EQ(CurrentQvxUserId(), 9);
}

}  // namespace
}  // namespace qvx::store
