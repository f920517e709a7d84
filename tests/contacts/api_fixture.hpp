#pragma once
// The real local server with its route table and filters, the fake Quorvex service behind it,
// a fresh database per test with Alice signed in (and cached locally), the interface's event
// socket, and short delays for the contact refreshes, whose requests the tests take off the
// contact request queue.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/web_startup.hpp"
#include "app/wiring.hpp"
#include "base/config.hpp"
#include "base/encoding.hpp"
#include "contacts/address_book.hpp"
#include "contacts/refresh.hpp"
#include "contacts/routes.hpp"
#include "fake_service.hpp"
#include "jobs/request_queues.hpp"
#include "service/client.hpp"
#include "session/entry_page.hpp"
#include "store/address_book_contact.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/friendship.hpp"
#include "store/oauth_access_token.hpp"
#include "store/qvx_user.hpp"
#include "support/bearer_api.hpp"
#include "support/fake_users.hpp"
#include "support/temp_home.hpp"
#include "support/web_client.hpp"

namespace qvx::contacts::testing {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class ApiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<test::TempHome>();
    home_->SetUpUserFolders();
    base::Configuration config;
    config.RestApi.ClientId = std::string(64, 'a');
    config.RestApi.ClientSecret = std::string(64, 'b');
    base::SetConfigForTesting(config);
    ASSERT_TRUE(store::OpenDatabaseAt(home_->path() + "/start.sqlite", qvx::store::DropChanges).ok());
    const std::string web = test::SourceDir() + "/web";
    session::SetInstallPaths({web + "/static", web + "/views", web + "/conf"});
    web::StartEventHub();
    // Short delays: the refreshes after a change come within the test.
    RefreshDelays delays;
    delays.submit = 300ms;
    delays.trust = 200ms;
    delays.invite = 400ms;
    delays.answer = 200ms;
    const sync::SyncServices sync_services = app::SyncServicesOfRooms();
    auto port = app::StartWebServer(sync_services, 0, app::SessionServicesOfApp(sync_services), delays);
    ASSERT_TRUE(port.ok()) << port.error().message;
    port_ = *port;
  }
  void TearDown() override {
    StopContactRefreshes();
    web::StopWebServer();
    store::CloseDatabase();
    home_.reset();
  }
  static int Port() { return port_; }
  static const std::string& Home() { return home_->path(); }

 private:
  static inline std::unique_ptr<test::TempHome> home_;
  static inline int port_ = 0;
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    store::CloseDatabase();
    ASSERT_TRUE(store::OpenDatabaseAt(ApiEnvironment::Home() + "/t" + std::to_string(++n) + ".sqlite", qvx::store::DropChanges).ok());
    ASSERT_TRUE(fake_.Start().ok());
    service::SetClientSettings(fake_.BaseUrl(), fake_.options().client_id, fake_.options().client_secret);
    service::SetCallTimeoutForTesting(std::chrono::seconds(30));
    const auto alice = test::SignInServiceUser(fake_, test::kAlice);
    alice_ = alice.id;
    me_ = alice.record;
    token_ = alice.client_token;
    AddPrimaryAccount(alice_, "alice@example.test");
    DrainRefreshes();
    fake_.ClearRequests();
  }
  void TearDown() override {
    StopContactRefreshes();
    DrainRefreshes();
    store::ClearOauthAccessToken();
    fake_.Stop();
  }

  // Signs the user in here: the stored sign-in the bearer token names, made current.
  void SignIn(std::int64_t user) {
    token_ = "bearer-" + std::to_string(user) + std::string(50, 'x');
    store::SetCurrentOauthAccessToken(test::SignInOnFake(fake_, user, token_));
  }

  store::QvxUser CacheUser(std::int64_t qvx_id, const std::string& first, const std::string& address) {
    store::QvxUser u;
    u.QvxId = qvx_id;
    u.FirstName = first;
    u.PrimaryEmailAddress = address;
    u.IsQvxUser = 1;
    EXPECT_TRUE(store::AddQvxUser(u).ok());
    AddPrimaryAccount(qvx_id, address);
    return u;
  }

  static void AddPrimaryAccount(std::int64_t qvx_id, const std::string& address) {
    store::EmailAccount a;
    a.EmailAccountEmail = address;
    a.EmailAccountQvxUserId = qvx_id;
    a.EmailAccountIsPrimary = 1;
    a.EmailAccountEnabled = 1;
    EXPECT_TRUE(store::AddEmailAccount(a).ok());
  }

  // A contact row (no mail account of its own) and the owner's relation to it.
  store::QvxUser AddContact(const store::QvxUser& owner, std::int64_t qvx_id, const std::string& first,
                            const std::string& address, const std::string& status, const std::string& trust = "") {
    store::QvxUser u;
    if (auto existing = store::GetQvxUserByQvxId(qvx_id)) {
      u = *existing;
    } else {
      u.QvxId = qvx_id;
      u.FirstName = first;
      u.PrimaryEmailAddress = address;
      u.IsQvxUser = 1;
      EXPECT_TRUE(store::AddQvxUser(u).ok());
    }
    store::Friendship f;
    f.UserId = owner.Id;
    f.FriendUserId = u.Id;
    f.ServerFriendUserId = qvx_id;
    f.FriendshipStatus = status;
    f.TrustLevel = trust;
    EXPECT_TRUE(store::AddFriendship(f).ok());
    return u;
  }

  // The service-side relation of a fake user to another.
  void Relate(std::int64_t owner, std::int64_t other, const std::string& status) {
    fake_.WithState([&](test::FakeState& s) { s.relations[{owner, other}].status = status; });
  }

  store::AddressBookContact AddEntry(const std::string& address, const std::string& first = "Entry",
                                     const std::string& avatar = "") {
    store::AddressBookContact e;
    e.FirstName = first;
    e.PrimaryEmail = address;
    e.Avatar = avatar;
    e.Uid = "uid-" + address;
    e.Id = store::AddAddressBookContact(e).value();
    return e;
  }

  test::HttpReply Api(const std::string& method, const std::string& target, const std::string& form = {}) {
    return test::BearerCall(ApiEnvironment::Port(), token_, method, target, form);
  }
  static Json Body(const test::HttpReply& r) { return Json::parse(r.body, nullptr, false); }

  static std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
      if (!out.empty()) out += "&";
      out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
    }
    return out;
  }

  // The contact refreshes queued so far (each is one request on the queue).
  static std::vector<std::int64_t> DrainRefreshes() {
    std::vector<std::int64_t> out;
    while (auto e = jobs::Queues().PublishContactRequest.TryPop()) out.push_back(e->UserId);
    return out;
  }
  // Waits `wait` and reports the refreshes that arrived.
  static std::vector<std::int64_t> RefreshesAfter(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    return DrainRefreshes();
  }

  int ServiceCalls(const std::string& method, const std::string& path_part) {
    int n = 0;
    for (const auto& r : fake_.Requests()) {
      if (r.method == method && r.target.find(path_part) != std::string::npos) ++n;
    }
    return n;
  }

  // The service renews the pair on a 401 and retires the old refresh token at once: the
  // current sign-in must hold a pair the service still takes.
  bool SignInPairIsLive() {
    const auto token = store::GetCurrentSignin().token;
    if (!token) return false;
    return fake_.WithState([&](test::FakeState& s) {
      return s.access_tokens.count(token->ServerToken) == 1 && s.refresh_tokens.count(token->ServerRefreshToken) == 1;
    });
  }
  // The next call on `path` is refused as expired (the client renews the pair and repeats it),
  // and the repeat fails with `status`.
  void RenewThenFail(const std::string& method, const std::string& path, int status) {
    fake_.Script({method, path, test::FakeFault::Kind::kAnswer, 401,
                  R"({"error":"invalid_token","error_description":"expired"})"});
    fake_.Script({method, path, test::FakeFault::Kind::kAnswer, status});
  }

  static std::int64_t Rows(const std::string& table, const std::string& where = "1",
                           const store::Values& args = {}) {
    return store::QueryCount("SELECT COUNT(*) AS total FROM " + table + " WHERE " + where, args).value_or(-1);
  }

  test::FakeService fake_;
  std::int64_t alice_ = 0;
  store::QvxUser me_;
  std::string token_;
};

}  // namespace qvx::contacts::testing
