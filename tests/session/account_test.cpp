/*
 * Drives the account endpoints end to end: a Browser calls the HTTP API, the server talks to an
 * in-process fake service, and the checks read back the local store, the job schedule and the
 * recorded calls. Each test begins with a new user who is already signed in, so filters by user id
 * see just that user's rows, while unfiltered counts of tokens and tasks cover the whole table.
 * The fake, the recorder and the running server are shared between tests. SetUp therefore clears
 * faults and recorded calls, and a test that restarts the server with other services has to put
 * the recorder ones back.
 */
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "jobs/background.hpp"
#include "jobs/cron.hpp"
#include "session/web_session.hpp"
#include "session_fixture.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/qvx_user.hpp"

namespace qvx::session::testing {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

test::FakeService& Fake() { return SessionEnvironment::Fake(); }

int n = 0;
std::string NewAddress() { return "account" + std::to_string(++n) + "@example.org"; }

class AccountTest : public ::testing::Test {
 protected:
  // Some tests call this again to get another user. It then overwrites address_ and id_ and signs
  // in with the same browser_, so anything copied from them earlier belongs to the previous user.
  // A failed ASSERT here leaves SetUp alone, not the test that called it.
  void SetUp() override {
    Fake().ClearFaults();
    Calls().Clear();
    address_ = NewAddress();
    id_ = Fake().AddUser(address_, "secret-pass", "Ada", "Lovelace");
    auto a = browser_.SignIn(address_, "secret-pass");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  // A second browser using the same sign-in: its session keeps a copy of it.
  Browser SecondBrowser() {
    Browser b;
    b.access_token = browser_.access_token;
    // Copying the token does not contact the server. This first request makes the token be used
    // from the second browser, so that a later 401 shows an established session ending.
    EXPECT_EQ(b.Api("GET", "/api/account/settings").status, 200);
    return b;
  }
  // Writes straight into the fake's state, so the local store learns of the address when an
  // account request fetches it. Callers leave the id and email of each server blank; both are
  // filled in here, on a copy of the list.
  std::int64_t AddAddress(const std::string& address, std::vector<service::EmailServer> servers = {}) {
    return Fake().WithState([&](test::FakeState& s) {
      test::FakeAddress a{s.NewId(), id_, address, "", false};
      s.addresses[a.id] = a;
      for (auto& server : servers) {
        server.Id = s.NewId();
        server.Email = address;
        test::FakeServer fs;
        fs.user_id = id_;
        fs.record = server;
        s.servers[server.Id] = fs;
      }
      return a.id;
    });
  }
  // Counts rows in the local store, not addresses on the fake. A new sign-in leaves one, and the
  // difference between the two sides is what the synchronisation tests look at.
  std::int64_t LocalAccounts() { return Count("email_account", "email_account_qvx_user_id = ?", {id_}); }

  std::string address_;
  std::int64_t id_ = 0;
  Browser browser_;
};

// The steps build on each other: the local count reaches 2, has to stay 2 through three unusable
// answers, and drops to 0 with the first usable empty list.
TEST_F(AccountTest, SummaryKeepsAddressesAndServersInStep) {
  const std::string second = "second-" + address_;
  AddAddress(second, {{0, "", "imap", "imap.example.org", "ssl_accept_all", 993, "u1"},
                      {0, "", "smtp", "smtp.example.org", "starttls_accept_all", 587, "u1"}});
  auto a = browser_.Api("GET", "/api/account");
  ASSERT_EQ(a.status, 200) << a.body;
  auto account = a.Json()["account"];
  EXPECT_EQ(account["auth_code"], "");
  EXPECT_EQ(account["otp"], false);
  EXPECT_EQ(account["email_accounts"].size(), 2u);
  // Only the secondary address has servers: the account page says no, the sign-in yes.
  EXPECT_EQ(account["email_settings_ok"], false);
  // This copy outlives the row it came from: its id is used again at the end to show that the
  // settings disappear together with the account.
  auto local = store::GetAllEmailAccountWithDetails(id_, second);
  ASSERT_EQ(local.size(), 1u);
  auto settings = store::GetEmailSettingsByEmailAccountId(local[0].Id);
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->IncomingServerHost, "imap.example.org");
  EXPECT_EQ(settings->IncomingServerType, "Incoming");
  // The service's accept-all levels become the verifying forms.
  EXPECT_EQ(settings->IncomingSecurityType, "SSL/TLS");
  EXPECT_EQ(settings->OutgoingSecurityType, "STARTTLS");
  // The test changes nothing between the two answers, so false above and true here come from
  // different rules, not from different data.
  auto again = browser_.Refresh(browser_.refresh_token);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.Json()["account"]["email_settings_ok"], true);

  // An answer without a user id above 0 is no account: as if the service were silent.
  Fake().Script({.path = "account", .status = 200, .body = R"({"id":0,"emails":[]})"});
  auto nobody = browser_.Api("GET", "/api/account");
  EXPECT_EQ(nobody.status, 503);
  EXPECT_EQ(nobody.Json()["error"], "Api Error");
  // The rejected answer carried an empty list. Had it been applied before the id was checked, both
  // accounts would be gone by now.
  EXPECT_EQ(LocalAccounts(), 2);

  // A list that is missing or null is no list: nothing is removed.
  Fake().WithState([&](test::FakeState& s) {
    // With the addresses gone from the fake, a count that stays at 2 in the loop below cannot be
    // explained by the service still listing them.
    std::erase_if(s.addresses, [&](const auto& e) { return e.second.user_id == id_; });
    return 0;
  });
  for (const char* form : {"missing", "null"}) {
    Fake().WithState([&](test::FakeState& s) {
      s.users[id_].emails_form = form;
      return 0;
    });
    EXPECT_EQ(browser_.Api("GET", "/api/account").status, 200) << form;
    EXPECT_EQ(LocalAccounts(), 2) << form;
  }
  // An empty list removes every account and its server settings.
  Fake().WithState([&](test::FakeState& s) {
    s.users[id_].emails_form = "";
    return 0;
  });
  // The addresses were erased before the loop, so this answer holds a list that is present and
  // empty, unlike the two forms before it.
  auto emptied = browser_.Api("GET", "/api/account");
  ASSERT_EQ(emptied.status, 200);
  EXPECT_EQ(LocalAccounts(), 0);
  EXPECT_EQ(Count("email_settings", "email_account_id = ?", {local[0].Id}), 0);
  EXPECT_EQ(emptied.Json()["account"]["unread_emails"], nlohmann::json::array());
  EXPECT_TRUE(emptied.Json()["account"]["primary_email"].is_null());
}

TEST_F(AccountTest, LogoutEndsTheSessionEverywhereAndKeepsTheData) {
  Browser second = SecondBrowser();
  // Gives every live session a passphrase first; without one, finding none after the logout would
  // prove nothing.
  for (const auto& s : LiveSessions()) SavePassphraseInSession(s, id_, "remembered");
  auto a = browser_.Api("DELETE", "/api/account/logout");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(store::CurrentQvxUserId(), 0);
  EXPECT_EQ(Count("oauth_access_tokens"), 0);
  for (const auto& s : LiveSessions()) EXPECT_EQ(PassphraseFromSession(*s, id_), "");
  EXPECT_EQ(browser_.Api("GET", "/api/account/settings").status, 401);
  // This browser did not log out itself. It is refused because the sign-in its session copied has
  // ended.
  EXPECT_EQ(second.Api("GET", "/api/account/settings").status, 401);
  // The schedule stops with its entries and rows; IDLE and the pools are dropped.
  EXPECT_FALSE(jobs::Cron().Running());
  EXPECT_FALSE(jobs::Cron().Has(kProbeMailTopic));
  EXPECT_EQ(Count("task"), 0);
  // At least one call is required rather than exactly one, so a teardown that drops the
  // connections more than once still passes.
  for (const char* call : {"DeleteAllImapConnectionPools", "DeleteAllEmailAccountImapIdleConnection"}) {
    EXPECT_GE(Calls().Count(call), 1) << call;
  }
  EXPECT_TRUE(store::GetQvxUserByQvxId(id_).ok());  // the user's data stays
  EXPECT_EQ(LocalAccounts(), 1);
}

// Both deletions: the one the user asks for and the one the service reports.
TEST_F(AccountTest, DeletionsLeaveNothingOfTheUser) {
  // Both passes share the checks after the branch; they differ in who starts the deletion, in the
  // status (204 or 401) and in the event expected on the socket.
  for (bool reported : {false, true}) {
    SCOPED_TRACE(reported ? "reported by the service" : "asked by the user");
    // The first pass has deleted its user. SetUp replaces id_ and the browser's token, which the
    // rest of the loop body reads afresh.
    if (reported) SetUp();  // a fresh user, signed in
    Browser second = SecondBrowser();
    test::WsClient ws;
    ASSERT_TRUE(ws.Connect(SessionEnvironment::Port(), "/websocket?access_token=" + browser_.access_token));
    ASSERT_EQ(ws.Read(), "\"\"\n");  // its own join: events from here on reach it
    // Drops what was recorded up to here, so a call made before the deletion cannot satisfy the
    // IDLE check below.
    Calls().Clear();
    Answer a;
    if (reported) {
      // The record stays on the fake and is merely marked. An ordinary account request then
      // discovers the deletion, which is why a GET ends the session here.
      Fake().WithState([&](test::FakeState& s) {
        s.users[id_].status = "deleted";
        return 0;
      });
      a = browser_.Api("GET", "/api/account");
      EXPECT_EQ(a.status, 401);
    } else {
      a = browser_.Api("DELETE", "/api/account");
      EXPECT_EQ(a.status, 204);
      // A deletion asked for by the user has to reach the service too, not just the local store.
      EXPECT_EQ(Fake().WithState([&](test::FakeState& s) { return s.users.count(id_); }), 0u);
    }
    EXPECT_EQ(a.body, "");
    EXPECT_FALSE(store::GetQvxUserByQvxId(id_).ok());
    EXPECT_EQ(Count("account_settings", "qvx_account_id = ?", {id_}), 0);
    EXPECT_EQ(LocalAccounts(), 0);
    EXPECT_EQ(Count("oauth_access_tokens"), 0);
    EXPECT_EQ(store::CurrentQvxUserId(), 0);
    EXPECT_FALSE(jobs::Cron().Running());
    EXPECT_FALSE(jobs::Cron().Has(kProbeMailTopic));
    EXPECT_GE(Calls().Count("DeleteAllEmailAccountImapIdleConnection"), 1);
    EXPECT_EQ(browser_.Api("GET", "/api/account/settings").status, 401);
    EXPECT_EQ(second.Api("GET", "/api/account/settings").status, 401);
    if (reported) {
      bool told = false;
      // Other messages may arrive first, so reading goes on until the event turns up. The five
      // seconds limit each read, not the whole loop; a read without a message ends it with told
      // still false.
      while (auto m = ws.Read(std::chrono::seconds(5))) {
        if (m->find("ACCOUNT_DELETED") != std::string::npos) {
          EXPECT_EQ(*m, "{\"type\":\"ACCOUNT_DELETED\"}\n");
          told = true;
          break;
        }
      }
      EXPECT_TRUE(told);
    }
  }
}

// The work a sign-in starts later (fetch and IDLE, the support contact, the contact import,
// the provider catalogue) does not start for a user whose session ended first.
TEST_F(AccountTest, DelayedWorkOfASigninEndsWithTheSession) {
  // The support contact and catalogue calls carry no id of the signed-in user. Left running, the
  // earlier sign-in's follow-ups could record them after the loop's SetUp has cleared the list,
  // and the zero counts would fail.
  ASSERT_TRUE(jobs::StopBackgroundRuns(std::chrono::seconds(30)));  // the follow-ups of SetUp's sign-in
  const std::chrono::milliseconds later(800);
  Services longer = RecorderServices();
  // All three delays are equal, so a single wait covers them, and 800 ms leaves time to end the
  // session before the work is due.
  longer.delays = {later, later, later};
  SessionEnvironment::RestartServer(longer);
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "account deleted" : "signed out");
    SetUp();  // a fresh user, signed in with the longer delays
    auto ended = browser_.Api("DELETE", deleted ? "/api/account" : "/api/account/logout");
    EXPECT_EQ(ended.status, 204);
    // Waits 800 + 600 = 1400 ms, well past the moment the work would have started, so a count of
    // zero means it was skipped and not that it is still to come.
    std::this_thread::sleep_for(later + std::chrono::milliseconds(600));
    for (const std::string& call : {"PublishEmailRequest " + std::to_string(id_) + " After Login",
                                    "StartImapIdle " + std::to_string(id_), std::string("FetchSingleContact 2"),
                                    std::string("SyncPopularEmailProviders")}) {
      EXPECT_EQ(Calls().Count(call), 0) << call;
    }
    // Searching backwards from position 0 tests the start of the string alone, so this call counts
    // as a failure whatever arguments follow its name.
    for (const auto& call : Calls().Calls()) EXPECT_NE(call.rfind("PublishContactRequest", 0), 0u) << call;
  }
  // Later tests use the same server and would otherwise run with the 800 ms delays.
  SessionEnvironment::RestartServer(RecorderServices());
}

TEST_F(AccountTest, VerifyNeedsTheBrowsersSignin) {
  const std::string code = Fake().WithState([&](test::FakeState& s) {
    s.users[id_].verification_code = "424242";
    s.users[id_].status = "unverified";
    return std::string("424242");
  });
  // Forgets the requests of the sign-in, so the search below covers what the stranger's call
  // caused.
  Fake().ClearRequests();
  Browser stranger;
  auto refused = stranger.Call("PUT", "/api/account/verify?" + Signed(), "code=" + code);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Json()["error"], "invalid_access_token");
  // The refusal has to come before the service is asked; otherwise a browser without the sign-in
  // could try codes there.
  for (const auto& r : Fake().Requests()) EXPECT_EQ(r.path.find("verify"), std::string::npos);
  auto ok = browser_.Call("PUT", "/api/account/verify?" + Signed(), "code=" + code,
                          {{"Authorization", "Bearer " + browser_.access_token}});
  EXPECT_EQ(ok.status, 204);
  auto empty = browser_.Call("PUT", "/api/account/verify?" + Signed(), "code=");
  EXPECT_EQ(empty.status, 401);
  // Refused input answers 401 just like a missing sign-in, so the description is what tells the
  // two apart.
  EXPECT_EQ(empty.Json()["error_description"], "Code Can not be empty");
}

// Builds a one-part form by hand. The boundary XyZ must match the one in the caller's Content-Type
// header, and the content is the same for any filename, so a different outcome is due to the name.
std::string Multipart(const std::string& filename) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"avatar\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n\x89PNGdata\r\n--XyZ--\r\n";
}

TEST_F(AccountTest, ProfileUpdateChecksTheAvatar) {
  const test::HeaderList multipart = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  struct Case {
    const char* filename;
    int status;
    const char* description;
  } cases[] = {{"photo.JPG", 200, ""},
               {"photo.bmp", 401, "Invalid extension. .bmp"},
               {"photo", 401, "Invalid extension. "}};
  for (const auto& c : cases) {
    auto a = browser_.Api("PUT", "/api/account", Multipart(c.filename), multipart);
    EXPECT_EQ(a.status, c.status) << c.filename << a.body;
    if (c.status == 401) {
      EXPECT_EQ(a.Json()["error_description"], c.description);
    }
  }
  // A request with neither a field nor a file is an error, not a successful update that changes
  // nothing.
  auto none = browser_.Api("PUT", "/api/account");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":"validation_error","error_description":"No Update field found"})");
  auto named = browser_.Api("PUT", "/api/account", "first_name=Grace");
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.Json()["first_name"], "Grace");
}

// Order matters: two-factor is switched on before the password changes, so the sign-in that proves
// the new password has to send the code 123456 as well.
TEST_F(AccountTest, PassThroughHandlers) {
  auto qr = browser_.Api("GET", "/api/account/2fa/qr?size=200");
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(qr.Json()["base64_qr_image"].get<std::string>().rfind("data:image/png;base64, iVBORw0KGg", 0), 0u);
  auto dashboard = browser_.Api("GET", "/api/account/one_time_token");
  ASSERT_EQ(dashboard.status, 200);
  EXPECT_EQ(dashboard.Json()["account_dashboard_url"].get<std::string>().rfind(
                base::Config().WebDashboardUrlPrefix + "account/dashboard/?id=", 0),
            0u);
  auto wrong_otp = browser_.Api("PUT", "/api/account/2fa", "otp=000000&enabled=true");
  EXPECT_EQ(wrong_otp.status, 400);
  EXPECT_EQ(wrong_otp.body, R"({"errors":["The one-time code is wrong"]})");
  auto otp = browser_.Api("PUT", "/api/account/2fa", "otp=123456&enabled=true");
  EXPECT_EQ(otp.status, 200);
  EXPECT_EQ(otp.body, R"({"otp_enabled":true})");

  // Callers have to go by the status: a refusal is 422 with the body false, while success is 204
  // with no body at all.
  auto refused = browser_.Api("PUT", "/api/account/password", "old_password=nope&new_password=newer-pass");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body, "false");
  auto changed = browser_.Api("PUT", "/api/account/password", "old_password=secret-pass&new_password=newer-pass");
  EXPECT_EQ(changed.status, 204);
  EXPECT_EQ(changed.body, "");
  EXPECT_EQ(Browser().SignIn(address_, "newer-pass", "123456").status, 200);  // two-factor is on now

  Browser guest;
  // 1234567 has 7 characters, one below the minimum; the next call repeats the address with 8 and
  // succeeds, so the limit is inclusive and the refused attempt did not take the address.
  auto short_password = guest.Call("POST", "/api/account?" + Signed(),
                                   "first_name=A&last_name=B&email=new-" + address_ + "&password=1234567");
  EXPECT_EQ(short_password.status, 401);
  EXPECT_EQ(short_password.Json()["error_description"], "Password Minimum size is 8");
  auto registered = guest.Call("POST", "/api/account?" + Signed(),
                               "first_name=A&last_name=B&email=new-" + address_ + "&password=12345678");
  EXPECT_EQ(registered.status, 201);
  // The new user's id is not known here, so all users are searched. No other user in these tests
  // has this password, so a match can be credited to the registration.
  const bool digest_stored = Fake().WithState([&](test::FakeState& s) {
    for (const auto& [id, u] : s.users)
      if (u.password_digest == base::Sha256Hex("12345678")) return true;
    return false;
  });
  EXPECT_TRUE(digest_stored);
  // A taken address is a normal result, not an error: the status is 201 and the body carries the
  // verdict.
  auto taken = guest.Call("POST", "/api/account/email_check?" + Signed(), "email=" + address_);
  EXPECT_EQ(taken.status, 201);
  EXPECT_EQ(taken.body, R"({"free":false})");
  auto reset = guest.Call("POST", "/api/users/password?" + Signed(), "email=" + address_);
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, "");
}


// The service retires the old refresh token when it renews the pair: a pair renewed during a
// call is kept whatever the call's outcome, or every later call fails until the next sign-in.
TEST_F(AccountTest, APairRenewedDuringAFailedCallIsKept) {
  // target is what the browser requests and service_path what the faults must match:
  // one_time_token becomes one-time-token, and the query string is left out. Even the DELETE and
  // password rows are safe to run in sequence, because each ends in a 500 before taking effect and
  // the user remains for the next row.
  const struct {
    const char* method;
    std::string target, form, service_path;
  } calls[] = {
      {"GET", "/api/account", "", "account"},
      {"PUT", "/api/account", "first_name=Grace", "account"},
      {"DELETE", "/api/account", "", "account"},
      {"PUT", "/api/account/password", "old_password=secret-pass&new_password=newer-pass", "account/password"},
      {"GET", "/api/account/one_time_token", "", "account/one-time-token"},
      {"GET", "/api/account/2fa/qr?size=200", "", "account/2fa/qr"},
  };
  for (const auto& c : calls) {
    // The two faults are used up in order. The 401 makes the server renew the pair and repeat the
    // request, and the repeat meets the 500. Seeing 500 and not 401 in the browser shows that the
    // renewal took place.
    Fake().Script({c.method, c.service_path, test::FakeFault::Kind::kAnswer, 401,
                   R"({"error":"invalid_token","error_description":"expired"})"});
    Fake().Script({c.method, c.service_path, test::FakeFault::Kind::kAnswer, 500});
    EXPECT_EQ(browser_.Api(c.method, c.target, c.form).status, 500) << c.method << " " << c.target;
    // Read again in every round, since each one renews the pair. The fake must still know both
    // stored tokens; the old refresh token would be missing there.
    const auto token = store::GetCurrentSignin().token;
    ASSERT_TRUE(token);
    EXPECT_TRUE(Fake().WithState([&](test::FakeState& s) {
      return s.access_tokens.count(token->ServerToken) == 1 && s.refresh_tokens.count(token->ServerRefreshToken) == 1;
    })) << c.method << " " << c.target;
  }
  EXPECT_EQ(browser_.Api("GET", "/api/account").status, 200);  // the kept pair serves the next call
}

}  // namespace
}  // namespace qvx::session::testing
