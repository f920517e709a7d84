#include <gtest/gtest.h>

#include "session/social_links.hpp"
#include "session_fixture.hpp"
#include "store/social_media.hpp"

namespace qvx::session::testing {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

test::FakeService& Fake() { return SessionEnvironment::Fake(); }

int n = 0;
const std::string kAuthorize = "https://provider.example/oauth/authorize";

class SocialLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().ClearFaults();
    const std::string address = "sites" + std::to_string(++n) + "@example.org";
    id_ = Fake().AddUser(address, "secret-pass");
    ASSERT_EQ(browser_.SignIn(address, "secret-pass").status, 200);
    auto& h = OauthHooks();
    h.LinkedinProfileUrl = [this](const std::string& code) -> base::Result<std::string> {
      if (code != "good-code") return base::MakeError("invalid_grant");
      return linkedin_url_;
    };
    h.TwitterScreenName = [this](const std::string& token, const std::string& verifier) -> base::Result<std::string> {
      if (token != "rt" || verifier != "v") return base::MakeError("the request token was not approved");
      return screen_name_;
    };
    h.TwitterAuthorizationUrl = [this] { return request_token_.empty() ? "" : kAuthorize + "?oauth_token=" + request_token_; };
    h.TwitterAuthorizeEndpoint = [] { return kAuthorize; };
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
  std::string linkedin_url_ = "https://www.linkedin.com/in/ada";
  std::string screen_name_ = "ada lovelace";
  std::string request_token_ = "rt";
  Browser browser_;
};

TEST_F(SocialLinksTest, ProvenLinksAreCreatedThenUpdatedAndMirrored) {
  auto a = browser_.Api("POST", "/api/sites/linkedin", "code=good-code");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Json()["site"]["site_type"], "linkedin");
  EXPECT_EQ(a.Json()["site"]["profile_url"], linkedin_url_);
  ASSERT_EQ(LocalRows().size(), 1u);
  const std::int64_t server_id = a.Json()["site"]["id"];

  // Linked again: the same service link is updated, and the answer is still 201.
  linkedin_url_ = "https://www.linkedin.com/in/ada-lovelace";
  a = browser_.Api("POST", "/api/sites/linkedin", "code=good-code");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Json()["site"], nlohmann::json::parse(R"({"id":)" + std::to_string(server_id) +
                                                    R"(,"site_type":"linkedin","profile_url":")" + linkedin_url_ + "\"}"));
  ASSERT_EQ(ServiceSites().size(), 1u);
  EXPECT_EQ(ServiceSites()[0].ProfileUrl, linkedin_url_);
  EXPECT_EQ(LocalRows()[0].ProfileUrl, linkedin_url_);

  // Twitter: the screen name becomes an escaped profile address.
  a = browser_.Api("POST", "/api/sites/twitter", "oauth_token=rt&oauth_verifier=v");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Json()["site"]["profile_url"], "https://twitter.com/ada%20lovelace");
  screen_name_ = "ada";
  a = browser_.Api("POST", "/api/sites/twitter", "oauth_token=rt&oauth_verifier=v");
  EXPECT_EQ(a.Json()["site"]["site_type"], "twitter");
  EXPECT_EQ(a.Json()["site"]["profile_url"], "https://twitter.com/ada");
  EXPECT_EQ(ServiceSites().size(), 2u);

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
    int status;
    std::string error, description;
  };
  linkedin_url_ = "";  // a profile without a public address
  const Case cases[] = {
      {"/api/sites/linkedin", "", 401, "", "Code Can not be empty"},
      {"/api/sites/twitter", "oauth_token=rt", 401, "", "OauthVerifier Can not be empty"},
      {"/api/sites/linkedin", "code=bad", 401, "oauth2", "invalid_grant"},
      {"/api/sites/linkedin", "code=good-code", 401, "oauth2", "the profile has no public address"},
      {"/api/sites/twitter", "oauth_token=rt&oauth_verifier=x", 401, "oauth2", "the request token was not approved"},
      {"/api/sites", "site_type=x", 401, "", "ProfileUrl Can not be empty"}};
  Fake().ClearRequests();
  for (const auto& c : cases) {
    auto a = browser_.Api("POST", c.path, c.form);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.form;
    if (!c.error.empty()) {
      EXPECT_EQ(a.Json()["error"], c.error) << c.form;
    }
    EXPECT_EQ(a.Json()["error_description"], c.description) << c.form;
  }
  screen_name_ = "";
  EXPECT_EQ(browser_.Api("POST", "/api/sites/twitter", "oauth_token=rt&oauth_verifier=v").status, 401);
  EXPECT_EQ(ServiceRequests("sites"), 0u);
  EXPECT_TRUE(ServiceSites().empty());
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

  a = browser_.Api("GET", "/api/sites/twitter_auth_url");
  EXPECT_EQ(a.body, R"({"oauth_token":"rt"})");
  request_token_ = "";
  a = browser_.Api("GET", "/api/sites/twitter_auth_url");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"oauth_token":""})");
}

}  // namespace
}  // namespace qvx::session::testing
