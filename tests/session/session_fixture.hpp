#pragma once
// The real local server with the fake Quorvex service behind it, a fresh database, the
// session's services with recorders for the rooms above it, and browsers with cookie jars of
// their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
#include "base/log.hpp"
#include "base/time.hpp"
#include "fake_service.hpp"
#include "jobs/background.hpp"
#include "jobs/registry.hpp"
#include "jobs/request_queues.hpp"
#include "jobs/runs.hpp"
#include "jobs/schedule.hpp"
#include "keys/key_store.hpp"
#include "keys/key_sync.hpp"
#include "service/transport.hpp"
#include "session/entry_page.hpp"
#include "session/filters.hpp"
#include "session/services.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/qvx_user.hpp"
#include "support/temp_home.hpp"
#include "support/web_client.hpp"

namespace qvx::session::testing {

inline const std::string kAppId(64, 'a');
inline const std::string kAppSecret(64, 'b');

// What the session did beyond its own rows, in order: the requests it put on the queues
// (drained from them here, since no consumer runs in these tests), the seeding of the mail
// tasks, and what it handed to the rooms above it.
inline void DrainQueues();

class Recorder {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() {
    DrainQueues();
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) {
    const auto calls = Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
  void Clear() {
    DrainQueues();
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

inline void DrainQueues() {
  auto& q = jobs::Queues();
  const auto I = [](std::int64_t n) { return std::to_string(n); };
  while (auto e = q.PublishEmailRequest.TryPop()) Calls().Add("PublishEmailRequest " + I(e->UserId) + " " + e->TriggeredBy);
  while (auto e = q.PublishEncryptedEmailRequest.TryPop()) {
    Calls().Add("PublishEncryptedEmailRequest " + I(e->UserId) + " " + e->TriggeredBy);
  }
  while (auto e = q.PublishContactRequest.TryPop()) Calls().Add("PublishContactRequest " + I(e->UserId));
  while (auto e = q.PublishSingleContactRequest.TryPop()) {
    Calls().Add("contact " + I(e->ContactId) + " " + I(e->DeviceNotificationId));
  }
  while (auto e = q.PublishPendingNotificationProcess.TryPop()) {
    Calls().Add("keys " + I(e->UserId) + " " + I(e->DeviceNotificationId));
  }
}

// The mail chains of the schedule, seen by their seeding: the sign-in's restart and the
// settings save's reset each seed them with the user's interval (when above 0), and the
// entry stays registered (a yearly firing that does nothing) until a logout or a reset to 0.
struct SessionProbeMailTask : jobs::Job<SessionProbeMailTask> {
  std::string Name;
  template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }
  base::Status Exec(std::stop_token, std::uint64_t) override { return {}; }
  std::string TaskSpec() const override { return "0 0 0 1 1 *"; }
  std::int64_t Timeout() const override { return 1000; }
  std::string Topic() const override { return "SessionProbeMailTask"; }
};
inline constexpr const char* kProbeMailTopic = "SessionProbeMailTask";
// The other tasks of the schedule, seeded after the mail chains; never queued.
struct SessionProbeOtherTask : SessionProbeMailTask {
  std::unique_ptr<jobs::MsgQ> New() const override { return std::make_unique<SessionProbeOtherTask>(); }
  std::string Topic() const override { return "SessionProbeOtherTask"; }
};

inline void UseProbeSchedule() {
  jobs::Jobs().AddType<SessionProbeMailTask>(jobs::Periodic([](const jobs::SeedContext& c) -> std::unique_ptr<jobs::MsgQ> {
    base::log::Info("seeded: mail tasks");
    Calls().Add((c.triggered_by == "Login Task" ? "RestartScheduledTasks " : "ResetMailTasks ") +
                std::to_string(c.mail_interval));
    return std::make_unique<SessionProbeMailTask>();
  }));
  jobs::Jobs().AddType<SessionProbeOtherTask>(jobs::Periodic([](const jobs::SeedContext&) -> std::unique_ptr<jobs::MsgQ> {
    base::log::Info("seeded: the other tasks");
    return nullptr;
  }));
  jobs::SchedulePlan plan;
  plan.mail_topics = {kProbeMailTopic};
  plan.other_topics = {"SessionProbeOtherTask"};
  plan.replaced_at_sign_in = {kProbeMailTopic};
  plan.removed_at_logout = {kProbeMailTopic};
  jobs::SetSchedulePlan(std::move(plan));
}

// Every live web session of the server.
inline std::vector<std::shared_ptr<web::Session>> LiveSessions() {
  auto* sessions = web::WebSessions();
  return sessions ? sessions->All() : std::vector<std::shared_ptr<web::Session>>{};
}

// The clock of the remembered passphrase and of the update check: the system clock unless a
// test sets one.
inline std::atomic<std::int64_t> g_test_now{0};
inline std::int64_t TestNow() {
  const std::int64_t now = g_test_now.load();
  return now != 0 ? now : base::NowUnix();
}
// What the contact import answers.
inline std::atomic<int> g_import_status{200};

// What a change of the session is called in the recorder: the rooms' work it stands for. The
// key checks and the new private key notice run the keys room's own work too.
inline void RecordChange(const SessionChange& change) {
  const auto I = [](std::int64_t n) { return std::to_string(n); };
  if (auto* c = std::get_if<SignedIn>(&change)) Calls().Add("SignedIn " + I(c->user));
  if (auto* c = std::get_if<MailFetchStarted>(&change)) Calls().Add("StartImapIdle " + I(c->user));
  if (std::holds_alternative<CatalogueDue>(change)) Calls().Add("SyncPopularEmailProviders");
  if (auto* c = std::get_if<KeyChecksDue>(&change)) {
    Calls().Add("KeyChecks " + I(c->user));
    if (auto row = store::GetQvxUserByQvxId(c->user)) (void)keys::CheckUidsNeedSync(*row);
    keys::RunPrivateKeyCheck();
  }
  if (auto* c = std::get_if<NewPrivateKeyNoticed>(&change)) {
    Calls().Add("NotifyNewPrivateKey " + I(c->user));
    keys::NotifyNewPrivateKey(c->user);
  }
  if (std::holds_alternative<IdleStopping>(change) || std::holds_alternative<SignedOut>(change)) {
    Calls().Add("DeleteAllEmailAccountImapIdleConnection");
  }
  if (std::holds_alternative<SignedOut>(change)) Calls().Add("DeleteAllImapConnectionPools");
}

// The session's services with recorders for the work it hands on; the passphrase's seal, the
// user sync, the account facts and the version notice event are the real ones.
inline Services RecorderServices() {
  Services s = app::SessionServicesOfApp(app::SyncServicesOfRooms());
  s.contacts.FetchSingleContact = [](std::int64_t c) -> base::Status {
    Calls().Add("FetchSingleContact " + std::to_string(c));
    return {};
  };
  s.contacts.ImportAllContactsByType = [](const std::string& relation) {
    Calls().Add("import " + relation);
    return g_import_status.load();
  };
  // No password pair made ahead at each sign-in: nothing here seals a secret at once, and an
  // RSA generation would outlast the test.
  s.on_change = RecordChange;
  s.update.now = TestNow;
  s.now = TestNow;
  s.delays = {std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(40)};
  return s;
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
    auto port = app::StartWebServer(app::SyncServicesOfRooms(), 0, RecorderServices());
    ASSERT_TRUE(port.ok()) << port.error().message;
    port_ = *port;
    fake_ = std::make_unique<test::FakeService>();
    ASSERT_TRUE(fake_->Start().ok());
    service::SetClientSettings(fake_->BaseUrl(), fake_->options().client_id, fake_->options().client_secret);
    UseProbeSchedule();
  }
  // Serves the session's routes with `services` from now on, on a new port; the browsers'
  // sessions end with the old server.
  static void RestartServer(const Services& services) {
    web::StopWebServer();
    auto port = app::StartWebServer(app::SyncServicesOfRooms(), 0, services);
    ASSERT_TRUE(port.ok()) << port.error().message;
    port_ = *port;
  }
  void TearDown() override {
    // The sign-in's delayed follow-ups must end before what they use goes away.
    (void)jobs::StopBackgroundRuns(std::chrono::seconds(30));
    jobs::StopScheduledTasks();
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
