// The OAuth clients against a local fake provider: authorization URLs, the code and refresh
// grants with both client-credential forms, profiles and ID tokens.
#include <gtest/gtest.h>

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/time.hpp"
#include "fake_oauth.hpp"
#include "oauth_settings.hpp"
#include "setup/oauth.hpp"

namespace qvx::setup {
namespace {

// One local server plays all the providers, each under its own base path. Token and profile
// addresses point to it because the tests really call them; the authorization addresses are
// example hosts, since those URLs are only built and compared.
class OauthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start().ok());
    base::Configuration config;
    // The values are awkward on purpose of coverage: the space has to be encoded in a URL, as
    // client+id, and the colon is also the character that separates id and secret in a Basic
    // header. Twitter is not in this list, so it has no consumer key until its own test sets one.
    for (auto* p : {&config.Oauth.Google, &config.Oauth.Microsoft, &config.Oauth.Yahoo, &config.Oauth.Aol,
                    &config.Oauth.Linkedin}) {
      p->ClientId = "client id";
      p->ClientSecret = "client:secret";
      p->AuthorizedCallbackUrl = "https://cb.example/back";
    }
    // Google alone gets a loopback callback with a port, so its colon and slashes show up
    // percent-encoded in the expected URL.
    config.Oauth.Google.AuthorizedCallbackUrl = "http://localhost:59269";
    base::SetConfigForTesting(config);
    settings_.Set("QVX_GOOGLE_AUTH_URL", "https://accounts.example/auth");
    settings_.Set("QVX_GOOGLE_TOKEN_URL", provider_.Base("google") + "/token");
    // Google has two token addresses, and the one for exchanging codes is set apart from the
    // general one.
    settings_.Set("QVX_GOOGLE_CODE_TOKEN_URL", provider_.Base("google") + "/v4/token");
    // This address already has a query, so the parameters must be joined to it with "&" and not a
    // second "?".
    settings_.Set("QVX_MICROSOFT_AUTH_URL", "https://login.example/authorize?tenant=common");
    settings_.Set("QVX_MICROSOFT_TOKEN_URL", provider_.Base("microsoft") + "/token");
    settings_.Set("QVX_YAHOO_TOKEN_URL", provider_.Base("yahoo") + "/token");
    settings_.Set("QVX_YAHOO_PROFILE_URL", provider_.Base("yahoo") + "/{guid}/userinfo");
    settings_.Set("QVX_AOL_AUTH_URL", "https://aol.example/auth");
    settings_.Set("QVX_AOL_TOKEN_URL", provider_.Base("aol") + "/token");
    settings_.Set("QVX_AOL_PROFILE_URL", provider_.Base("aol") + "/userinfo");
    // An empty address makes the Yahoo URL start directly with "?", which the URL test relies on.
    base::SetRuntimeKey("YAHOO_AUTHURL", "");
  }
  void TearDown() override { provider_.Stop(); }

  test::FakeOauthProvider provider_;
  test::OauthSettings settings_;
};

// The Google URL is compared whole, so the test fixes the order of the parameters, which is
// alphabetical, as well as their encoding. A new or renamed parameter changes this text.
TEST_F(OauthTest, AuthorizationUrls) {
  EXPECT_EQ(GetAuthorizationURL("google"),
            "https://accounts.example/auth?access_type=offline&client_id=client+id&prompt=consent&"
            "redirect_uri=http%3A%2F%2Flocalhost%3A59269&response_type=code&"
            "scope=https%3A%2F%2Fmail.google.com%2F+openid+profile+email&state=state");
  // Aol's URL must carry no scope parameter at all, not even an empty one.
  const std::string aol = GetAuthorizationURL("aol");
  EXPECT_EQ(aol.find("scope="), std::string::npos);
  EXPECT_TRUE(aol.starts_with("https://aol.example/auth?access_type=offline&")) << aol;
  EXPECT_TRUE(GetAuthorizationURL("microsoft").starts_with("https://login.example/authorize?tenant=common&access_type="));
  EXPECT_TRUE(GetAuthorizationURL("yahoo").starts_with("?access_type=offline&"));
  // Twitter has its own signed flow and its own function, so the general one answers with an empty
  // URL.
  EXPECT_EQ(GetAuthorizationURL("twitter"), "");
  // No consumer key: no request is made and the URL is empty.
  EXPECT_EQ(GetTwitterAuthorizationURL(), "");
}

// The first aol exchange is tried with the Basic header, refused, and repeated with form fields,
// using the same code c1. The second goes straight to form fields. What is remembered belongs to
// one provider: microsoft, called after aol's refusal, still starts with Basic.
TEST_F(OauthTest, BasicRefusedFallsBackToFormFieldsAndIsRemembered) {
  provider_.RefuseBasic("aol");
  provider_.AddCode("c1", {"ann@aol.test", "Ann", ""});
  provider_.AddCode("c2", {"ann@aol.test", "Ann", ""});
  auto first = GetOauthUserProfileByCode("aol", "c1");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(GetOauthNormalizedProfile(first->profile), (std::pair<std::string, std::string>{"ann@aol.test", "Ann"}));
  ASSERT_TRUE(GetClientAuthorizationTokenFromCode("aol", "c2").ok());
  // Microsoft takes the Basic header; Google always gets form fields.
  provider_.AddCode("m1", {"max@ms.test", "Max", ""});
  ASSERT_TRUE(GetClientAuthorizationTokenFromCode("microsoft", "m1").ok());
  provider_.AddCode("g1", {"gus@gmail.test", "Gus", ""});
  ASSERT_TRUE(GetClientAuthorizationTokenFromCode("google", "g1").ok());
  // Five entries for four exchanges: c1 makes two requests, and c2, m1 and g1 make one each. A
  // lost memory of the refusal would show up as an extra "aol authorization_code basic" entry
  // before the third one.
  EXPECT_EQ(provider_.TokenLog(),
            (std::vector<std::string>{"aol authorization_code basic", "aol authorization_code form",
                                      "aol authorization_code form", "microsoft authorization_code basic",
                                      "google authorization_code form"}));
}

TEST_F(OauthTest, RefreshKeepsThePassedRefreshTokenAndRefusesUnknownProviders) {
  provider_.AddCode("m1", {"max@ms.test", "Max", ""});
  auto token = GetClientAuthorizationTokenFromCode("microsoft", "m1");
  ASSERT_TRUE(token.ok());
  // The refresh token comes from a real exchange with the fake, because it turns down one it does
  // not know, as the "unknown" case below shows.
  auto renewed = GetClientAccessTokenByRefreshToken("microsoft", token->RefreshToken);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message;
  EXPECT_EQ(renewed->AccessToken, "test-access-token-alice");
  EXPECT_NE(renewed->RefreshToken, token->RefreshToken);  // the provider sent a new one
  // Twitter is refused by name, with a fixed message, before the value "r" could matter.
  auto twitter = GetClientAccessTokenByRefreshToken("twitter", "r");
  ASSERT_FALSE(twitter.ok());
  EXPECT_EQ(twitter.error().message, "Not valid service provider");
  auto bad = GetClientAccessTokenByRefreshToken("microsoft", "unknown");
  EXPECT_FALSE(bad.ok());

  // A token a minute from expiry is used as it is; five seconds from expiry it is renewed.
  ProviderToken soon{"old", "Bearer", token->RefreshToken, base::NowUnix() + 60, {}};
  EXPECT_EQ(GetClientAccessToken("microsoft", soon)->AccessToken, "old");
  // The two cases place the renewal limit somewhere between 5 and 60 seconds before expiry. The
  // refresh token was already used once above, so this step also needs the fake to accept it
  // again.
  soon.Expiry = base::NowUnix() + 5;
  EXPECT_EQ(GetClientAccessToken("microsoft", soon)->AccessToken, "test-access-token-alice");
  // With nothing to renew it by, a token this close to expiry is an error and is not handed back
  // as it stands, even though five seconds are left.
  soon.RefreshToken.clear();
  EXPECT_EQ(GetClientAccessToken("microsoft", soon).error().message,
            "oauth2: token expired and refresh token is not set");
}

// Each provider gets its profile in another way: Microsoft from the ID token's claims, Yahoo from
// a request to an address built for the user, and Google not at all. The normalised pair is the
// email first and the name second.
TEST_F(OauthTest, ProfilesAndIdTokens) {
  // The payload's base64url form holds "-" and "_": it is decoded whole.
  const std::string id_token = test::MakeIdToken("max@ms.test", "Max Müller");
  const std::string payload = id_token.substr(id_token.find('.') + 1);
  // These two checks guard the test's input. Standard base64 has "+" and "/" where base64url has
  // "-" and "_", so a token without them could not tell the two decoders apart. Keep this in mind
  // when changing the name, whose "ü" also covers text outside ASCII.
  ASSERT_NE(payload.find('-'), std::string::npos);
  ASSERT_NE(payload.find('_'), std::string::npos);
  auto ms = GetMicrosoftOauthProfileFromIdToken(id_token);
  ASSERT_TRUE(ms.ok()) << ms.error().message;
  EXPECT_EQ(GetOauthNormalizedProfile(OauthProfile{*ms}),
            (std::pair<std::string, std::string>{"max@ms.test", "Max Müller"}));
  EXPECT_EQ(EmailClaimOfIdToken(id_token), "max@ms.test");
  // A text without dots has no payload part to decode and fails, while an empty token gets a
  // message of its own.
  EXPECT_FALSE(GetMicrosoftOauthProfileFromIdToken("nodots").ok());
  EXPECT_EQ(GetMicrosoftOauthProfileFromIdToken("").error().message, "Microsoft oauth ID token is empty");

  // Google gives no profile and no error; its normalised pair is empty.
  auto google = GetOauthProfile("google", ProviderToken{"t", "Bearer", "", std::nullopt, {}});
  ASSERT_TRUE(google.ok());
  EXPECT_EQ(GetOauthNormalizedProfile(*google), (std::pair<std::string, std::string>{"", ""}));
  // An unknown provider name is an error, unlike Google's successful but empty result.
  EXPECT_EQ(GetOauthProfile("facebook", ProviderToken{}).error().message, "Invalid Service");

  // Yahoo's profile address carries the token's guid; a token without one fails.
  provider_.AddCode("y1", {"yan@yahoo.test", "Yan", ""});
  // Runs the whole path: the code is exchanged for a token, the guid that came with it replaces
  // {guid} in the profile address, and the profile is fetched from there.
  auto yahoo = GetOauthUserProfileByCode("yahoo", "y1");
  ASSERT_TRUE(yahoo.ok()) << yahoo.error().message;
  EXPECT_EQ(GetOauthNormalizedProfile(yahoo->profile), (std::pair<std::string, std::string>{"yan@yahoo.test", "Yan"}));
  // The last field, left empty here, is where the guid would be, so the address cannot be
  // completed.
  ProviderToken no_guid{"t", "Bearer", "", std::nullopt, {}};
  EXPECT_FALSE(GetOauthProfile("yahoo", no_guid).ok());
}

// The three steps depend on each other: the authorization URL call fetches the request token and
// keeps its secret, the exchange needs that secret to sign for the access token, and the access
// token then signs the profile request.
TEST_F(OauthTest, TwitterSignsEveryStepAndKeepsTheRequestSecretForTheExchange) {
  // Starts from a copy of the current configuration, so the other providers' settings from SetUp
  // stay in place.
  base::Configuration config = base::Config();
  config.Oauth.Twitter.ConsumerKey = "twitter-key";
  config.Oauth.Twitter.ConsumerSecret = "twitter-secret";
  // The query in the callback matters: "?" and "=" must be encoded for the signed request and
  // still arrive at the provider unchanged, which is checked below.
  config.Oauth.Twitter.AuthorizedCallbackUrl = "https://cb.example/twitter?x=1";
  base::SetConfigForTesting(config);
  settings_.Set("QVX_TWITTER_REQUEST_TOKEN_URL", provider_.Base("twitter") + "/request_token");
  settings_.Set("QVX_TWITTER_AUTHORIZE_URL", "https://twitter.example/authorize");
  settings_.Set("QVX_TWITTER_ACCESS_TOKEN_URL", provider_.Base("twitter") + "/access_token");
  settings_.Set("QVX_TWITTER_VERIFY_CREDENTIALS_URL", provider_.Base("twitter") + "/verify");
  EXPECT_EQ(GetTwitterAuthorizationURL(), "https://twitter.example/authorize?oauth_token=req-token");
  EXPECT_EQ(provider_.twitter_callback, "https://cb.example/twitter?x=1");
  // Has to follow GetTwitterAuthorizationURL, and "req-token" must be the token that call
  // received, or there is no kept secret to sign with.
  auto user = ParseTwitterAuthorizationURL("req-token", "verifier-1");
  ASSERT_TRUE(user.ok()) << user.error().message;
  // The profile comes back as JSON text and not as a parsed record, so the test searches it for
  // the field.
  EXPECT_NE(user->find("\"screen_name\":\"ann\""), std::string::npos);
  EXPECT_EQ(provider_.TokenLog(), (std::vector<std::string>{"twitter request_token signed", "twitter access_token signed",
                                                            "twitter verify signed"}));
  // A request token seen once is not signed for again.
  EXPECT_FALSE(ParseTwitterAuthorizationURL("req-token", "verifier-1").ok());
}

}  // namespace
}  // namespace qvx::setup
