#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "web_fixture.hpp"

namespace qvx::app {
using namespace qvx::session;  // the filters and the entry page
namespace {

using namespace testing;
using test::HttpCall;

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new WebEnvironment);

std::string EmberConfOf(const std::string& page) {
  std::smatch m;
  static const std::regex re("name=\"quorvex-web/config/environment\" content=\"([^\"]*)\"");
  return std::regex_search(page, m, re) ? m[1].str() : "<none>";
}

TEST(EntryPage, EscapingIsTheQueryComponentForm) {
  EXPECT_EQ(EscapeQueryComponent("aZ09-_.~ \"{}:/é"), "aZ09-_.~+%22%7B%7D%3A%2F%C3%A9");
  base::Configuration c;
  c.Oauth.Google.ClientId = "g";
  c.EmailPerPage = 50;
  EXPECT_EQ(FillEmberConf("{\"a\": \"{{api_endpoint}}\", \"n\": {{email_per_page}}}", "localhost:1", c),
            "%7B%22a%22%3A+%22http%3A%2F%2Flocalhost%3A1%22%2C+%22n%22%3A+50%7D");
  // An empty scope gets Google's full-mail scope; others stay.
  EXPECT_EQ(FillEmberConf("{\"scope\":\"\",\"x\":\"scope\"}", "h", c),
            "%7B%22scope%22%3A%22https%3A%2F%2Fmail.google.com%2F%22%2C%22x%22%3A%22scope%22%7D");
  EXPECT_EQ(FillEmberConf("oauth_callback_url {{google_client_id}} {{api_endpoint_host}}", "127.0.0.1:9", c),
            "http%3A%2F%2F127.0.0.1%3A9+g+127.0.0.1%3A9");
  EXPECT_EQ(RenderTemplate("<a title=\"{{.Website}}\">{{.Email}}{{.Other}}</a>", {{"Website", "x\"<y>&"}, {"Email", ""}}),
            "<a title=\"x&#34;&lt;y&gt;&amp;\">{{.Other}}</a>");
}

TEST(EntryPage, PageNamesTheAddressTheBrowserUsed) {
  const int port = WebEnvironment::Port();
  for (std::string host : {"localhost:" + std::to_string(port), "127.0.0.1:" + std::to_string(port)}) {
    SCOPED_TRACE(host);
    auto r = HttpCall(port, "GET", "/", {{"Host", host}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(r.Header("Expires"), "Mon, 01 Jan 1990 00:00:00 GMT");
    const std::string conf = EmberConfOf(r.body);
    EXPECT_NE(conf.find(EscapeQueryComponent("\"apiEndpoint\":\"http://" + host + "\"")), std::string::npos) << conf;
    EXPECT_NE(conf.find(EscapeQueryComponent("\"redirectUri\":\"http://" + host + "\"")), std::string::npos);
    EXPECT_NE(conf.find("%22scope%22%3A%22https%3A%2F%2Fmail.google.com%2F%22"), std::string::npos);
    EXPECT_NE(conf.find("google+id"), std::string::npos);  // a blank arrives as "+"
    EXPECT_EQ(conf.find("{{"), std::string::npos);
    EXPECT_EQ(conf.find("%7B%7B"), std::string::npos);  // every placeholder was filled
    EXPECT_NE(r.body.find("content=\"http://" + host + "\""), std::string::npos);
    EXPECT_NE(r.body.find("name=\"quorvex-version\" content=\"" + base::Config().Version + "\""), std::string::npos);
    // No commit id was recorded: the version stands in.
    EXPECT_NE(r.body.find("name=\"quorvex-commit\" content=\"" + base::Config().Version + "\""), std::string::npos);
  }
  EXPECT_EQ(HttpCall(port, "PUT", "/").status, 405);
  EXPECT_EQ(HttpCall(port, "DELETE", "/").status, 405);
}

TEST(EntryPage, MissingConfigurationStillGivesThePage) {
  const InstallPaths saved = GetInstallPaths();
  test::TempHome scratch;
  std::filesystem::create_directories(scratch.path() + "/views");
  std::filesystem::copy_file(saved.views_dir + "/index.tpl", scratch.path() + "/views/index.tpl");
  SetInstallPaths({saved.static_dir, scratch.path() + "/views", scratch.path() + "/conf"});
  base::SetRuntimeKey("CommitId", "abcdef12");
  auto r = HttpCall(WebEnvironment::Port(), "GET", "/");
  SetInstallPaths(saved);
  base::SetRuntimeKey("CommitId", "");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(EmberConfOf(r.body), "");
  EXPECT_NE(r.body.find("name=\"quorvex-commit\" content=\"abcdef12\""), std::string::npos);
}

}  // namespace
}  // namespace qvx::app
