/*
 * Signs users in through the token endpoint against a fake service and checks three things
 * together: the answer, the single stored sign-in row and the requests or follow-up tasks that
 * result. A successful grant replaces the stored row, while a refused or failed one must leave the
 * earlier sign-in usable. Tests therefore often sign in once, provoke something, and then ask for
 * the account settings to see whose token is still accepted. The server, its database and the fake
 * service outlive each test, so every test takes new addresses and the fixture clears the faults
 * and recorded calls.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "session_fixture.hpp"
#include "store/account_settings.hpp"
#include "store/oauth_access_token.hpp"

namespace qvx::session::testing {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

test::FakeService& Fake() { return SessionEnvironment::Fake(); }

int n = 0;
std::string NewAddress() { return "signin" + std::to_string(++n) + "@example.org"; }

// Unlike a fixture that signs in, this one only resets the shared recorders. Each test creates its
// own users, because the sign-in itself is what is being tested.
class SigninTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().ClearFaults();
    Calls().Clear();
  }
};

TEST_F(SigninTest, PasswordGrantSignsInWithTheDigestAndAnswersTheSummary) {
  const std::string address = NewAddress();
  const std::int64_t id = Fake().AddUser(address, "correct horse", "Ada", "Lovelace");
  // Dropped after the user is added, so that the later scan of requests sees only those made from
  // the sign-in on.
  Fake().ClearRequests();
  Browser b;
  auto a = b.SignIn(address, "correct horse");
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = a.Json();
  EXPECT_EQ(b.access_token.size(), 64u);
  EXPECT_EQ(b.refresh_token.size(), 64u);
  EXPECT_EQ(j["token_type"], "Bearer");
  const auto& account = j["account"];
  EXPECT_EQ(account["id"], id);
  EXPECT_EQ(account["qvx_user"], true);
  EXPECT_EQ(account["primary_email_address"], address);
  EXPECT_EQ(account["primary_email"]["email_account_email"], address);
  EXPECT_EQ(account["email_accounts"].size(), 1u);
  EXPECT_EQ(account["email_settings_ok"], false);
  EXPECT_EQ(account["pgp_key_ok"], false);
  EXPECT_EQ(account["unread_emails"].size(), 1u);
  EXPECT_EQ(account["fully_trusted"], 0);
  EXPECT_EQ(account["total_notification"], 0);
  EXPECT_FALSE(account.contains("otp"));
  // The keys come in ascending byte order.
  std::string previous;
  for (auto it = account.begin(); it != account.end(); ++it) {
    EXPECT_LT(previous, it.key());
    previous = it.key();
  }

  // Only the digest reached the service.
  bool grant_seen = false;
  // Looks for the first word only: the space in the password may be encoded in more than one way,
  // and a search for the whole text could miss it.
  for (const auto& r : Fake().Requests()) {
    EXPECT_EQ(r.body.find("correct"), std::string::npos) << r.path;
    if (r.path.find("oauth/token") != std::string::npos) {
      grant_seen = true;
      EXPECT_NE(r.body.find(base::Sha256Hex("correct horse")), std::string::npos);
    }
  }
  // Without this flag the digest check would pass unnoticed if no token request had been made at
  // all.
  EXPECT_TRUE(grant_seen);

  // One sign-in row, stored without the client tokens; settings made; tasks restarted.
  EXPECT_EQ(Count("oauth_access_tokens"), 1);
  // The row exists but cannot be found by the token the browser holds, so the plain client token
  // is not what is stored.
  EXPECT_EQ(Count("oauth_access_tokens", "client_token = ?", {b.access_token}), 0);
  auto settings = store::GetAccountSettingsByQvxUserId(id);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->CheckForNewEmailInterval, 15);
  EXPECT_EQ(settings->RememberPassphraseDuration, "reboot");
  EXPECT_EQ(settings->Theme, "");
  // Recorded by the time the answer is back, so it is counted directly; the later tasks need
  // WaitFor because they start after a delay.
  EXPECT_EQ(Calls().Count("RestartScheduledTasks 15"), 1);
  // The follow-up work runs after its (shortened) delays.
  EXPECT_TRUE(Calls().WaitFor("PublishEmailRequest " + std::to_string(id) + " After Login"));
  EXPECT_TRUE(Calls().WaitFor("StartImapIdle " + std::to_string(id)));
  EXPECT_TRUE(Calls().WaitFor("FetchSingleContact 2"));
  EXPECT_TRUE(Calls().WaitFor("PublishContactRequest " + std::to_string(id)));
  EXPECT_TRUE(Calls().WaitFor("SyncPopularEmailProviders"));

  // The new token works, through the same browser and through another one.
  EXPECT_EQ(b.Api("GET", "/api/account/settings").status, 200);
  Browser other;
  // Only the access token is carried over, with nothing else from the first browser, so the token
  // alone must be enough.
  other.access_token = b.access_token;
  EXPECT_EQ(other.Api("GET", "/api/account/settings").status, 200);
}

// Signs in once, then sends refusals and service failures from other browsers. The checks at the
// end prove that none of them replaced or removed the first sign-in.
TEST_F(SigninTest, RefusedGrantsAnswerWithoutTouchingTheStoredSignin) {
  const std::string address = NewAddress();
  const std::int64_t id = Fake().AddUser(address, "secret-pass");
  Browser b;
  ASSERT_EQ(b.SignIn(address, "secret-pass").status, 200);
  const std::string token = b.access_token;

  struct Case {
    const char* name;
    std::string form;
    int status;
    std::string body;
  } cases[] = {
      {"wrong password", "grant_type=password&username=" + base::QueryEscape(address) + "&password=nope", 401,
       R"({"error":"invalid_grant","error_description":"Sorry. We don't recognize this email or password. )"
       R"(Please try again, or set up a new account below."})"},
      {"no grant type", "username=x&password=y", 401, R"("Invalid grant type")"},
      {"empty fields", "grant_type=password", 401,
       R"({"error":"validation_error","error_description":"Username Can not be empty, Password Can not be empty"})"},
      {"unknown refresh token", "grant_type=refresh_token&refresh_token=nope", 401,
       R"({"error":"invalid_grant","error_description":"Invalid refresh token"})"},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so a token request left over from the wrong-password case is not
    // blamed on the next one.
    Fake().ClearRequests();
    Browser other;
    auto a = other.Call("POST", "/api/oauth/token?" + Signed(), c.form);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
    // A wrong password can be judged only by the service. The other cases are decided locally,
    // including the unknown refresh token.
    if (std::string(c.name) != "wrong password") {
      for (const auto& r : Fake().Requests()) {  // refused before any service call
        EXPECT_EQ(r.path.find("oauth/token"), std::string::npos) << c.name;
      }
    }
  }

  // The service unreachable, and a token answer that is not JSON.
  Fake().Script({.path = "oauth/token", .kind = test::FakeFault::Kind::kNoAnswer});
  auto silent = Browser().SignIn(address, "secret-pass");
  // No answer at all gives 503, while an answer that cannot be parsed gives 401 further down,
  // although both carry the same error text.
  EXPECT_EQ(silent.status, 503);
  EXPECT_EQ(silent.body, R"({"error":"api_error","error_description":"Failed to connect qvx server"})");
  Fake().Script({.path = "oauth/token", .status = 200, .body = "<html>maintenance</html>", .content_type = "text/html"});
  auto garbled = Browser().SignIn(address, "secret-pass");
  EXPECT_EQ(garbled.status, 401);
  EXPECT_EQ(garbled.body, R"({"error":"api_error","error_description":"Failed to connect qvx server"})");
  // The account read failing after the grant: the old sign-in is kept too.
  Fake().Script({.path = "account", .status = 500, .times = 1});
  // The grant succeeds here and only the following account read fails, so the new sign-in must not
  // be stored before the account is known.
  EXPECT_EQ(Browser().SignIn(address, "secret-pass").status, 401);
  // An account answer without a user id above 0 is no account either.
  Fake().Script({.path = "account", .status = 200, .body = R"({"id":0,"first_name":"Nobody"})"});
  auto nobody = Browser().SignIn(address, "secret-pass");
  EXPECT_EQ(nobody.status, 401);
  EXPECT_EQ(nobody.body, R"({"error":"api_error","error_description":"Failed to connect qvx server"})");

  // Checks the current user, the number of rows and a real request, since a half-finished
  // replacement could leave one of them right and another wrong.
  EXPECT_EQ(store::CurrentQvxUserId(), id);
  EXPECT_EQ(Count("oauth_access_tokens"), 1);
  EXPECT_EQ(b.Api("GET", "/api/account/settings").status, 200);
  (void)token;
}

// The password is correct in all three attempts, so the outcome depends on the code alone:
// missing, wrong, then right. Each attempt is a complete sign-in that sends the password again.
TEST_F(SigninTest, OneTimeCodeIsAskedForAndChecked) {
  const std::string address = NewAddress();
  const std::int64_t id = Fake().AddUser(address, "secret-pass");
  Fake().WithState([&](test::FakeState& s) {
    // Turned on in the fake service's own user record, as the service is the one that demands and
    // checks the code.
    s.users[id].otp = true;
    return 0;
  });
  Browser b;
  auto asked = b.SignIn(address, "secret-pass");
  EXPECT_EQ(asked.status, 401);
  EXPECT_EQ(asked.Json()["error"], "otp_code_required");
  auto wrong = b.SignIn(address, "secret-pass", "000000");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Json()["error"], "invalid_otp_code");
  auto ok = b.SignIn(address, "secret-pass", "123456");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.Json()["account"]["id"], id);
}

// Covers a refresh that succeeds, where the old token must stop working at once, and one that
// fails at the service, where the interface is told over its socket.
TEST_F(SigninTest, RefreshGrantReplacesTheSigninAndRevokesTheOldToken) {
  const std::string address = NewAddress();
  Fake().AddUser(address, "secret-pass");
  Browser b;
  ASSERT_EQ(b.SignIn(address, "secret-pass").status, 200);
  const std::string old_access = b.access_token;
  EXPECT_EQ(b.Api("GET", "/api/account/settings").status, 200);  // the session keeps a copy

  auto renewed = b.Refresh(b.refresh_token);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_NE(b.access_token, old_access);
  EXPECT_EQ(Count("oauth_access_tokens"), 1);
  EXPECT_EQ(b.Api("GET", "/api/account/settings").status, 200);
  // A copy of the browser with just the token exchanged. The request still brings the rest of the
  // browser's state, so a session that remembered the old token would be caught here.
  Browser stale = b;
  stale.access_token = old_access;
  EXPECT_EQ(stale.Api("GET", "/api/account/settings").status, 401);

  // A refresh the service refuses for another reason than 401 tells the interface.
  test::WsClient ws;
  // Connects with the renewed token, as the old one is no longer accepted, and does so before the
  // failure is provoked so that the event cannot be missed.
  ASSERT_TRUE(ws.Connect(SessionEnvironment::Port(), "/websocket?access_token=" + b.access_token));
  ASSERT_EQ(ws.Read(), "\"\"\n");  // its own join: from here on the socket hears the events
  Fake().Script({.path = "oauth/token", .status = 500});
  auto failed = b.Refresh(b.refresh_token);
  // The service's own status is passed on here, in contrast to the 401 given for an unknown
  // refresh token.
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Json()["error"], "api_error");
  bool told = false;
  // Other events may arrive first, so messages are read until the expected one appears. The loop
  // also ends when a read brings nothing within 30 seconds, which leaves the flag false.
  while (auto m = ws.Read(std::chrono::seconds(30))) {
    if (m->find("AUTHENTICATION_FAILED") != std::string::npos) {
      EXPECT_EQ(*m, "{\"type\":\"AUTHENTICATION_FAILED\"}\n");
      told = true;
      break;
    }
  }
  EXPECT_TRUE(told);
}

// Two users sign in from four browsers at once. Whatever the order, one row may remain, and the
// current sign-in held by the program must be that same row.
TEST_F(SigninTest, ConcurrentSigninsLeaveTheLastOneAlone) {
  const std::string a = NewAddress(), b = NewAddress();
  Fake().AddUser(a, "secret-pass");
  Fake().AddUser(b, "secret-pass");
  Browser browsers[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while threads run. Browsers 1 and
    // 3 use the first address, 0 and 2 the second, and each thread touches only its own browser.
    threads.emplace_back([&, i] { EXPECT_EQ(browsers[i].SignIn(i % 2 ? a : b, "secret-pass").status, 200); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count("oauth_access_tokens"), 1);
  auto stored = store::GetAllOauthAccessToken({});
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  // Compares the sign-in the program treats as current with the stored one; a race between storing
  // and publishing could leave them different.
  EXPECT_EQ(store::CurrentOauthAccessToken()->Id, stored->front().Id);
  int accepted = 0;
  for (auto& browser : browsers) {
    Browser fresh;  // no session copy: the stored row alone decides
    fresh.access_token = browser.access_token;
    accepted += fresh.Api("GET", "/api/account/settings").status == 200;
  }
  // All four sign-ins were answered with 200, yet three of the tokens have since been replaced and
  // must be refused.
  EXPECT_EQ(accepted, 1);
}

// The settings block is logged once the mail chains are seeded and before the other tasks.
TEST_F(SigninTest, SettingsBlockIsLoggedBetweenTheMailTasksAndTheOthers) {
  const std::string address = NewAddress();
  Fake().AddUser(address, "secret-pass");
  const std::string file = SessionEnvironment::Home() + "/signin-order.log";
  ASSERT_TRUE(base::log::SetLoggerWithLogRotateCallback("file", nullptr, R"({"filename":")" + file + R"("})").ok());
  const int status = Browser().SignIn(address, "secret-pass").status;
  // Detach the log from the file before the status is asserted. A failed assertion leaves the test
  // at once and would otherwise keep later tests writing to this file.
  base::log::ResetForTesting();
  ASSERT_EQ(status, 200);

  auto text = base::ReadFile(file);
  ASSERT_TRUE(text.ok());
  const auto mail = text->find("seeded: mail tasks");
  const auto block = text->find("Application settings info:");
  const auto interval = text->find("Check for new email messages in: 15 minutes");
  const auto others = text->find("seeded: the other tasks");
  // A text that is not found has the position npos, the largest value, which would satisfy a "less
  // than" on its right side. The interval needs no check of its own: if it were missing, the last
  // comparison would fail.
  ASSERT_NE(mail, std::string::npos);
  ASSERT_NE(block, std::string::npos) << *text;
  ASSERT_NE(others, std::string::npos);
  EXPECT_LT(mail, block);
  EXPECT_LT(block, interval);
  EXPECT_LT(interval, others);
}

}  // namespace
}  // namespace qvx::session::testing
