/*
 * Starts one web server for a whole test program and gives tests what they need to call it: the
 * port, a host value and sign-ins with known tokens. Configuration, database, install paths and
 * event hub are in place before the server starts, and shutdown stops the server before the
 * database closes. Host() and AddSignin() therefore need a finished SetUp().
 */
#pragma once
// The real local server with its filters and route table, a fresh database and a known
// application id and secret, shared by one test program.
#include <gtest/gtest.h>

#include <string>

#include "session/entry_page.hpp"
#include "session/filters.hpp"
#include "app/web_startup.hpp"
#include "app/wiring.hpp"
#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/time.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "support/temp_home.hpp"
#include "support/web_client.hpp"
#include "support/signin_row.hpp"

namespace qvx::app::testing {

inline const std::string kAppId(64, 'a');
inline const std::string kAppSecret(64, 'b');

// GoogleTest runs an environment around the whole set of tests, so rows added by one test are
// still there for the next.
class WebEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<test::TempHome>();
    home_->SetUpUserFolders();
    base::Configuration config;
    config.RestApi.ClientId = kAppId;
    config.RestApi.ClientSecret = kAppSecret;
    config.Oauth.Google.ClientId = "google id";
    config.Oauth.Yahoo.AuthorizedCallbackUrl = "https://www.quorvex.example/callback";
    base::SetConfigForTesting(config);
    auto db = store::OpenDatabaseAt(home_->path() + "/test.sqlite", qvx::store::DropChanges);
    ASSERT_TRUE(db.ok()) << db.error().message;
    const std::string web = test::SourceDir() + "/web";
    session::SetInstallPaths({web + "/static", web + "/views", web + "/conf"});
    web::StartEventHub();
    // Port 0 leaves the choice to the server; the port actually in use comes back in the result.
    auto port = StartWebServer(SyncServicesOfRooms(), 0);
    ASSERT_TRUE(port.ok()) << port.error().message;
    port_ = *port;
  }
  void TearDown() override {
    web::StopWebServer();
    store::CloseDatabase();
    // The database file lies in this folder, so the folder goes after the database is closed.
    home_.reset();
  }
  static int Port() { return port_; }

 private:
  std::unique_ptr<test::TempHome> home_;
  // Static so that tests can ask for the port without holding the environment object; it is 0
  // until the server has started.
  static inline int port_ = 0;
};

// A stored sign-in whose client access token is returned (the row keeps its digest).
inline std::string AddSignin(std::int64_t user_id, std::int64_t created_at, std::int64_t expires_in,
                             store::OauthAccessToken* out = nullptr) {
  static int counter = 0;
  const int n = ++counter;
  // The filler keeps the length at 64 whatever the number: 1 gives "tok1" and 60 times "x", 12
  // gives "tok12" and 59.
  const std::string token = "tok" + std::to_string(n) + std::string(61 - std::to_string(n).size(), 'x');
  const auto row = test::AddSigninRow(user_id, token, "server-" + std::to_string(n),
                                      "server-refresh-" + std::to_string(n), expires_in, created_at);
  if (out) *out = row;
  return token;
}

inline std::string Host() { return "127.0.0.1:" + std::to_string(WebEnvironment::Port()); }

}  // namespace qvx::app::testing
