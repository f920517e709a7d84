// The social links through the running server, proven against the fake OAuth provider: the
// provider's endpoints and client credentials come from their settings, and the program's own
// wiring connects the links to the account-setup room's OAuth clients.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/wiring.hpp"
#include "fake_oauth.hpp"
#include "session/social_links.hpp"
#include "session_fixture.hpp"
#include "setup/oauth.hpp"
#include "store/social_media.hpp"

namespace qvx::session::testing {
namespace {

const std::string kAuthorize = "https://twitter.example/oauth/authorize";

// Starts the provider and points the settings at it before the server starts.
class ProviderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(provider_.Start().ok());
    const std::string linkedin = provider_.Base("linkedin"), twitter = provider_.Base("twitter");
    const std::pair<const char*, std::string> settings[] = {
        {"QVX_LINKEDIN_CLIENT_ID", "linkedin-client"},
        {"QVX_LINKEDIN_CLIENT_SECRET", "linkedin-secret"},
        {"QVX_LINKEDIN_TOKEN_URL", linkedin + "/token"},
        {"QVX_LINKEDIN_PROFILE_URL", linkedin + "/me"},
        {"QVX_TWITTER_CONSUMER_KEY", "twitter-key"},
        {"QVX_TWITTER_CONSUMER_SECRET", provider_.twitter_consumer_secret},
        {"QVX_TWITTER_REQUEST_TOKEN_URL", twitter + "/request_token"},
        {"QVX_TWITTER_AUTHORIZE_URL", kAuthorize},
        {"QVX_TWITTER_ACCESS_TOKEN_URL", twitter + "/access_token"},
        {"QVX_TWITTER_VERIFY_CREDENTIALS_URL", twitter + "/verify"}};
    for (const auto& [name, value] : settings) ASSERT_EQ(setenv(name, value.c_str(), 1), 0);
  }
  void TearDown() override { provider_.Stop(); }
  static test::FakeOauthProvider& Provider() { return provider_; }

 private:
  static inline test::FakeOauthProvider provider_;
};

// Once the server runs: the OAuth clients read their settings as start-up has them read (the
// proven links' routes are account setup's, registered as start-up registers them).
class WiringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    base::Configuration config = base::Config();
    base::LoadConfiguration();
    config.Oauth = base::Config().Oauth;
    base::SetConfigForTesting(config);
  }
};

::testing::Environment* const kProvider = ::testing::AddGlobalTestEnvironment(new ProviderEnvironment);
::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);
::testing::Environment* const kWiring = ::testing::AddGlobalTestEnvironment(new WiringEnvironment);

test::FakeService& Fake() { return SessionEnvironment::Fake(); }
test::FakeOauthProvider& Provider() { return ProviderEnvironment::Provider(); }

int n = 0;

class SocialLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().ClearFaults();
    const std::string address = "sites" + std::to_string(++n) + "@example.org";
    id_ = Fake().AddUser(address, "secret-pass");
    ASSERT_EQ(browser_.SignIn(address, "secret-pass").status, 200);
    Provider().SetTwitterScreenName("ada lovelace");
  }
  // A LinkedIn code for a member whose profile has this public address (none when empty).
  std::string LinkedinCode(const std::string& profile_url) {
    const std::string code = "li-code-" + std::to_string(++codes_) + "-" + std::to_string(n);
    const std::string member = "member" + std::to_string(codes_) + "-" + std::to_string(n) + "@linkedin.test";
    Provider().AddCode(code, {member, "Ada", ""});
    Provider().SetLinkedinProfileUrl(member, profile_url);
    return code;
  }
  // The request token the interface hands the browser for the provider's authorization page.
  std::string TwitterRequestToken() {
    auto a = browser_.Api("GET", "/api/sites/twitter_auth_url");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json()["oauth_token"].get<std::string>();
  }
  Answer LinkTwitter(const std::string& verifier = "verifier-1") {
    return browser_.Api("POST", "/api/sites/twitter", "oauth_token=" + TwitterRequestToken() + "&oauth_verifier=" + verifier);
  }
  std::vector<service::SocialMediaSite> ServiceSites() {
    return Fake().WithState([&](test::FakeState& s) {
      std::vector<service::SocialMediaSite> out;
      for (const auto& [sid, site] : s.sites) {
        if (site.user_id == id_) out.push_back(site.record);
      }
      return out;
    });
  }
  std::vector<store::SocialMedia> LocalRows() {
    store::ListQuery q;
    q.query = {{"QvxUserId", store::Value(id_)}};
    q.limit = -1;
    return store::GetAllSocialMedia(q).value();
  }
  std::size_t ServiceRequests(const std::string& path) {
    std::size_t count = 0;
    for (const auto& r : Fake().Requests()) count += r.path == path || r.path == "/" + path;
    return count;
  }

  std::int64_t id_ = 0;
  int codes_ = 0;
  Browser browser_;
};

TEST_F(SocialLinksTest, ProvenLinksAreCreatedThenUpdatedAndMirrored) {
  std::string linkedin_url = "https://www.linkedin.com/in/ada";
  auto a = browser_.Api("POST", "/api/sites/linkedin", "code=" + LinkedinCode(linkedin_url));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Json()["site"]["site_type"], "linkedin");
  EXPECT_EQ(a.Json()["site"]["profile_url"], linkedin_url);
  ASSERT_EQ(LocalRows().size(), 1u);
  const std::int64_t server_id = a.Json()["site"]["id"];

  // Linked again after a new sign-in: the same service link is updated, and the answer is still 201.
  linkedin_url = "https://www.linkedin.com/in/ada-lovelace";
  a = browser_.Api("POST", "/api/sites/linkedin", "code=" + LinkedinCode(linkedin_url));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Json()["site"], nlohmann::json::parse(R"({"id":)" + std::to_string(server_id) +
                                                    R"(,"site_type":"linkedin","profile_url":")" + linkedin_url + "\"}"));
  ASSERT_EQ(ServiceSites().size(), 1u);
  EXPECT_EQ(ServiceSites()[0].ProfileUrl, linkedin_url);
  EXPECT_EQ(LocalRows()[0].ProfileUrl, linkedin_url);

  // Twitter: every step signed, and the screen name becomes an escaped profile address.
  a = LinkTwitter();
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Json()["site"]["profile_url"], "https://twitter.com/ada%20lovelace");
  Provider().SetTwitterScreenName("ada");
  a = LinkTwitter();
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Json()["site"]["site_type"], "twitter");
  EXPECT_EQ(a.Json()["site"]["profile_url"], "https://twitter.com/ada");
  EXPECT_EQ(ServiceSites().size(), 2u);
  const auto steps = Provider().TokenLog();
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "twitter verify signed"), 2);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "linkedin authorization_code form"), 2);
  for (const auto& step : steps) EXPECT_EQ(step.find("bad-signature"), std::string::npos) << step;

  // The list mirrors the service: a link removed there goes locally too.
  Fake().WithState([&](test::FakeState& s) { return s.sites.erase(server_id); });
  a = browser_.Api("GET", "/api/sites");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Json()["sites"].size(), 1u);
  ASSERT_EQ(LocalRows().size(), 1u);
  EXPECT_EQ(LocalRows()[0].SiteType, "twitter");
}

TEST_F(SocialLinksTest, FailuresSendNothingToTheService) {
  struct Case {
    std::string path, form;
    std::string error, description;
    bool exact = true;  // otherwise the description only mentions the text
  };
  const Case cases[] = {
      {"/api/sites/linkedin", "", "", "Code Can not be empty"},
      {"/api/sites/twitter", "oauth_token=req-token", "", "OauthVerifier Can not be empty"},
      {"/api/sites", "site_type=x", "", "ProfileUrl Can not be empty"},
      {"/api/sites/linkedin", "code=unknown", "oauth2", "invalid_grant", false},
      {"/api/sites/linkedin", "code=" + LinkedinCode(""), "oauth2", "the profile has no public address"},
      {"/api/sites/twitter", "oauth_token=req-token&oauth_verifier=wrong", "oauth2", "401", false},
      {"/api/sites/twitter", "oauth_token=never-issued&oauth_verifier=verifier-1", "oauth2", "401", false}};
  Fake().ClearRequests();
  for (const auto& c : cases) {
    ASSERT_EQ(TwitterRequestToken(), "req-token");  // the fake provider's request token
    auto a = browser_.Api("POST", c.path, c.form);
    EXPECT_EQ(a.status, 401) << c.path << " " << c.form;
    if (!c.error.empty()) {
      EXPECT_EQ(a.Json()["error"], c.error) << c.form;
    }
    const std::string description = a.Json().value("error_description", "");
    if (c.exact) {
      EXPECT_EQ(description, c.description) << c.form;
    } else {
      EXPECT_NE(description.find(c.description), std::string::npos) << c.form << ": " << description;
    }
  }
  // A Twitter user without a screen name proves nothing either.
  Provider().SetTwitterScreenName("");
  auto a = LinkTwitter();
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.Json()["error_description"], "the profile has no screen name");
  EXPECT_EQ(ServiceRequests("sites"), 0u);
  EXPECT_TRUE(ServiceSites().empty());
}

// Only the local rows choose between update and create; a refusal of the service answers {}
// with its status, and the local rows stay as they were.
TEST_F(SocialLinksTest, LocalRowsChooseUpdateOrCreateAndRefusalsChangeNothing) {
  Fake().WithState([&](test::FakeState& s) {
    test::FakeSite site;
    site.user_id = id_;
    site.record = {s.NewId(), "linkedin", "https://www.linkedin.com/in/old"};
    s.sites[site.record.Id] = site;
    return 0;
  });
  test::FakeFault list_down;
  list_down.method = "GET";
  list_down.path = "sites";
  Fake().Script(list_down);
  auto a = browser_.Api("POST", "/api/sites/linkedin", "code=" + LinkedinCode("https://www.linkedin.com/in/new"));
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(ServiceSites().size(), 2u);
  ASSERT_EQ(LocalRows().size(), 1u);

  test::FakeFault refused;
  refused.method = "PUT";
  Fake().Script(refused);
  a = browser_.Api("POST", "/api/sites/linkedin", "code=" + LinkedinCode("https://www.linkedin.com/in/newer"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{}");
  for (const auto& row : LocalRows()) EXPECT_NE(row.ProfileUrl, "https://www.linkedin.com/in/newer");
  refused.method = "POST";
  Fake().Script(refused);
  a = LinkTwitter();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "{}");
  for (const auto& row : LocalRows()) EXPECT_NE(row.SiteType, "twitter");
}

TEST_F(SocialLinksTest, PlainLinksPassThroughAndTheRequestTokenIsBare) {
  auto a = browser_.Api("POST", "/api/sites", "site_type=github&profile_url=https://github.com/ada");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = std::to_string(a.Json()["site"]["id"].get<std::int64_t>());
  EXPECT_TRUE(LocalRows().empty());  // mirrored by the next list only
  EXPECT_EQ(browser_.Api("GET", "/api/sites/" + id).Json()["site"]["site_type"], "github");
  a = browser_.Api("PUT", "/api/sites/" + id, "site_type=github&profile_url=https://github.com/lovelace");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(ServiceSites()[0].ProfileUrl, "https://github.com/lovelace");
  EXPECT_EQ(browser_.Api("DELETE", "/api/sites/" + id).status, 204);
  a = browser_.Api("DELETE", "/api/sites/" + id);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(browser_.Api("GET", "/api/sites/nope").status, 404);

  // The link is the provider's request token alone; a refused request gives an empty one.
  a = browser_.Api("GET", "/api/sites/twitter_auth_url");
  EXPECT_EQ(a.body, R"({"oauth_token":"req-token"})");
  const std::string secret = Provider().twitter_consumer_secret;
  Provider().twitter_consumer_secret = "another-secret";
  a = browser_.Api("GET", "/api/sites/twitter_auth_url");
  Provider().twitter_consumer_secret = secret;
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"oauth_token":""})");
}

}  // namespace
}  // namespace qvx::session::testing
