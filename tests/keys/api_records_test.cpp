// The key API's pass-through routes, routing, parameters and the two local reads.
#include "api_fixture.hpp"

namespace qvx::keys {
namespace {

using testing::Body;
using testing::KeyApiTest;

::testing::Environment* const kWeb = ::testing::AddGlobalTestEnvironment(new app::testing::WebEnvironment);
::testing::Environment* const kService = ::testing::AddGlobalTestEnvironment(new testing::ServiceEnvironment);

// Puts a key record straight into the fake service's state and returns its id; no local row is
// written. The record is filled by position, so the values must stay in the order of its fields.
// The content is derived from the type, so "private" gives "armored private", which the callers
// compare as a literal.
std::int64_t SeedServiceKey(test::FakeService& fake, std::int64_t user, const std::string& type) {
  return fake.WithState([&](test::FakeState& s) {
    test::FakeKey key;
    key.user_id = user;
    key.record = {s.NewId(), true, type, "email", "00112233AABBCCDD", "armored " + type, 0, "2026-01-01T00:00:00Z"};
    s.keys[key.record.Id] = key;
    return key.record.Id;
  });
}

TEST_F(KeyApiTest, FixedSegmentsWinAndNumbersDefaultToZero) {
  auto exists = Call("GET", "/api/keys/private_key/exists");
  EXPECT_EQ(exists.status, 200);
  EXPECT_EQ(exists.body, R"({"exists":false})");
  auto priv = Call("GET", "/api/keys/private_key");  // the service holds none: 204
  EXPECT_EQ(priv.status, 204);
  EXPECT_TRUE(priv.body.empty());
  // Neither this read nor the next one reaches the service: four calls have been made by the time
  // Targets() is checked, yet it lists two requests. With no rows stored, the single read answers
  // 404 and the list answers the JSON text null.
  EXPECT_EQ(Call("GET", "/api/keys/public_key").status, 404);
  EXPECT_EQ(Call("GET", "/api/keys/inactive_keys").body, "null");
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /keys/private_key/exists", "GET /keys/private_key"}));

  Fake().ClearRequests();
  // "abc" matches no fixed segment, so it is taken as a key id, and an id that is no number
  // becomes 0. The request still goes out as GET /keys/0, and the 404 comes from the service.
  auto abc = Call("GET", "/api/keys/abc");
  EXPECT_EQ(abc.status, 404);
  EXPECT_EQ(Body(abc), (nlohmann::json{{"error", "Api Error"}, {"error_description", "404 page not found"}}));
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /keys/0"}));
}

TEST_F(KeyApiTest, PassThroughRoutesAnswerTheServiceAndKeepARenewedPair) {
  const auto id = SeedServiceKey(Fake(), user_, "private");
  // Taken before the tokens expire, so that the comparison after the first call can show that the
  // renewed token was written to the store.
  const std::string old_access = store::GetOauthAccessTokenByQvxUserId(user_)->ServerToken;
  Fake().ExpireAccessTokens();  // the first call refreshes once and repeats
  auto all = Call("GET", "/api/keys?purpose=email");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(Body(all)["keys"][0]["id"], id);
  EXPECT_EQ(Body(all)["keys"][0]["content"], "armored private");
  EXPECT_NE(store::GetOauthAccessTokenByQvxUserId(user_)->ServerToken, old_access);
  // The query parameter of the incoming GET travels to the service as a JSON body. This also shows
  // that the last request is the repeated key call and not the token refresh.
  EXPECT_EQ(nlohmann::json::parse(Fake().LastRequest()->body), (nlohmann::json{{"purpose", "email"}}));

  auto one = Call("GET", "/api/keys/" + std::to_string(id));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(Body(one)["key"]["key_id"], "00112233AABBCCDD");
  EXPECT_EQ(Body(Call("GET", "/api/keys/private_key"))["key"]["id"], id);

  // PUT validates before anything is sent; a time to live that is no number is 0.
  Fake().ClearRequests();
  // Only the time to live is given. The missing content is refused with 401 before the service is
  // contacted, so key 7 need not exist.
  auto empty = Call("PUT", "/api/keys/7", "time_to_live=5");
  EXPECT_EQ(empty.status, 401);
  EXPECT_EQ(Body(empty), (nlohmann::json{{"error", "validation_error"}, {"error_description", "Content Can not be empty"}}));
  EXPECT_TRUE(Targets().empty());
  // The body is form encoded, so the plus sign arrives as a space and "new+armor" is sent on as
  // "new armor".
  auto put = Call("PUT", "/api/keys/" + std::to_string(id), "content=new+armor&time_to_live=soon");
  EXPECT_EQ(put.status, 204);
  EXPECT_TRUE(put.body.empty());
  EXPECT_EQ(nlohmann::json::parse(Fake().LastRequest()->body), (nlohmann::json{{"content", "new armor"}, {"time_to_live", 0}}));

  // Failures keep the service's status and error value.
  Fake().Script({.method = "GET", .path = "keys", .status = 422,
                 .body = R"({"error":"invalid_purpose","error_description":"unknown purpose"})"});
  auto refused = Call("GET", "/api/keys");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(Body(refused), (nlohmann::json{{"error", "invalid_purpose"}, {"error_description", "unknown purpose"}}));
  // With no answer there is no service status to pass on, so the route makes its own: 503 with the
  // error value "Api Error".
  Fake().Script({.path = "keys/private_key/exists", .kind = test::FakeFault::Kind::kNoAnswer});
  auto silent = Call("GET", "/api/keys/private_key/exists");
  EXPECT_EQ(silent.status, 503);
  EXPECT_EQ(Body(silent)["error"], "Api Error");
  // This fault names no path and is used up by the next DELETE. The key survives that failed call,
  // which the 204 of the later removal depends on.
  Fake().Script({.method = "DELETE", .status = 500});
  auto failed_delete = Call("DELETE", "/api/keys/" + std::to_string(id));
  EXPECT_EQ(failed_delete.status, 500);
  EXPECT_TRUE(failed_delete.body.empty());

  // DELETE /private_key removes the service's private key; without one it answers 404.
  auto removed = Call("DELETE", "/api/keys/private_key");
  EXPECT_EQ(removed.status, 204);
  EXPECT_TRUE(ServiceKeys().empty());
  auto none = Call("DELETE", "/api/keys/private_key");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.body.empty());
}

TEST_F(KeyApiTest, LocalReadsShowOnlyTheUsersOwnRows) {
  store::PgpKey pub;
  pub.PgpKeyQvxUserId = user_;
  pub.KeyType = "public";
  pub.Purpose = "email";
  pub.KeyId = "AAAABBBBCCCCDDDD";
  pub.Fingerprint = std::string(40, 'F');
  pub.Content = "public armor";
  pub.IsActive = 1;
  ASSERT_TRUE(store::AddPgpKey(pub).ok());
  // AddPgpKey has written the new row's Id into pub, and this copy takes it along. Each later add
  // must give its row an Id of its own, because pub.Id and foreign.Id are used below to name
  // different rows.
  store::PgpKey inactive = pub;
  inactive.KeyType = "private";
  inactive.IsActive = 0;
  inactive.RevokedAt = 1700000000;
  ASSERT_TRUE(store::AddPgpKey(inactive).ok());
  store::PgpKey foreign = inactive;
  foreign.PgpKeyQvxUserId = user_ + 1000;
  ASSERT_TRUE(store::AddPgpKey(foreign).ok());

  auto user = User();
  user.ActivePublicKeyId = foreign.Id;  // a record that names a row of someone else
  ASSERT_TRUE(store::UpdateQvxUserById(user).ok());
  // Naming an existing row in ActivePublicKeyId is not enough to have it served.
  EXPECT_EQ(Call("GET", "/api/keys/public_key").status, 404);
  user.ActivePublicKeyId = pub.Id;
  ASSERT_TRUE(store::UpdateQvxUserById(user).ok());
  auto key = Call("GET", "/api/keys/public_key");
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(Body(key), (nlohmann::json{{"key", {{"key_id", pub.KeyId}, {"fingerprint", pub.Fingerprint}, {"content", "public armor"}}}}));

  auto listed = Call("GET", "/api/keys/inactive_keys");
  // Compared as raw text, so field order and spacing count too. Of the three rows one is listed:
  // pub is active, and foreign has the same revocation time but another owner.
  EXPECT_EQ(listed.body, R"([{"Fingerprint":")" + pub.Fingerprint + R"(","KeyId":"AAAABBBBCCCCDDDD","RevokedAt":1700000000}])");
}

}  // namespace
}  // namespace qvx::keys
