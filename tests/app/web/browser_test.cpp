// End to end in a real browser: headless Chromium (driven through chromedriver) loads the
// entry page, opens the event socket and receives an event published in the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "web/hub.hpp"
#include "web_fixture.hpp"

extern char** environ;

namespace qvx::app {
using namespace qvx::session;  // the filters and the entry page
namespace {

using namespace testing;
using namespace std::chrono_literals;

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new WebEnvironment);

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriver = "/usr/bin/chromedriver";

class Driver {
 public:
  explicit Driver(const std::string& log_path) : port_(test::FreePort()) {
    const std::string port_arg = "--port=" + std::to_string(port_);
    const char* argv[] = {kDriver, port_arg.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, kDriver, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Driver() {
    if (!session_.empty()) test::HttpCall(port_, "DELETE", "/session/" + session_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool WaitReady() {
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      auto r = test::HttpCall(port_, "GET", "/status");
      if (r.status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  nlohmann::json Call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    auto r = test::HttpCall(port_, method, path, {{"Content-Type", "application/json"}},
                            body.is_null() ? std::string() : body.dump());
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  bool NewSession(const std::string& profile_dir) {
    nlohmann::json args = {"--headless",          "--no-sandbox",  "--disable-gpu",      "--no-first-run",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--disable-dev-shm-usage", "--user-data-dir=" + profile_dir};
    nlohmann::json caps = {{"capabilities",
                            {{"alwaysMatch", {{"browserName", "chrome"}, {"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
    auto r = Call("POST", "/session", caps);
    if (r.is_object() && r.contains("value") && r["value"].contains("sessionId")) session_ = r["value"]["sessionId"];
    return !session_.empty();
  }
  nlohmann::json Execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array()) {
    auto r = Call("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
    return r.is_object() ? r["value"] : nlohmann::json();
  }
  const std::string& session() const { return session_; }

 private:
  int port_;
  pid_t pid_ = -1;
  std::string session_;
};

bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(Browser, LoadsTheEntryPageAndReceivesAnEventOverTheSocket) {
  if (::access(kChromium, X_OK) != 0 || ::access(kDriver, X_OK) != 0) GTEST_SKIP() << "chromium or chromedriver missing";
  test::TempHome scratch;
  const std::string token = AddSignin(77, base::NowUnix(), 3600);
  Driver driver(scratch.path() + "/chromedriver.log");
  ASSERT_TRUE(driver.WaitReady());
  ASSERT_TRUE(driver.NewSession(scratch.path() + "/profile"));

  const std::string url = "http://" + Host() + "/";
  driver.Call("POST", "/session/" + driver.session() + "/url", {{"url", url}});
  EXPECT_EQ(driver.Execute("return document.querySelector('meta[name=\"quorvex-version\"]').content;"),
            base::Config().Version);
  // The page's configuration decodes to the address the browser used.
  EXPECT_EQ(driver.Execute("return QvxApp.config && QvxApp.config.APP.apiEndpoint;"), "http://" + Host());

  driver.Execute("QvxApp.connect(arguments[0]); return true;", {token});
  ASSERT_TRUE(WaitUntil([&] { return driver.Execute("return QvxApp.events.length;") == 1; }));  // its own join
  web::Publish(web::NewEvent(0, "", nlohmann::json{{"type", "NEW_NOTIFICATION"}, {"data", {{"count", 3}}}}));
  ASSERT_TRUE(WaitUntil([&] { return driver.Execute("return QvxApp.events.length;") == 2; }));
  auto last = driver.Execute("return QvxApp.events[1];");
  EXPECT_EQ(last["type"], "NEW_NOTIFICATION");
  EXPECT_EQ(last["data"]["count"], 3);
}

}  // namespace
}  // namespace qvx::app
