#pragma once
// The real local server with the fake Quorvex service behind it, a fresh database, the
// session's services replaced by recorders, and browsers with cookie jars of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/web_startup.hpp"
#include "app/wiring.hpp"
#include "base/config.hpp"
#include "base/encoding.hpp"
#include "contacts/trusted_contacts.hpp"
#include "fake_service.hpp"
#include "jobs/background.hpp"
#include "keys/session_work.hpp"
#include "reading/events.hpp"
#include "reading/unread_count.hpp"
#include "service/transport.hpp"
#include "session/entry_page.hpp"
#include "session/filters.hpp"
#include "session/services.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "support/temp_home.hpp"
#include "support/web_client.hpp"

namespace qvx::session::testing {

inline const std::string kAppId(64, 'a');
inline const std::string kAppSecret(64, 'b');

// What the session asked of the rest of the program, in order.
class Recorder {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Waits (up to 10 s) until the call has been recorded.
  bool WaitFor(const std::string& call) {
    for (int i = 0; i < 1000; ++i) {
      if (Count(call) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

inline Recorder& Calls() {
  static Recorder r;
  return r;
}

// Recorders for the work the session hands on; the counts, the version notice event and the
// key work are the real ones.
inline SessionServices RecorderServices() {
  SessionServices s;
  s.scheduled.RestartScheduledTasks = [](std::int64_t i, const std::function<void()>& after_mail_tasks) {
    Calls().Add("RestartScheduledTasks " + std::to_string(i));
    if (after_mail_tasks) after_mail_tasks();
  };
  s.scheduled.ResetMailTasks = [](std::int64_t i) { Calls().Add("ResetMailTasks " + std::to_string(i)); };
  s.scheduled.StopScheduledTasks = [] { Calls().Add("StopScheduledTasks"); };
  s.scheduled.WaitForRunningTasks = [](std::chrono::milliseconds) {
    Calls().Add("WaitForRunningTasks");
    return true;
  };
  s.queues.PublishEmailRequest = [](std::int64_t u, const std::string& t) {
    Calls().Add("PublishEmailRequest " + std::to_string(u) + " " + t);
  };
  s.queues.PublishEncryptedEmailRequest = [](std::int64_t u, const std::string& t) {
    Calls().Add("PublishEncryptedEmailRequest " + std::to_string(u) + " " + t);
  };
  s.queues.PublishContactRequest = [](std::int64_t u) { Calls().Add("PublishContactRequest " + std::to_string(u)); };
  s.LiveSessions = [] {
    auto* sessions = web::WebSessions();
    return sessions ? sessions->All() : std::vector<std::shared_ptr<web::Session>>{};
  };
  s.mail.StartImapIdle = [](std::int64_t u) { Calls().Add("StartImapIdle " + std::to_string(u)); };
  s.mail.DeleteAllEmailAccountImapIdleConnection = [] { Calls().Add("DeleteAllEmailAccountImapIdleConnection"); };
  s.mail.DeleteAllImapConnectionPools = [] { Calls().Add("DeleteAllImapConnectionPools"); };
  s.mail.SyncPopularEmailProviders = [] { Calls().Add("SyncPopularEmailProviders"); };
  s.mail.UnreadEmailCounts = reading::GetUnreadEmailCount;
  s.mail.BroadcastVersionUpdateNotification = reading::BroadcastVersionUpdateNotification;
  s.contacts.FetchSingleContact = [](std::int64_t c) -> base::Status {
    Calls().Add("FetchSingleContact " + std::to_string(c));
    return {};
  };
  s.contacts.TrustedContactsTotal = contacts::GetTrustedContactsTotal;
  s.keys = keys::SessionKeyWork();
  // No password pair made ahead at each sign-in: nothing here seals a secret at once, and an
  // RSA generation would outlast the test.
  s.keys.PreparePasswordPair = nullptr;
  return s;
}

// Changes the set in use for the test's span: `change` edits a copy of it.
template <class Change>
void ChangeServices(Change change) {
  SessionServices s = *SessionServicesInUse();
  change(s);
  UseSessionServices(std::move(s));
}

class SessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<test::TempHome>();
    home_->SetUpUserFolders();
    base::Configuration config;
    config.RestApi.ClientId = kAppId;
    config.RestApi.ClientSecret = kAppSecret;
    config.DefaultGlobalFont = "sans-serif";
    base::SetConfigForTesting(config);
    auto db = store::OpenDatabaseAt(home_->path() + "/test.sqlite", qvx::store::DropChanges);
    ASSERT_TRUE(db.ok()) << db.error().message;
    const std::string web = test::SourceDir() + "/web";
    SetInstallPaths({web + "/static", web + "/views", web + "/conf"});
    web::StartEventHub();
    auto port = app::StartWebServer(app::SyncServicesOfRooms(), 0);
    ASSERT_TRUE(port.ok()) << port.error().message;
    port_ = *port;
    fake_ = std::make_unique<test::FakeService>();
    ASSERT_TRUE(fake_->Start().ok());
    service::SetClientSettings(fake_->BaseUrl(), fake_->options().client_id, fake_->options().client_secret);
    SessionServices services = RecorderServices();
    services.signin_delays = {std::chrono::milliseconds(20), std::chrono::milliseconds(20),
                              std::chrono::milliseconds(40)};
    UseSessionServices(std::move(services));
  }
  void TearDown() override {
    // The sign-in's delayed follow-ups must end before what they use goes away.
    (void)jobs::StopBackgroundRuns(std::chrono::seconds(30));
    fake_->Stop();
    web::StopWebServer();
    store::CloseDatabase();
    home_.reset();
  }
  static int Port() { return port_; }
  static test::FakeService& Fake() { return *fake_; }
  static const std::string& Home() { return home_->path(); }

 private:
  static inline std::unique_ptr<test::TempHome> home_;
  static inline int port_ = 0;
  static inline std::unique_ptr<test::FakeService> fake_;
};

inline std::string Signed() {
  return "appid=" + kAppId + "&signature=" + base::QueryEscape(Signature(kAppId, kAppSecret));
}

struct Answer {
  int status = 0;
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One browser: its session cookie and, once signed in, its client tokens.
class Browser {
 public:
  Answer Call(const std::string& method, const std::string& target, const std::string& form = {},
              test::HeaderList headers = {}) {
    if (!cookie_.empty()) headers.emplace_back("Cookie", cookie_);
    const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "Content-Type"; });
    if (!form.empty() && !typed) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto reply = test::HttpCall(SessionEnvironment::Port(), method, target, headers, form);
    for (const auto& c : reply.HeaderValues("Set-Cookie")) cookie_ = c.substr(0, c.find(';'));
    return {reply.status, reply.body};
  }
  // A request of the signed-in interface: the bearer token.
  Answer Api(const std::string& method, const std::string& target, const std::string& form = {},
             test::HeaderList headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + access_token);
    return Call(method, target, form, std::move(headers));
  }
  Answer SignIn(const std::string& user, const std::string& password, const std::string& otp = {}) {
    std::string form = "grant_type=password&username=" + base::QueryEscape(user) +
                       "&password=" + base::QueryEscape(password);
    if (!otp.empty()) form += "&otp=" + otp;
    return Keep(Call("POST", "/api/oauth/token?" + Signed(), form));
  }
  Answer Refresh(const std::string& token) {
    return Keep(Call("POST", "/api/oauth/token?" + Signed(), "grant_type=refresh_token&refresh_token=" + token));
  }
  std::string access_token, refresh_token;

 private:
  Answer Keep(Answer a) {
    if (a.status == 200) {
      auto j = a.Json();
      access_token = j["access_token"];
      refresh_token = j["refresh_token"];
    }
    return a;
  }
  std::string cookie_;
};

inline std::int64_t Count(const std::string& table, const std::string& where = "1 = 1", store::Values args = {}) {
  return store::QueryCount("SELECT COUNT(*) AS total FROM " + table + " WHERE " + where, args).value_or(-1);
}

}  // namespace qvx::session::testing
