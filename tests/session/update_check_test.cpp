/*
 * Drives the update check against a local feed server, both by direct calls and through the app's
 * HTTP routes, and then reads the version row, the notifications and the websocket events to see
 * what came of it. The fixture signs a fresh user in and points the configuration at the feed; a
 * test then sets the feed's answer, moves the shared test clock and triggers a check. The feed's
 * answer and hit count are shared with the server's handler, so a mutex guards them. Later steps
 * in a test build on the row and the clock the earlier ones left, so their order matters. The
 * HTTPS test replaces the local feed with an openssl child process.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>
#include <mutex>

#include "mini_http_server.hpp"
#include "session/update_check.hpp"
#include "session_fixture.hpp"
#include "store/notification.hpp"
#include "store/version.hpp"

namespace qvx::session::testing {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

test::FakeService& Fake() { return SessionEnvironment::Fake(); }

// The clock of the check, the server's as well as the direct calls'.
std::atomic<std::int64_t>& g_now = g_test_now;
// The check as the server's routes make it: the real version notice event, the test's clock.
UpdateCheck Check() { return RecorderServices().update; }

// Builds one feed entry. An empty url leaves out the path element, which gives a release with
// nothing to download. The arguments go in unescaped, so they must not hold quotes, ampersands or
// angle brackets.
std::string Entry(const std::string& version, const std::string& type, const std::string& url) {
  std::string e = "<update type=\"" + type + "\" version=\"" + version + "\" detailsURL=\"d\" isOSUpdate=\"false\">";
  if (!url.empty()) e += "<path type=\"dmg\" URL=\"" + url + "\" hashFunction=\"sha256\" hashValue=\"x\" size=\"1\"/>";
  return e + "</update>";
}

// Copies the whole configuration and changes two fields, so the other settings of the session
// environment stay as they were. The running version 2.2.3 is the baseline for each "newer" or
// "not newer" expectation below.
void UseFeedUrl(const std::string& url) {
  base::Configuration config = base::Config();
  config.CheckForUpdateUrl = url;
  config.Version = "2.2.3";
  base::SetConfigForTesting(config);
}

// Several pairs are easy to get wrong: a numeric extra part lowers a pre-release (a.1 is below a)
// while a textual one raises it (a is below a.b), and 10 sorts before 9, as text would.
TEST(VersionOrder, FollowsTheReleaseRules) {
  // a < b for each pair.
  const std::pair<const char*, const char*> below[] = {
      {"2.2.3", "2.4"},           {"v2.3", "2.3.1"},         {"1.9.9", "1.10.0"},
      {"1.0.0-alpha", "1.0.0"},   {"1.0.0-1", "1.0.0-alpha"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-1", "1.0.0-1.a"},   {"1.0.0-a.1", "1.0.0-a"},   {"1.0.0-a", "1.0.0-a.b"},
      {"1.0.0-10", "1.0.0-9"},    {"1.0.0rc1", "1.0.0"},     {"1.2", "1.2.0.1"}};
  for (const auto& [a, b] : below) {
    auto x = ReleaseVersion::Parse(a), y = ReleaseVersion::Parse(b);
    // Parse gives an empty result for bad text, so both sides are asserted before they are
    // dereferenced.
    ASSERT_TRUE(x && y) << a << " " << b;
    EXPECT_LT(CompareVersions(*x, *y), 0) << a << " < " << b;
    // The swapped call catches a comparison that answers "less" whichever way round it is asked.
    EXPECT_GT(CompareVersions(*y, *x), 0) << b << " > " << a;
  }
  // Build metadata after the plus does not count in the order, and missing trailing segments count
  // as zero, so 2.4 equals 2.4.0.
  const std::pair<const char*, const char*> equal[] = {{"v2.4", "2.4.0"}, {"1.0.0+a", "1.0.0+b"}, {"1.0.0", "1.0.0.0"}};
  for (const auto& [a, b] : equal) EXPECT_EQ(CompareVersions(*ReleaseVersion::Parse(a), *ReleaseVersion::Parse(b)), 0) << a;
  // The normalised form drops a leading v and leading zeros, pads to three segments and puts in a
  // missing dash before the pre-release, but keeps the build metadata that the comparison ignores.
  const std::pair<const char*, const char*> normal[] = {
      {"v2.4", "2.4.0"}, {"02.4.1-rc.1+b7", "2.4.1-rc.1+b7"}, {"3", "3.0.0"}, {"1.0.0beta", "1.0.0-beta"}};
  for (const auto& [text, want] : normal) EXPECT_EQ(ReleaseVersion::Parse(text)->Normalised(), want);
  // Parsing takes the whole text or nothing: a trailing space, an empty part between dots or
  // leftover markup refuses it. The long number must be refused too, not wrapped into some smaller
  // version.
  for (const char* bad : {"", "v", "1.", "1..2", "x1.0", "1.0-", "1.0-a..b", "1.0+", "1.0.0<br>", "1.0 ", "V1.0",
                          "99999999999999999999999.0"}) {
    EXPECT_FALSE(ReleaseVersion::Parse(bad)) << bad;
  }
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  // The order matters: the feed has to be listening before its port can be read for the URL, and
  // the sign-in comes last, so that its follow-up work meets an emptied version table and the
  // test's feed address.
  void SetUp() override {
    g_now = 2'000'000'000;
    ASSERT_TRUE(store::Exec("DELETE FROM version", {}).ok());
    // Port 0 lets the system pick a free port. The handler reads status and body under the lock
    // because requests arrive while the test's own thread may be changing them.
    ASSERT_TRUE(feed_.Start("127.0.0.1", 0, [this](const test::HttpExchange&) {
      std::lock_guard lock(mu_);
      ++hits_;
      return test::HttpAnswer{status_, "application/xml", body_};
    }).ok());
    UseFeedUrl("http://127.0.0.1:" + std::to_string(feed_.port()) + "/update.xml");
    // The counter is static because gtest builds a new fixture object for each test; it keeps the
    // addresses distinct in the fake service, which the tests share.
    address_ = "update" + std::to_string(++n_) + "@example.org";
    user_ = Fake().AddUser(address_, "secret-pass");
    ASSERT_EQ(browser_.SignIn(address_, "secret-pass").status, 200);
  }
  void TearDown() override {
    // The handler captures this, and mu_ and body_ are declared after feed_, so they are destroyed
    // before it. The server therefore has to stop here, while they still exist.
    feed_.Stop();
    g_now = 0;
  }
  // Status and body change under one lock, so a request cannot see the new status with the old
  // body.
  void Serve(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int Hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }
  // Counts by this test's own user, so notifications left by earlier tests do not disturb the
  // totals.
  std::int64_t Notes() { return Count("notifications", "qvx_user_id = ? AND notification_type = 'version_check'", {user_}); }
  store::Version Row() { return store::GetFirstVersion().value(); }
  // The "NOTIFICATIONS" events the socket received until it stayed quiet for half a second.
  static std::vector<nlohmann::json> NotificationEvents(test::WsClient& ws) {
    std::vector<nlohmann::json> out;
    while (auto m = ws.Read(std::chrono::milliseconds(500))) {
      // Parsing runs with exceptions off: text that is not JSON yields a discarded value. The
      // is_object test must come first on the next line, as value() throws on anything but an
      // object. Events are consumed, so a later call returns just those that came since.
      auto j = nlohmann::json::parse(*m, nullptr, false);
      if (j.is_object() && j.value("type", "") == "NOTIFICATIONS") out.push_back(std::move(j));
    }
    return out;
  }

  static inline int n_ = 0;
  test::MiniHttpServer feed_;
  std::mutex mu_;
  int status_ = 200, hits_ = 0;
  std::string body_;
  std::string address_;
  std::int64_t user_ = 0;
  Browser browser_;
};

TEST_F(UpdateCheckTest, ANewerReleaseIsRecordedAndAnnouncedOnce) {
  test::WsClient ws;
  ASSERT_TRUE(ws.Connect(SessionEnvironment::Port(), "/websocket?access_token=" + browser_.access_token));
  ASSERT_EQ(ws.Read(), "\"\"\n");  // its own join: events from here on reach it
  auto empty = browser_.Api("GET", "/api/version");
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(empty.body, "");
  // The expected pick is 2.4.0 of type "major". The later "2.4" is the same version and does not
  // replace it, 9.0.0 is higher but has no path, and "junk" is not a version.
  Serve(200, "<updates>" + Entry("2.3.0", "minor", "https://dl/2.3.0") + Entry("2.4.0", "major", "https://dl/2.4.0") +
                 Entry("2.4", "other", "https://dl/2.4") + Entry("9.0.0", "nopath", "") + Entry("junk", "x", "u") +
                 "</updates>");
  auto a = browser_.Api("POST", "/api/version/recheck");
  ASSERT_EQ(a.status, 200);
  auto j = a.Json();
  EXPECT_EQ(j["app_version"], "2.2.3");
  EXPECT_EQ(j["latest_version"], "2.4.0");
  EXPECT_EQ(j["latest_version_type"], "major");
  EXPECT_EQ(j["latest_version_path"], "https://dl/2.4.0");
  EXPECT_EQ(j["update_available"], true);
  EXPECT_EQ(j["notified"], 1);
  EXPECT_EQ(j["last_checked"], g_now.load());
  ASSERT_EQ(Notes(), 1);
  auto list = browser_.Api("GET", "/api/notifications?query=NotificationType:version_check").Json()["notifications"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["content"], "You are currently using - 2.2.3 <br> Please Download The Latest Version 2.4.0");
  EXPECT_EQ(list[0]["action"], "/settings/about");
  auto params = nlohmann::json::parse(list[0]["params"].get<std::string>());
  EXPECT_EQ(params["qvxUserId"], user_);
  EXPECT_EQ(params["event"]["latest_version"], "2.4.0");
  auto events = NotificationEvents(ws);
  ASSERT_EQ(events.size(), 1u);
  // The pushed event must carry the id of the stored notification, so that a client can match the
  // two.
  EXPECT_EQ(events[0]["data"]["notification"][0]["id"], list[0]["id"]);
  EXPECT_EQ(events[0]["data"]["meta"]["unread_count"], 1);

  // The same release found again keeps its announcement: no second entry, at a re-check or
  // at the next sign-in.
  g_now += 100000;
  // The clock has moved 100000 seconds past the last check, more than a day's 86400, so this
  // unforced check does reach the feed and finds 2.4.0 again.
  ASSERT_TRUE(CheckForUpdate(false, Check()).ok());
  EXPECT_EQ(Row().Notified, 1);
  EXPECT_EQ(browser_.Api("POST", "/api/version/recheck").Json()["notified"], 1);
  InsertVersionUpdateNotification(user_, Check());
  EXPECT_EQ(Notes(), 1);
  EXPECT_TRUE(NotificationEvents(ws).empty());

  // Unforced checks wait a whole day after a recorded result, without asking the feed.
  const int hits = Hits();
  // Both ends of the waiting time are refused: a check in the same second and one exactly 86400
  // seconds later. The next assertion on the hit count shows that the refusal comes before any
  // request.
  for (std::int64_t later : {0, 86400}) {
    g_now = Row().LastChecked + later;
    auto r = CheckForUpdate(false, Check());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Already Checked.");
  }
  EXPECT_EQ(Hits(), hits);
  // One second past the day is the first moment that passes, and it costs exactly one request.
  g_now = Row().LastChecked + 86401;
  EXPECT_TRUE(CheckForUpdate(false, Check()).ok());
  EXPECT_EQ(Hits(), hits + 1);

  // A later release is announced in its turn.
  g_now += 100000;
  Serve(200, "<updates>" + Entry("v2.5", "major", "https://dl/2.5") + "</updates>");
  ASSERT_TRUE(CheckForUpdate(false, Check()).ok());
  // The feed's "v2.5" is stored in normalised form. The row's Notified was 1 for 2.4.0, so a newer
  // version has to count as unannounced again, or the second notification would not appear.
  EXPECT_EQ(Row().LatestVersion, "2.5.0");
  EXPECT_EQ(Notes(), 2);
  EXPECT_EQ(NotificationEvents(ws).size(), 1u);
  EXPECT_EQ(browser_.Api("GET", "/api/version").Json()["latest_version"], "2.5.0");
}

TEST_F(UpdateCheckTest, NothingNewerIsRecordedOnlyWhenForced) {
  Serve(200, "<updates>" + Entry("2.2.3", "same", "https://dl/a") + Entry("2.1.0", "old", "https://dl/b") + "</updates>");
  g_now += 1000000;
  auto unforced = CheckForUpdate(false, Check());
  ASSERT_TRUE(unforced.ok());
  EXPECT_FALSE(unforced->UpdateAvailable);
  // An unforced check that finds nothing newer leaves the check time at 0, so it does not start
  // the one-day wait. The forced check below does store the time.
  EXPECT_EQ(Row().LastChecked, 0);
  EXPECT_EQ(Row().LatestVersion, "2.2.3");
  auto forced = browser_.Api("POST", "/api/version/recheck").Json();
  EXPECT_EQ(forced["latest_version"], "2.2.3");
  // The type shows that the higher of the two entries was chosen, 2.2.3 over 2.1.0, although
  // neither is newer than the running version.
  EXPECT_EQ(forced["latest_version_type"], "same");
  EXPECT_EQ(forced["update_available"], false);
  EXPECT_EQ(Row().LastChecked, g_now.load());
  EXPECT_EQ(Notes(), 0);
}

TEST_F(UpdateCheckTest, FeedFailuresLeaveTheRowAndAnswerNull) {
  (void)CheckForUpdate(true, Check());  // makes the row
  const struct {
    int status;
    std::string body;
    const char* error;
  } cases[] = {{500, "<updates/>", "Could not found the info"},
               {200, "<feed>" + Entry("3.0", "x", "u") + "</feed>", nullptr},
               {200, "<updates><update", nullptr},
               // A feed beyond 1 MiB is refused, however valid.
               {200, "<updates>" + std::string(1 << 20, ' ') + Entry("3.0", "x", "u") + "</updates>", nullptr}};
  // Each case goes through the direct call and the route. A null error text means that any failure
  // will do. Two of the refused bodies offer 3.0, so a row still at 2.2.3 proves that nothing was
  // taken from them.
  for (const auto& c : cases) {
    Serve(c.status, c.body);
    auto r = CheckForUpdate(true, Check());
    ASSERT_FALSE(r.ok()) << c.body.substr(0, 80);
    if (c.error) {
      EXPECT_EQ(r.error().message, c.error);
    }
    EXPECT_EQ(browser_.Api("POST", "/api/version/recheck").body, "null");
    EXPECT_EQ(Row().LatestVersion, "2.2.3");
  }
  // Plain http is for loopback only; a feed elsewhere must be https.
  UseFeedUrl("http://192.0.2.1/update.xml");
  EXPECT_FALSE(CheckForUpdate(true, Check()).ok());
}

TEST_F(UpdateCheckTest, ANewerReleaseFoundWhileSignedOutIsAnnouncedAtTheNextSignIn) {
  Serve(200, "<updates>" + Entry("3.0.0", "major", "https://dl/3") + "</updates>");
  store::ClearOauthAccessToken();
  ASSERT_TRUE(CheckForUpdate(true, Check()).ok());
  // The release is stored but stays unannounced, as there is nobody to tell; this 0 is what the
  // next sign-in acts on.
  EXPECT_EQ(Row().Notified, 0);
  EXPECT_EQ(Notes(), 0);
  Browser again;
  ASSERT_EQ(again.SignIn(address_, "secret-pass").status, 200);
  // The announcement may come after the sign-in has been answered, so the test polls for up to 500
  // times 10 ms, five seconds, and leaves as soon as it appears.
  for (int i = 0; i < 500 && Notes() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Notes(), 1);
  EXPECT_EQ(Row().Notified, 1);
}

// The feed over TLS, trusted through a private CA: openssl's own server serves the file.
TEST_F(UpdateCheckTest, AnHttpsFeedIsVerifiedAgainstTheTrustedRoots) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array and not a
  // string literal.
  char dir_template[] = "/tmp/qvx-feed-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  // Makes a CA and a server certificate signed by it. The certificate names localhost, which must
  // match the host in the feed URL. The steps are joined by &&, so a failure in one shows in the
  // exit status.
  const std::string script =
      "cd " + dir + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj '/CN=Quorvex Test CA' -keyout ca-key.pem -out ca.pem 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
      "-keyout key.pem -out cert.csr 2>/dev/null && printf 'subjectAltName=DNS:localhost\\n' > san.ext && "
      "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 -extfile san.ext "
      "-out cert.pem 2>/dev/null";
  ASSERT_EQ(std::system(script.c_str()), 0);
  std::ofstream(dir + "/update.xml") << "<updates>" << Entry("2.6.0", "major", "https://dl/2.6") << "</updates>";
  test::MiniHttpServer probe;  // a free port
  ASSERT_TRUE(probe.Start("127.0.0.1", 0, [](const test::HttpExchange&) { return test::HttpAnswer{}; }).ok());
  const int port = probe.port();
  // The probe has to let go of the port before openssl can bind it.
  probe.Stop();
  const pid_t pid = ::fork();
  // The child must not return into the test run: it either becomes openssl or leaves through
  // _exit, which skips the parent's exit handlers and buffered output. It changes directory first
  // because -WWW serves files relative to the working directory.
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", "cert.pem", "-key", "key.pem",
             "-WWW", "-quiet", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  UseFeedUrl("https://localhost:" + std::to_string(port) + "/update.xml");
  ::unsetenv("QVX_EXTRA_CA_FILE");
  for (int i = 0; i < 100; ++i) {  // until the server listens
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Same server and certificate as in the trusted check below; the CA file alone makes the
  // difference. It is set between two calls in one process, so the variable must be read per
  // check, not once at start-up.
  auto untrusted = CheckForUpdate(true, Check());
  EXPECT_FALSE(untrusted.ok());
  ::setenv("QVX_EXTRA_CA_FILE", (dir + "/ca.pem").c_str(), 1);
  auto trusted = CheckForUpdate(true, Check());
  ::unsetenv("QVX_EXTRA_CA_FILE");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::system(("rm -rf " + dir).c_str());
  // Asserted after the child is reaped and the directory removed, because a failing ASSERT returns
  // at once and would skip that clean-up.
  ASSERT_TRUE(trusted.ok()) << trusted.error().message;
  EXPECT_EQ(trusted->LatestVersion, "2.6.0");
}


// A re-check may run while the sign-in's follow-up announces the release: whoever comes
// second finds the release announced, so each release gets one notification.
TEST_F(UpdateCheckTest, ConcurrentAnnouncementsGiveOneNotificationPerRelease) {
  (void)CheckForUpdate(true, Check());  // makes the row
  // Each round offers a higher version, 2.4.1 up to 2.4.6, so there is one new release to fight
  // over while the earlier ones are already announced.
  for (int round = 1; round <= 6; ++round) {
    Serve(200, "<updates>" + Entry("2.4." + std::to_string(round), "major", "https://dl/x") + "</updates>");
    std::latch start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The latch holds the eight threads until all have arrived, to make them overlap: four run
      // the check and four the sign-in's announcement. The index is captured by value since the
      // loop changes it; the references hold because the threads are joined within the round.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (i % 2 == 0) {
          (void)CheckForUpdate(true, Check());
        } else {
          InsertVersionUpdateNotification(user_, Check());
        }
      });
    }
    for (auto& t : threads) t.join();
    InsertVersionUpdateNotification(user_, Check());  // a later sign-in
    // Notifications add up over the rounds, so after round 3 there must be exactly three. ASSERT
    // stops here because one extra would throw off the later rounds as well.
    ASSERT_EQ(Notes(), round) << "2.4." << round;
    EXPECT_EQ(Row().Notified, 1);
  }
}

}  // namespace
}  // namespace qvx::session::testing
