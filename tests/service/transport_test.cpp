// The transports and the renewal wrappers against the fake service over real HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "service/json_codec.hpp"
#include "support/temp_home.hpp"
#include "service_fixture.hpp"

namespace qvx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using TransportTest = ServiceTest;

// Fields are given out of order and come out sorted by key, with the client credentials merged in
// among them. Repeated keys are all kept, in the order given, so dup=one stays before dup=two.
TEST_F(TransportTest, FormTransportSortsKeysAddsClientCredentialsAndSetsNoContentType) {
  fake_.Script({.path = "oauth/token", .status = 200, .body = "{}"});
  auto r = service::Execute("POST", "oauth/token",
                            {{"zeta", "last"}, {"grant_type", "x y"}, {"dup", "one"}, {"dup", "two&three"}});
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Error, "");
  const auto req = Last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/oauth/token");
  // Values are form-encoded: the space in "x y" becomes +, and the & in "two&three" becomes %26,
  // so it can't start another field.
  EXPECT_EQ(req.body, "client_id=" + fake_.options().client_id + "&client_secret=" + fake_.options().client_secret +
                          "&dup=one&dup=two%26three&grant_type=x+y&zeta=last");
  EXPECT_FALSE(req.Header("Content-Type").has_value());
  EXPECT_FALSE(req.Header("Authorization").has_value());
  // With no Expect header, the client doesn't ask for an interim answer before sending the body.
  EXPECT_FALSE(req.Header("Expect").has_value());
}

TEST_F(TransportTest, JsonTransportsSendSortedTextObjectsAndTheRightHeaders) {
  // One script answers all three calls below, hence times = 3.
  fake_.Script({.status = 200, .body = "{}", .times = 3});
  // An object holds one value per key, so the later "b" wins and "1" is lost, unlike the form
  // transport, which sends both. The quote inside "x\"y" must arrive escaped.
  service::ExecuteJson("POST", "account", {{"b", "1"}, {"a", "x\"y"}, {"b", "2"}});
  auto plain = Last();
  EXPECT_EQ(plain.body, R"({"a":"x\"y","b":"2"})");
  EXPECT_EQ(plain.Header("Content-Type"), "application/json");
  EXPECT_FALSE(plain.Header("Authorization").has_value());

  service::ExecuteAuthJson("GET", "account", "tok-1", {});
  auto get = Last();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.body, "{}");  // sent with GET too
  EXPECT_EQ(get.Header("Content-Type"), "application/json");
  EXPECT_EQ(get.Header("Authorization"), "Bearer tok-1");

  service::ExecuteAuthJson("DELETE", "account", "tok-1", {});
  EXPECT_EQ(Last().body, "{}");
}

// The string is neither parsed nor sorted, so "z" stays ahead of "a". An empty string means no
// body at all, where ExecuteAuthJson with no fields sends "{}".
TEST_F(TransportTest, StringTransportSendsBytesAsTheyAreAndNothingWhenEmpty) {
  fake_.Script({.status = 204, .body = "", .times = 2});
  service::ExecuteAuthJsonString("PUT", "keys/1", "tok", R"({"z":1,"a":2})");
  EXPECT_EQ(Last().body, R"({"z":1,"a":2})");
  service::ExecuteAuthJsonString("DELETE", "keys/1", "tok", "");
  auto del = Last();
  EXPECT_EQ(del.body, "");
  // The missing length tells a request without a body from one with a body of zero bytes.
  EXPECT_FALSE(del.Header("Content-Length").has_value());
  EXPECT_EQ(del.Header("Authorization"), "Bearer tok");
}

// Which statuses each transport maps to a text, and whether the body survives.
TEST_F(TransportTest, StatusMappingPerTransport) {
  struct Case {
    const char* transport;
    int status;
    const char* error;
    bool body_kept;
  };
  // The form transport drops the body whenever it sets an error text, and the others keep it. The
  // auth and string transports give no text for 400, so there the caller has to look at the status
  // and the body. Statuses such as 401, 403 and 422 also come back with an empty error.
  const Case cases[] = {
      {"form", 400, "400 Bad Request", false},      {"form", 404, "404 page not found", false},
      {"form", 500, "500 Internal server error", false}, {"form", 401, "", true},
      {"json", 400, "400 Bad Request", true},       {"json", 404, "404 page not found", true},
      {"json", 500, "500 Internal server error", true},  {"json", 422, "", true},
      {"auth", 400, "", true},                      {"auth", 404, "404 page not found", true},
      {"auth", 500, "500 Internal server error", true},  {"auth", 403, "", true},
      {"string", 400, "", true},                    {"string", 404, "404 page not found", true},
      {"string", 500, "500 Internal server error", true},
  };
  const std::string body = R"({"error":"e","error_description":"d"})";
  for (const auto& c : cases) {
    // Every row fails on the same source lines, so the trace names the transport and status of the
    // row at fault.
    SCOPED_TRACE(std::string(c.transport) + " " + std::to_string(c.status));
    fake_.Script({.status = c.status, .body = body});
    service::ApiResult r;
    // Turned into a std::string because == between two const char pointers would compare
    // addresses, not text.
    const std::string t = c.transport;
    if (t == "form") r = service::Execute("POST", "x", {});
    if (t == "json") r = service::ExecuteJson("POST", "x", {});
    if (t == "auth") r = service::ExecuteAuthJson("GET", "x", "tok", {});
    if (t == "string") r = service::ExecuteAuthJsonString("POST", "x", "tok", "{}");
    EXPECT_EQ(r.StatusCode, c.status);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Response, c.body_kept ? body : "");
    // These plain calls report no renewal, even for the 401 row; renewing belongs to the Retry
    // wrappers.
    EXPECT_FALSE(r.AccessTokenReloaded);
    EXPECT_FALSE(r.NewAccessToken.has_value());
  }
}

// The outcome line is the caller's; the transport writes only the line that starts a call.
TEST_F(TransportTest, AnExchangeLogsOnlyItsStartedLine) {
  fake_.Script({.path = "installation", .status = 201, .body = "{}"});
  ::testing::internal::CaptureStdout();
  service::ExecuteAuthJson("POST", "installation", "tok", {});
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The base URL and the path are joined with nothing between them, so the base has to end in a
  // slash.
  const std::string started = "API call POST " + service::APIBaseUrl() + "installation started";
  EXPECT_NE(out.find(started), std::string::npos) << out;
  std::size_t lines = 0;
  // Each search starts one character past the last hit, so every "API call" in the output is
  // counted. A second line, such as one for the outcome, would make the count 2.
  for (auto at = out.find("API call"); at != std::string::npos; at = out.find("API call", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << out;
}

// Covers a dropped connection, a timeout and a refused connection. All three give status 503 with
// the failure in Error, so a caller handles them like an answered error.
TEST_F(TransportTest, NoAnswerIs503WithTheFailure) {
  fake_.Script({.kind = FakeFault::Kind::kNoAnswer});
  auto dropped = service::ExecuteAuthJson("GET", "account", "tok", {});
  EXPECT_EQ(dropped.StatusCode, 503);
  EXPECT_THAT(dropped.Error, Not(""));
  EXPECT_EQ(dropped.Response, "");

  // The fake hangs for 3000 ms, ten times this limit, so the client gives up first. SetUp puts the
  // timeout back to 30 seconds for the next test.
  service::SetCallTimeoutForTesting(std::chrono::milliseconds(300));
  fake_.Script({.kind = FakeFault::Kind::kHang, .hang_ms = 3000});
  auto slow = service::ExecuteAuthJson("GET", "account", "tok", {});
  EXPECT_EQ(slow.StatusCode, 503);
  EXPECT_THAT(slow.Error, HasSubstr("timed out"));

  // Nobody listening at all.
  const int port = FreePort();
  // Nothing needs restoring afterwards, as SetUp points the client at the fake service again
  // before each test.
  service::SetClientSettings("http://127.0.0.1:" + std::to_string(port) + "/", "id", "secret");
  auto refused = service::Execute("POST", "oauth/token", {});
  EXPECT_EQ(refused.StatusCode, 503);
  EXPECT_THAT(refused.Error, Not(""));
}

// The wrapper sends the call, gets a 401, trades the refresh token for a new pair and sends the
// call again. The caller sees only the second answer, plus the new pair, which it must keep for
// later calls.
TEST_F(TransportTest, ExpiredTokenIsRenewedOnceAndTheCallRepeatedWithTheNewToken) {
  fake_.ExpireAccessTokens();
  auto r = service::ExecuteAuthJsonRetry("GET", "account", tokens_.Access, tokens_.Refresh, {});
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_TRUE(r.AccessTokenReloaded);
  ASSERT_TRUE(r.NewAccessToken.has_value());
  EXPECT_NE(r.NewAccessToken->AccessToken, tokens_.Access);
  EXPECT_NE(r.NewAccessToken->RefreshToken, "");
  EXPECT_EQ(service::Decode<service::QvxUser>(r.Response).Id, alice_);

  const auto requests = fake_.Requests();
  // SetUp cleared the record, so these are exactly the refused call, the refresh and the repeat,
  // in that order.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer " + tokens_.Access);
  EXPECT_EQ(requests[1].target, "/oauth/token");
  EXPECT_THAT(requests[1].body, HasSubstr("grant_type=refresh_token"));
  EXPECT_THAT(requests[1].body, HasSubstr("refresh_token=" + tokens_.Refresh));
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer " + r.NewAccessToken->AccessToken);
}

// When the refresh is refused there is no new token to repeat with, so the caller gets the first
// answer back, body included. The target list shows that the DELETE went out once.
TEST_F(TransportTest, FailedRefreshReturnsTheFirst401Unchanged) {
  fake_.ExpireAccessTokens();
  auto r = service::ExecuteAuthJsonStringRetry("DELETE", "keys/9", tokens_.Access, "not-a-refresh-token", "");
  EXPECT_EQ(r.StatusCode, 401);
  EXPECT_EQ(r.Error, "");
  EXPECT_THAT(r.Response, HasSubstr("invalid_token"));
  EXPECT_FALSE(r.AccessTokenReloaded);
  EXPECT_FALSE(r.NewAccessToken.has_value());
  EXPECT_THAT(Targets(), ElementsAre("DELETE /keys/9", "POST /oauth/token"));
}

// The script covers both account calls, while the refresh between them succeeds. The second 401 is
// returned as it is, which prevents an endless loop, and the new pair is still handed over because
// the old refresh token has been used.
TEST_F(TransportTest, RepeatAnswered401IsNotRenewedASecondTime) {
  fake_.Script({.path = "account", .status = 401, .body = R"({"error":"invalid_token"})", .times = 2});
  auto r = service::ExecuteAuthJsonRetry("GET", "account", tokens_.Access, tokens_.Refresh, {});
  EXPECT_EQ(r.StatusCode, 401);
  EXPECT_TRUE(r.AccessTokenReloaded);
  EXPECT_TRUE(r.NewAccessToken.has_value());
  EXPECT_THAT(Targets(), ElementsAre("GET /account", "POST /oauth/token", "GET /account"));
}

// A 200 from the token endpoint is not enough: the answer must hold tokens. This one can't be read
// as a pair, so the first 401 stands and the account call is not repeated.
TEST_F(TransportTest, RefreshAnswerWithoutTokensIsNoRenewal) {
  fake_.Script({.path = "account", .status = 401, .body = "{}"});
  fake_.Script({.path = "oauth/token", .status = 200, .body = "<html>not a token</html>"});
  auto r = service::ExecuteAuthJsonRetry("GET", "account", tokens_.Access, tokens_.Refresh, {});
  EXPECT_EQ(r.StatusCode, 401);
  EXPECT_FALSE(r.AccessTokenReloaded);
  EXPECT_FALSE(r.NewAccessToken.has_value());
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

// A member of the wrong type costs only itself: "seven" gives Id 0 and 5 gives an empty LastName,
// while FirstName between them is still read. Unknown members are ignored.
TEST(JsonCodecTest, WrongTypedMembersAreZeroedAndTheRestStillRead) {
  const auto user = service::Decode<service::QvxUser>(
      R"({"id":"seven","first_name":"Ann","last_name":5,"otp":true,"emails":"none",
          "keys":[{"id":3,"active":"yes","content":"K"},17],"avatar_urls":{"small":"big","thumb":"t"},
          "trusted":{"fully_trusts":2.5,"partially_trusts":4},"unknown":{"x":1}})");
  EXPECT_EQ(user.Id, 0);
  EXPECT_EQ(user.FirstName, "Ann");
  EXPECT_EQ(user.LastName, "");
  EXPECT_TRUE(user.Otp);
  EXPECT_TRUE(user.Emails.empty());
  ASSERT_EQ(user.PgpKeys.size(), 2u);
  EXPECT_EQ(user.PgpKeys[0].Id, 3);
  // "yes" is text, not a JSON boolean, so it reads as false, while the other members of that key
  // are kept.
  EXPECT_FALSE(user.PgpKeys[0].Active);
  EXPECT_EQ(user.PgpKeys[0].Content, "K");
  EXPECT_EQ(user.PgpKeys[1].Id, 0);  // a wrong-typed element stays, as a zero record
  EXPECT_EQ(user.AvatarUrls.Small, 0);
  EXPECT_EQ(user.AvatarUrls.Thumb, "t");
  // 2.5 is a number but not a whole one, so it counts as wrong-typed and becomes 0 rather than 2.
  EXPECT_EQ(user.Trusted.FullyTrusts, 0);
  EXPECT_EQ(user.Trusted.PartiallyTrusts, 4);

  // Text that isn't JSON, or is empty, gives a default record and no error, so a caller can't tell
  // it from a real record of zeros by the result alone.
  EXPECT_EQ(service::Decode<service::QvxUser>("<html>").Id, 0);
  EXPECT_EQ(service::Decode<service::CommonError>("").Error, "");
  EXPECT_TRUE(service::Decode<std::vector<service::PgpKey>>(R"({"a":1})").empty());
}

// The whole text is compared, so moving a member in a record's declaration breaks this test. Lists
// without entries are written as null, not [], while unset strings are written as "".
TEST(JsonCodecTest, RecordsAreWrittenInDeclarationOrderWithUnsetListsAsNull) {
  service::EncryptedEmail email;
  email.From = "a@x.test";
  email.Recipients.To.push_back({"b@x.test", "B"});
  email.Message.Subject = "S";
  email.MessageType = "passwordless";
  EXPECT_EQ(*service::Encode(email),
            R"({"from":"a@x.test","recipients":{"to":[{"email":"b@x.test","name":"B"}],"cc":null,"bcc":null,)"
            R"("verified":{"to":null,"cc":null,"bcc":null}},"message":{"subject":"S","body":"","attachments":null},)"
            R"("passphrase":"","passphrase_hint":"","expiration_time":"","message_type":"passwordless"})");
  EXPECT_EQ(*service::Encode(service::Contacts{}), R"({"contacts":null})");
}

}  // namespace
}  // namespace qvx::test
