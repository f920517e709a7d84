// One user's journey through the built program, over its own local API and event socket,
// against the real peers: Dovecot, the SMTP peer, GnuPG, headless Chromium and the fake
// Quorvex service. The steps run in order and build on each other.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "crypto/password_format.hpp"
#include "world.hpp"

namespace qvx::journey {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Starts the World once before the first test and releases it after the last. The outcome is kept
// in static members, because the tests have no pointer to this object; each test's SetUp then
// reports a failed start itself.
class JourneyEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    started_ = World::Get().Start(&error);
    if (!started_) error_ = error;
  }
  void TearDown() override {
    // Kept for a look when every step was asked to run.
    if (std::getenv("QVX_JOURNEY_KEEP_GOING") && JourneyEnvironment::started_) {
      std::error_code ec;
      // The copy goes to the current directory and must come before Release. The overload with an
      // error code keeps a missing log from throwing during the teardown.
      std::filesystem::copy_file(World::Get().LogFile(), "journey-qvx.log",
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    World::Release();
  }
  static inline bool started_ = false;
  static inline std::string error_;
};

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new JourneyEnvironment);

// Common base of all steps. GoogleTest builds a new fixture object for each test, so whatever one
// step leaves for the next lives in the World or in a static member. Suites run in the order in
// which they first appear and tests in the order of their suite; shuffling them, or filtering out
// an early step, takes away what later steps rely on.
class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no step works on a World that
    // did not start.
    ASSERT_TRUE(JourneyEnvironment::started_) << JourneyEnvironment::error_;
    // QVX_JOURNEY_KEEP_GOING=1 runs every step even after a failure (for a look at all of them).
    if (failed_before_ && !std::getenv("QVX_JOURNEY_KEEP_GOING")) GTEST_SKIP() << "an earlier step of the journey failed";
  }
  void TearDown() override {
    if (HasFailure()) {
      failed_before_ = true;
      std::string types;
      // The browser is made by the first step, so it can still be absent when that step fails
      // early.
      if (W().browser) {
        // Each kind once in full, then only its name.
        std::set<std::string> shown;
        for (const auto& e : B().EventsSince(0)) {
          // Some events are plain strings, such as the "" of a join; these are named by their JSON
          // text, since value() works on objects only.
          const std::string type = e.is_object() ? e.value("type", "?") : e.dump();
          // insert reports whether the type is new: the first event of a type is printed up to 700
          // bytes, later ones as their type alone.
          types += (shown.insert(type).second ? e.dump().substr(0, 700) : type) + " ";
        }
      }
      std::cerr << "---- events in the browser ----\n" << types << "\n---- log (tail) ----\n" << Tail(W().LogFile())
                << "\n";
    }
  }
  static std::string Tail(const std::string& path) {
    // A log that cannot be read counts as empty, so printing a failure cannot itself fail here.
    // Only the last 6000 bytes are kept.
    const std::string text = base::ReadFile(path).value_or("");
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }

  static World& W() { return World::Get(); }
  static Api& A() { return *W().api; }
  // Usable only once the sign-in step has stored a browser; it dereferences the pointer without a
  // check.
  static Browser& B() { return *W().browser; }
  static json Body(const test::HttpReply& r) { return Api::Json(r); }

  static test::HttpReply SignIn(const std::string& otp) {
    std::vector<std::pair<std::string, std::string>> f = {
        {"grant_type", "password"}, {"username", kServiceUser}, {"password", kServicePassword}};
    // Without a code the field is left out altogether, not sent empty, so the request is a plain
    // password sign-in. It goes through Signed because no token exists yet.
    if (!otp.empty()) f.emplace_back("otp", otp);
    return A().Signed("POST", "/api/oauth/token", Form(f));
  }

  // The browser loads the entry page and opens the event socket with the current token.
  static void BrowserHoldsTheSocket() {
    // The page has to be loaded first, since Connect calls a function of its QvxApp object. A
    // failed ASSERT returns from this helper only: the calling test is marked failed but carries
    // on with its next line.
    ASSERT_TRUE(B().Open("http://127.0.0.1:" + std::to_string(W().port) + "/"));
    ASSERT_TRUE(B().Connect(A().token()));
  }

  // Returns "" while the account has no folder of this type. Just after an account is added this
  // can simply mean that its folders are not listed yet, so callers either poll or assert on the
  // result.
  static std::string FolderOf(std::int64_t account, const std::string& type) {
    auto r = A().Call("GET", "/api/folders?email_account_id=" + std::to_string(account));
    for (const auto& f : Body(r).value("folders", json::array())) {
      if (f.value("folder_type", "") == type) return f.value("identifier", "");
    }
    return "";
  }

  // Pages count from 1: page 3 with a limit of 20 starts after the 40 newest items.
  static json Page(std::int64_t account, const std::string& folder, int page, int limit) {
    return Body(A().Call("GET", "/api/folders/" + folder + "?email_account_id=" + std::to_string(account) +
                                    "&page=" + std::to_string(page) + "&limit=" + std::to_string(limit)));
  }

  // The list item with this subject on the folder's first page, once it is there.
  static json FindBySubject(std::int64_t account, const std::string& folder, const std::string& subject,
                            std::chrono::milliseconds limit = 60s) {
    json found;
    // Asks every 300 ms and returns null once the limit has passed. Only the first 50 items are
    // looked at, so the message must be among the newest.
    WaitUntil(
        [&] {
          for (const auto& e : Page(account, folder, 1, 50).value("emails", json::array())) {
            // The whole subject must be equal, so a search for "Message 1999" does not stop at
            // "Re: Message 1999".
            if (e.value("subject", "") == subject) {
              found = e;
              return true;
            }
          }
          return false;
        },
        limit, 300ms);
    return found;
  }

  static bool IsEvent(const json& e, std::initializer_list<const char*> types) {
    // Joins arrive as plain strings, on which value() would throw, so anything that is not an
    // object is turned away first.
    if (!e.is_object()) return false;
    const std::string t = e.value("type", "");
    for (const char* type : types) {
      if (t == type) return true;
    }
    return false;
  }

  // The subject line as the program writes it (always Base64-encoded words).
  static std::string SubjectLine(const std::string& subject) {
    // "journey plain" gives "Subject: =?UTF-8?B?am91cm5leSBwbGFpbg==?=". The closing "?=" makes it
    // a match of the whole subject: "journey relayed" is 15 bytes and encodes without padding, so
    // "journey relayed in" begins with the same Base64 text and differs only from there on.
    return "Subject: =?UTF-8?B?" + base::Base64Encode(subject) + "?=";
  }

  static int PeerCount(const std::string& needle) {
    int n = 0;
    // The comparison adds 1 for each message that contains the text, however often it occurs
    // inside that message.
    for (const auto& m : W().smtp->Messages()) n += m.find(needle) != std::string::npos;
    return n;
  }

  // Hands a message to Dovecot as a local delivery agent would: a new file in the user's
  // maildir, owned by the mail user.
  static bool DeliverToDovecot(const std::string& user, std::string raw) {
    // Drop the peer's envelope lines.
    while (raw.rfind("X-Peer-", 0) == 0) raw.erase(0, raw.find('\n') + 1);
    static int n = 0;
    const std::string dir = W().dovecot->Maildir(user);
    // The counter keeps two deliveries within one second apart, as in "1700000000.J1.journey" and
    // "1700000000.J2.journey".
    const std::string name = std::to_string(::time(nullptr)) + ".J" + std::to_string(++n) + ".journey";
    {
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before its owner is changed and it is moved.
      std::ofstream(dir + "/tmp/" + name, std::ios::binary) << raw;
    }
    // Changing the owner needs root. It is done while the file is still in tmp, so Dovecot does
    // not meet a message in new that it may not read.
    if (::chown((dir + "/tmp/" + name).c_str(), 8, 8) != 0) return false;
    std::error_code ec;
    // By the maildir rules a message is written in tmp and then renamed into new. The rename is
    // atomic within a file system, so the server sees either no message or a whole one.
    std::filesystem::rename(dir + "/tmp/" + name, dir + "/new/" + name, ec);
    return !ec;
  }

  static json OpenMessage(const std::string& identifier, const std::string& passphrase = "") {
    std::string target = "/api/emails/" + identifier;
    // The passphrase is added to the query only when there is one. A reply without an "email"
    // member gives null, which the tests catch with is_object().
    if (!passphrase.empty()) target += "?passphrase=" + FormEscape(passphrase);
    return Body(A().Call("GET", target)).value("email", json());
  }

  static std::optional<ImapPeer::Snapshot> AliceMailbox() {
    // Logs in afresh on each call and shows the server's own state, independent of what the
    // program has stored. It is nullopt when the script fails, so polling callers simply try
    // again.
    return ImapPeer(W().dovecot->imaps_port(), W().ca_file, "alice", "alicepw").Take();
  }

  static int Count(const std::string& sql) {
    auto rows = Query(W().Database(), sql);
    // A failed query gives -1, which no COUNT can return, so it is not mistaken for a true 0.
    return rows.empty() ? -1 : std::stoi(rows[0][0]);
  }

  // ---- the fake service's own view and controls ----

  // The requests the service received with this method and path, oldest first.
  static std::vector<json> ServiceSaw(const std::string& method, const std::string& path) {
    std::vector<json> out;
    const json all = json::parse(test::HttpCall(W().fake_port, "GET", "/_fake/requests").body, nullptr, false);
    if (!all.is_array()) return out;
    for (const auto& r : all) {
      // The path must match exactly. The query string is a field of its own in the record, so
      // requests that differ only in their query are all returned.
      if (r.value("method", "") == method && r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }

  static test::HttpReply ServiceControl(const std::string& path, const json& body) {
    return test::HttpCall(W().fake_port, "POST", path, {{"Content-Type", "application/json"}}, body.dump());
  }

  // A call to the service as another of its users' own clients would make it.
  static test::HttpReply AsServiceUser(const std::string& token, const std::string& method, const std::string& path,
                                       const json& body = nullptr) {
    test::HeaderList h = {{"Authorization", "Bearer " + token}};
    // A null body sends neither content nor a content type, as fits a GET or a PUT without data.
    if (!body.is_null()) h.push_back({"Content-Type", "application/json"});
    return test::HttpCall(W().fake_port, method, path, h, body.is_null() ? std::string() : body.dump());
  }

  // Static, and so one flag for Journey and every fixture derived from it: a failure in one suite
  // also skips the steps of the suites after it.
  static inline bool failed_before_ = false;
};

// ---- sign-in ----

TEST_F(Journey, SignsInWithAPasswordThenWithAOneTimeCode) {
  // Kept in the World so that the browser and its event list outlast this test; later steps read
  // events from it. The constructor only stores the directory, so nothing is started before the
  // check below.
  W().browser = std::make_unique<Browser>(W().scratch());
  ASSERT_TRUE(Browser::Available()) << "chromium and chromedriver are needed (scripts/install-deps.sh)";
  ASSERT_TRUE(B().Start()) << base::ReadFile(W().scratch() + "/chromedriver.log").value_or("");

  auto first = SignIn("");
  ASSERT_EQ(first.status, 200) << first.body;
  const json account = Body(first)["account"];
  EXPECT_EQ(account["first_name"], "Demo");
  EXPECT_EQ(account["primary_email"]["email_account_email"], kServiceUser);
  EXPECT_EQ(Body(first)["access_token"].get<std::string>().size(), 64u);
  // From here on A().Call sends this token, and the event socket is opened with it, so it must be
  // set before BrowserHoldsTheSocket.
  A().SetToken(Body(first)["access_token"]);
  BrowserHoldsTheSocket();

  // Two-factor sign-in switched on, then the password alone is no longer enough.
  auto enabled = A().Call("PUT", "/api/account/2fa", Form({{"otp", kOtp}, {"enabled", "true"}}));
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  EXPECT_EQ(Body(enabled)["otp_enabled"], true);
  auto out = A().Call("DELETE", "/api/account/logout");
  EXPECT_EQ(out.status, 204) << out.body;

  auto refused = SignIn("");
  EXPECT_EQ(refused.status, 401);
  // The error must be present and must differ from invalid_grant, OAuth's code for bad
  // credentials. That difference is how a client can tell a missing code from a wrong password.
  EXPECT_NE(Body(refused).value("error", ""), "") << refused.body;
  EXPECT_NE(Body(refused).value("error", ""), "invalid_grant") << "the one-time code must be asked for";
  auto wrong = SignIn("000000");
  EXPECT_EQ(wrong.status, 401);

  auto second = SignIn(kOtp);
  ASSERT_EQ(second.status, 200) << second.body;
  // The logout ended the first token, so the new one replaces it and the socket is opened again.
  // The steps that follow read their events from this connection.
  A().SetToken(Body(second)["access_token"]);
  const json summary = Body(A().Call("GET", "/api/account"))["account"];
  EXPECT_EQ(summary["first_name"], "Demo");
  EXPECT_EQ(summary["otp"], true);
  BrowserHoldsTheSocket();
}

// ---- keys ----

TEST_F(Journey, GeneratesAKeyPairThatGnuPGImports) {
  // Events are counted before the request, so that only those caused by it are looked at and none
  // slips in between. The steps below that wait for an event do the same.
  const std::size_t from = B().EventCount();
  auto generated = A().Call("POST", "/api/keys/generate", Form({{"passphrase", kPassphrase}}));
  ASSERT_EQ(generated.status, 201) << generated.body;
  // Later steps use this fingerprint to find the key in GnuPG and to encrypt to it.
  W().fingerprint = Body(generated)["key"]["fingerprint"];
  std::vector<std::string> steps;
  WaitUntil([&] {
    // Each round reads all events since the same index again, so the list has to be emptied first;
    // otherwise two rounds would record "generate" twice.
    steps.clear();
    for (const auto& e : B().EventsSince(from)) {
      if (IsEvent(e, {"PGPKEY_GENERATING"})) steps.push_back(e["data"].value("step", ""));
    }
    return steps.size() >= 4;
  }, 20s);
  // Compared as a list, so a missing, repeated or misplaced step fails, not just a missing
  // "completed".
  EXPECT_EQ(steps, (std::vector<std::string>{"generate", "storing", "uploading", "completed"}));

  auto exported = A().Call("POST", "/api/keys/export_private_key");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.Header("Content-Disposition"), "attachment; filename=pgp.private.key.asc");
  // The armored key goes in on standard input. The import also prepares later steps: this GnuPG
  // home then holds the private key with which they decrypt mail.
  auto imported = W().gpg->Run({"--passphrase", kPassphrase, "--import"}, exported.body);
  ASSERT_EQ(imported.status, 0) << imported.err;
  auto listed = W().gpg->Run({"--with-colons", "--list-secret-keys"});
  EXPECT_NE(listed.out.find(W().fingerprint), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(kServiceUser), std::string::npos);
}

// ---- accounts and the first sync ----

TEST_F(Journey, AddsOneAccountThroughTheCatalogueAndOneByHand) {
  const std::size_t from = B().EventCount();
  // Only address, password and name are given; the server settings have to come from the
  // catalogue.
  auto alice = A().Call("POST", "/api/email_addresses", Form({{"email", kAlice}, {"password", "alicepw"},
                                                               {"personal", "Alice"}}));
  ASSERT_EQ(alice.status, 201) << alice.body;
  W().alice_account = Body(alice)["email_address"]["id"];
  std::vector<std::string> steps;
  WaitUntil([&] {
    steps.clear();
    for (const auto& e : B().EventsSince(from)) {
      if (IsEvent(e, {"EMAIL_SETUP_MANUAL"})) {
        // A step that did not succeed gets a suffix, for example "authentication failed", and so
        // breaks the comparison below while the failure text shows which one it was.
        steps.push_back(e["data"]["step"].get<std::string>() + (e["data"]["success"] == true ? "" : " failed"));
      }
    }
    return steps.size() >= 3;
  }, 10s);
  EXPECT_EQ(steps, (std::vector<std::string>{"authentication", "auto-configure", "completed"}));

  // No catalogue entry and no mail server at the guessed host: saved, not authenticated.
  auto bob = A().Call("POST", "/api/email_addresses", Form({{"email", kBob}, {"password", "bobpw"}, {"personal", "Bob"}}));
  // 203 is the answer for an account that was saved without a working login. Its id is returned
  // all the same, and the manual settings below are put to that id.
  ASSERT_EQ(bob.status, 203) << bob.body;
  EXPECT_EQ(Body(bob)["error"]["error"], "autoconfigure_error");
  W().bob_account = Body(bob)["email_address"]["id"];
  const std::string imaps = std::to_string(W().dovecot->imaps_port());
  const std::string smtp = std::to_string(W().smtp->starttls_port());
  // Incoming mail uses TLS from the start ("ssl") on Dovecot's port, outgoing mail STARTTLS on the
  // peer's port; both ports are chosen when the World starts, hence the variables.
  auto manual = A().Call("PUT", "/api/email_addresses/" + std::to_string(W().bob_account),
                         Form({{"incoming_username", "bob"}, {"incoming_password", "bobpw"},
                               {"incoming_server_type", "imap"}, {"incoming_server_host", "localhost"},
                               {"incoming_security_type", "ssl"}, {"incoming_server_port", imaps},
                               {"outgoing_username", "bob"}, {"outgoing_password", "bobpw"},
                               {"outgoing_server_type", "smtp"}, {"outgoing_server_host", "localhost"},
                               {"outgoing_security_type", "starttls"}, {"outgoing_server_port", smtp}}));
  ASSERT_EQ(manual.status, 201) << manual.body;
  EXPECT_EQ(Body(manual)["email_address"]["is_authenticated"], 1);

  auto list = Body(A().Call("GET", "/api/email_addresses"));
  std::set<std::string> authenticated;
  for (const auto& a : list["email_addresses"]) {
    // Other entries may be listed without a login of their own, so only authenticated ones are
    // collected. Comparing the sets then demands exactly these two.
    if (a["is_authenticated"] == 1) authenticated.insert(a["email_account_email"]);
  }
  EXPECT_EQ(authenticated, (std::set<std::string>{kAlice, kBob})) << list.dump();
  EXPECT_EQ(list.dump().find("alicepw"), std::string::npos);

  // The key pair takes the new addresses as user ids, so mail to and from them is signed
  // and encrypted with it; GnuPG sees them on the published key.
  auto uids = A().Call("POST", "/api/keys/sync_uids", Form({{"passphrase", kPassphrase}}));
  EXPECT_EQ(uids.status, 201) << uids.body;
  auto published = A().Call("GET", "/api/keys/public_key");
  ASSERT_EQ(published.status, 200) << published.body;
  // Importing a key that is already there merges the new user ids into it, so the listing by
  // fingerprint shows both addresses on the one key.
  auto imported = W().gpg->Run({"--import"}, Body(published)["key"].value("content", ""));
  EXPECT_EQ(imported.status, 0) << imported.err;
  const auto listed = W().gpg->Run({"--with-colons", "--list-keys", W().fingerprint}).out;
  EXPECT_NE(listed.find(kAlice), std::string::npos) << listed;
  EXPECT_NE(listed.find(kBob), std::string::npos) << listed;
}

TEST_F(Journey, TheFirstPageOfTheSeededInboxArrivesAsEventsAndLaterPagesOnRequest) {
  // The newest message is on the first page the synchronisation pushes.
  auto first = B().WaitForEvent(0, [](const json& e) {
    // Seeded messages are numbered from 0, so the newest has the number kSeeded - 1: with 2000
    // seeded it is "Message 1999".
    return IsEvent(e, {"EMAILS", "CONVERSATIONS", "EMAIL", "CONVERSATION"}) &&
           e.dump().find("Message " + std::to_string(kSeeded - 1)) != std::string::npos;
  });
  ASSERT_FALSE(first.is_null()) << "no event carried the newest message";
  // Remembered for the later steps, which pass this identifier in their requests.
  W().alice_inbox = FolderOf(W().alice_account, "inbox");
  ASSERT_FALSE(W().alice_inbox.empty());

  auto page1 = Page(W().alice_account, W().alice_inbox, 1, 20);
  ASSERT_EQ(page1["emails"].size(), 20u) << page1.dump().substr(0, 500);
  EXPECT_EQ(page1["emails"][0]["subject"], "Message " + std::to_string(kSeeded - 1));
  EXPECT_EQ(page1["meta"]["total"], kSeeded);
  EXPECT_EQ(page1["meta"]["next_page"], true);

  // The predicate assigns and tests in one go, so the identifier is already stored in the World
  // when the wait ends.
  ASSERT_TRUE(WaitUntil([] { return !(W().bob_inbox = FolderOf(W().bob_account, "inbox")).empty(); }, 30s));

  // The page after the stored ones: its missing messages are fetched on request and the page
  // is pushed as an event.
  const int limit = 20;
  // Read from the database, since the number of messages the first synchronisation stores is not
  // fixed here. The two checks below make sure that something is stored and that a full page of
  // unstored messages remains.
  const int stored = Count("SELECT COUNT(*) FROM email WHERE email_account_id = " + std::to_string(W().alice_account));
  ASSERT_GT(stored, 0);
  ASSERT_LT(stored + limit, kSeeded);
  // With 200 stored and a limit of 20 this is page 11 with offset 200, all of it missing. With 205
  // stored it is page 11 as well: its first 5 messages are there and 15 must be fetched.
  const int page = stored / limit + 1;
  const int offset = (page - 1) * limit;
  const std::size_t from = B().EventCount();
  auto later = Page(W().alice_account, W().alice_inbox, page, limit);
  // The flag says that the reply is incomplete and the rest will follow as an event.
  EXPECT_EQ(later["meta"]["wait_for_more"], true) << later["meta"].dump();
  auto pushed = B().WaitForEvent(from, [&](const json& e) {
    // The page number is compared because events for other pages can arrive in the meantime.
    return IsEvent(e, {"EMAILS"}) && e["data"]["meta"].value("current_page", 0) == page;
  });
  ASSERT_FALSE(pushed.is_null()) << "the later page never arrived";
  const json emails = pushed["data"]["emails"];
  ASSERT_EQ(emails.size(), static_cast<std::size_t>(limit));
  // At offset 200 and 2000 seeded messages the page must run from "Message 1799" down to "Message
  // 1780", without a gap.
  for (int i = 0; i < limit; ++i) EXPECT_EQ(emails[i]["subject"], "Message " + std::to_string(kSeeded - 1 - offset - i));
  // The same request again: now that the messages are stored, the reply itself carries the full
  // page.
  later = Page(W().alice_account, W().alice_inbox, page, limit);
  EXPECT_EQ(later["emails"].size(), static_cast<std::size_t>(limit));
  // Every stored copy is there once.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT message_id FROM email WHERE is_deleted = 0 GROUP BY folder_id, "
                  "message_id HAVING COUNT(*) > 1)"),
            0);
}

// ---- new mail, reading, flags from elsewhere ----

TEST_F(Journey, NewMailDeliveredThroughTheSmtpPeerArrivesThroughIdle) {
  const std::size_t from = B().EventCount();
  // In-Reply-To and References name the seeded message 1999, which is what joins the two into one
  // thread for the next step.
  const std::string raw =
      "From: Sender 60 <s60@example.org>\r\nTo: alice@journey.test\r\nSubject: Re: Message 1999\r\n"
      "Date: Thu, 16 Nov 2023 10:00:00 +0000\r\nMessage-ID: <journey-reply@example.org>\r\n"
      "In-Reply-To: <seed1999@example.org>\r\nReferences: <seed1999@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nA reply that arrives while the inbox is watched.\r\n";
  // swaks reads the message from standard input because of "--data -". RunProgram returns nullopt
  // unless it exits with 0, so the check below covers a refused login or recipient too.
  auto sent = RunProgram({"/usr/bin/swaks", "--silent", "2", "--server", "127.0.0.1", "--port",
                          std::to_string(W().smtp->plain_port()), "--auth", "LOGIN", "--auth-user", "bob",
                          "--auth-password", "bobpw", "--from", "s60@example.org", "--to", kAlice, "--data", "-"},
                         raw);
  ASSERT_TRUE(sent.has_value()) << "swaks could not hand the message to the SMTP peer";
  // The peer only keeps what it receives. The message is therefore looked up there by its
  // Message-ID and put into alice's maildir by hand, from where IDLE must announce it.
  auto stored = W().smtp->FindMessage("journey-reply@example.org");
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(DeliverToDovecot("alice", *stored));

  // The list item of the conversation the reply joined, or the reply itself.
  auto arrived = B().WaitForEvent(from, [](const json& e) {
    // dump() without an indent writes no blank after the colon, so the search text must not have
    // one either.
    const std::string d = e.dump();
    return IsEvent(e, {"EMAIL", "EMAILS", "CONVERSATION", "CONVERSATIONS", "CONVERSATION_UPDATE"}) &&
           (d.find("Re: Message 1999") != std::string::npos || d.find("\"num_messages\":2") != std::string::npos);
  });
  ASSERT_FALSE(arrived.is_null()) << "IDLE did not bring the new message";
  // The event alone is not enough: the message must also be in the stored list, still unread,
  // which the next step builds on.
  auto item = FindBySubject(W().alice_account, W().alice_inbox, "Re: Message 1999", 20s);
  ASSERT_FALSE(item.is_null());
  EXPECT_EQ(item["is_read"], 0);
}

TEST_F(Journey, OpensTheNewMessageAndItsThread) {
  auto item = FindBySubject(W().alice_account, W().alice_inbox, "Re: Message 1999", 10s);
  ASSERT_FALSE(item.is_null());
  auto view = OpenMessage(item["identifier"]);
  ASSERT_TRUE(view.is_object());
  EXPECT_EQ(view["subject"], "Re: Message 1999");
  EXPECT_NE(view.dump().find("A reply that arrives while the inbox is watched."), std::string::npos) << view.dump();

  // The thread holds the reply and the message it answers.
  auto conversations = Body(A().Call("GET", "/api/folders/" + W().alice_inbox + "/conversations?email_account_id=" +
                                                std::to_string(W().alice_account) + "&page=1&limit=5"));
  json thread;
  // "Message 1999" is also part of "Re: Message 1999", so the conversation is found whichever of
  // its two subjects it shows. When several match, the last one is kept.
  for (const auto& c : conversations.value("conversations", json::array())) {
    if (c.dump().find("Message 1999") != std::string::npos) thread = c;
  }
  ASSERT_FALSE(thread.is_null()) << conversations.dump().substr(0, 800);
  // The identifier is taken from conversation_id where there is one and from identifier otherwise.
  const std::string id = thread.value("conversation_id", thread.value("identifier", ""));
  ASSERT_FALSE(id.empty()) << thread.dump();
  auto opened = Body(A().Call("GET", "/api/conversations/" + id + "?email_account_id=" +
                                         std::to_string(W().alice_account) + "&folder=" + W().alice_inbox));
  const auto emails = opened["conversation"].value("emails", json::array());
  // A set, so the order within the thread does not matter; a foreign message or a missing one
  // still fails the comparison.
  std::set<std::string> subjects;
  for (const auto& e : emails) subjects.insert(e.value("subject", ""));
  EXPECT_EQ(subjects, (std::set<std::string>{"Message 1999", "Re: Message 1999"})) << opened.dump().substr(0, 800);
}

TEST_F(Journey, AFlagSetInASecondImapSessionReachesTheBrowser) {
  auto item = FindBySubject(W().alice_account, W().alice_inbox, "Message 1998", 10s);
  ASSERT_FALSE(item.is_null());
  // Must start unflagged, or the value 1 awaited below would not prove a change.
  EXPECT_EQ(item["is_flagged"], 0);
  const std::size_t from = B().EventCount();
  // Here the Message-ID is given with its angle brackets, whereas snapshot lines show it without
  // them. The flag goes to the server alone, so the program can learn of it only from there.
  ASSERT_TRUE(ImapPeer(W().dovecot->imaps_port(), W().ca_file, "alice", "alicepw")
                  .AddFlag("INBOX", "<seed1998@example.org>", "\\Flagged"));
  // The copy's update, or that of its conversation in the conversation view.
  auto flagged = B().WaitForEvent(from, [&](const json& e) {
    const std::string d = e.dump();
    return IsEvent(e, {"EMAIL_UPDATE", "CONVERSATION_UPDATE", "EMAIL", "CONVERSATION"}) &&
           d.find("\"is_flagged\":1") != std::string::npos;
  });
  EXPECT_FALSE(flagged.is_null()) << "the flag never reached the browser";
  // Checks the stored list as well, since an event could reach the browser without the change
  // being saved.
  EXPECT_TRUE(WaitUntil([&] {
    return FindBySubject(W().alice_account, W().alice_inbox, "Message 1998", 1s).value("is_flagged", 0) == 1;
  }, 20s));
}

// ---- sending between the two accounts ----

struct Sent {
  std::string subject;
  std::string raw;  // as the SMTP peer received it
  json view;        // as the other account reads it
};

// Adds a full round trip from alice to bob. Its three tests each leave one copy in alice's Sent
// folder, a number that the later steps count on: 1 after the first, 5 once the two relayed mails
// have joined them.
class Sending : public Journey {
 protected:
  // Sends from alice to bob, checks the peer got it once, delivers it to bob's inbox and
  // opens it there.
  static Sent SendAndRead(const std::string& subject, std::vector<std::pair<std::string, std::string>> extra) {
    // Filled step by step and returned early when something fails: raw stays "" if the peer never
    // got the mail, and view stays null if bob's account never showed it. Callers therefore assert
    // on these before using them.
    Sent s;
    s.subject = subject;
    // The body is derived from the subject, so each test can look for "Words for" and its own
    // subject, and a mail from another step cannot satisfy it.
    std::vector<std::pair<std::string, std::string>> f = {{"email_account_id", std::to_string(W().alice_account)},
                                                          {"to", kBob},
                                                          {"subject", subject},
                                                          {"content", "<p>Words for " + subject + "</p>"}};
    f.insert(f.end(), extra.begin(), extra.end());
    const std::size_t from = B().EventCount();
    auto reply = A().Call("POST", "/api/emails/send", Form(f));
    EXPECT_EQ(reply.status, 201) << reply.body;
    // EXPECT does not end the function, so a refused send is left here instead of waiting for
    // events that cannot come.
    if (reply.status != 201) return s;
    EXPECT_FALSE(B().WaitForEvent(from, [](const json& e) { return IsEvent(e, {"EMAIL_SENT"}); }, 60s).is_null());
    EXPECT_TRUE(WaitUntil([&] { return PeerCount(SubjectLine(subject)) >= 1; }, 30s));
    // Gives a second copy time to arrive; counted at once, a repeated send could go unnoticed.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(PeerCount(SubjectLine(subject)), 1) << "sent more than once";
    auto raw = W().smtp->FindMessage(SubjectLine(subject));
    if (!raw) return s;
    s.raw = *raw;
    // The peer writes each envelope recipient as such a line at the top, so this checks to whom
    // the mail was really addressed, not what its To header says.
    EXPECT_NE(s.raw.find("X-Peer-Rcpt-To: " + std::string(kBob)), std::string::npos);
    EXPECT_TRUE(DeliverToDovecot("bob", s.raw));
    auto item = FindBySubject(W().bob_account, W().bob_inbox, subject);
    EXPECT_FALSE(item.is_null()) << "bob's account never saw " << subject;
    if (item.is_null()) return s;
    // The passphrase is passed for every kind of mail, so one helper serves plain, signed and
    // encrypted messages.
    s.view = OpenMessage(item["identifier"], kPassphrase);
    return s;
  }

  // Both markers are part of the result, as an armored block needs them: Between("aXbYc", "X",
  // "Y") is "XbY". If either is missing the result is "".
  static std::string Between(const std::string& text, const std::string& begin, const std::string& end) {
    const auto b = text.find(begin);
    if (b == std::string::npos) return "";
    const auto e = text.find(end, b);
    return e == std::string::npos ? "" : text.substr(b, e + end.size() - b);
  }
};

TEST_F(Sending, PlainMailReachesThePeerOnceAndTheOtherAccountReadsIt) {
  auto s = SendAndRead("journey plain", {});
  ASSERT_TRUE(s.view.is_object());
  EXPECT_NE(s.view.dump().find("Words for journey plain"), std::string::npos) << s.view.dump().substr(0, 800);
  EXPECT_EQ(s.view["is_signed"], 0);
  // The sent copy is filed in alice's Sent folder on the server.
  EXPECT_TRUE(WaitUntil([] {
    // Indexing the copy creates an empty Sent if the server has none yet, which counts as 0 and
    // keeps the wait going.
    auto snap = AliceMailbox();
    return snap && (*snap)["Sent"].size() == 1;
  }, 30s, 500ms));
}

TEST_F(Sending, SignedMailIsVerifiedByGnuPGAndByTheOtherAccount) {
  auto s = SendAndRead("journey signed", {{"is_signed", "1"}, {"passphrase", kPassphrase}});
  ASSERT_FALSE(s.raw.empty());
  // A detached signature beside the text, over the text part as it travels.
  EXPECT_NE(s.raw.find("application/pgp-signature; name=\"signature.asc\""), std::string::npos);
  // The first "quoted-printable" stands in the header of the text part. The blank line after it
  // ends that header, and adding 4 steps over its two line ends.
  const auto text_at = s.raw.find("quoted-printable");
  const auto text_begin = s.raw.find("\r\n\r\n", text_at) + 4;
  // Stops before the line end that precedes "--": in MIME that line end belongs to the boundary
  // and not to the text, and one extra byte would make the signature fail.
  const std::string text = s.raw.substr(text_begin, s.raw.find("\r\n--", text_begin) - text_begin);
  const auto sig_at = s.raw.find("\r\n\r\n", s.raw.find("name=\"signature.asc\"")) + 4;
  std::string b64;
  for (char c : s.raw.substr(sig_at, s.raw.find("\r\n--", sig_at) - sig_at)) {
    // The attachment is wrapped Base64, so the line ends are removed before decoding gives the
    // armored signature.
    if (c != '\r' && c != '\n') b64 += c;
  }
  const std::string signature = base::Base64Decode(b64).value_or("");
  ASSERT_NE(signature.find("BEGIN PGP SIGNATURE"), std::string::npos);
  // For a detached signature GnuPG takes two files, first the signature and then the signed data.
  auto verified = W().gpg->Run({"--verify", W().gpg->WriteFile("signed.asc", signature),
                                W().gpg->WriteFile("signed.txt", text)});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // GnuPG writes its verdict to standard error, so that is where the words are looked for.
  EXPECT_NE(verified.err.find("Good signature"), std::string::npos) << verified.err;
  ASSERT_TRUE(s.view.is_object());
  EXPECT_EQ(s.view["is_signed"], 1) << s.view.dump().substr(0, 800);
  EXPECT_EQ(s.view["is_verified"], 1);
  EXPECT_NE(s.view.dump().find("Words for journey signed"), std::string::npos);
}

TEST_F(Sending, PgpMimeMailOpensInGnuPGAndInTheOtherAccount) {
  auto s = SendAndRead("journey encrypted", {{"is_encrypted", "1"}, {"is_signed", "1"}, {"passphrase", kPassphrase}});
  ASSERT_FALSE(s.raw.empty());
  EXPECT_NE(s.raw.find("multipart/encrypted"), std::string::npos);
  // Only the content is hidden; the subject travels readable, which is how SendAndRead finds the
  // mail at the peer.
  EXPECT_EQ(s.raw.find("Words for journey encrypted"), std::string::npos) << "clear text on the wire";
  const std::string armored = Between(s.raw, "-----BEGIN PGP MESSAGE-----", "-----END PGP MESSAGE-----");
  ASSERT_FALSE(armored.empty());
  // Works with the user's own key because bob's address was added to it as a user id. The clear
  // text comes out on standard output and the signature's verdict on standard error.
  auto opened = W().gpg->Run({"--passphrase", kPassphrase, "--decrypt"}, armored);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_NE(opened.out.find("Words for journey encrypted"), std::string::npos);
  EXPECT_NE(opened.err.find("Good signature"), std::string::npos) << opened.err;
  ASSERT_TRUE(s.view.is_object());
  EXPECT_NE(s.view.dump().find("Words for journey encrypted"), std::string::npos) << s.view.dump().substr(0, 800);
}

// ---- mail through the service ----

class Relay : public Sending {
 protected:
  static constexpr const char* kNoKey = "nokey@elsewhere.test";  // nobody has a key for it

  // The service requests posted for the subject, oldest first.
  static std::vector<json> Posted(const std::string& subject) {
    std::vector<json> out;
    for (const auto& r : ServiceSaw("POST", "/encrypted_emails")) {
      // The record holds the request body as text, so it is parsed a second time; bodies that are
      // not JSON objects are passed over.
      const json body = json::parse(r.value("body", ""), nullptr, false);
      if (body.is_object() && body["message"].value("subject", "") == subject) out.push_back(body);
    }
    return out;
  }

  // Sends through the service from alice to bob (whose address is on the user's own key, so
  // the service knows his key) and to an address without a key; returns the posted request.
  static json SendRelayed(const std::string& subject, const std::string& words,
                          std::vector<std::pair<std::string, std::string>> extra) {
    // One recipient with a key and one without, so a single send has to take both ways: the
    // service for the one and the SMTP peer for the other.
    std::vector<std::pair<std::string, std::string>> f = {{"email_account_id", std::to_string(W().alice_account)},
                                                          {"to", kBob},
                                                          {"cc", kNoKey},
                                                          {"subject", subject},
                                                          {"content", "<p>" + words + "</p>"},
                                                          {"is_encrypted", "1"}};
    f.insert(f.end(), extra.begin(), extra.end());
    auto reply = A().Call("POST", "/api/emails/send", Form(f));
    EXPECT_EQ(reply.status, 201) << reply.body;
    if (reply.status != 201) return json();
    // The upload job runs on the next firing of its schedule.
    EXPECT_TRUE(WaitUntil([&] { return !Posted(subject).empty(); }, 30s, 250ms)) << subject << " never posted";
    // Null when nothing was posted, which the caller's is_object() check turns into the end of the
    // test. The oldest request is returned; that there is no second one is checked separately.
    return Posted(subject).empty() ? json() : Posted(subject).front();
  }

  // The copy for the recipients with keys, once it reached the SMTP peer; "" when it never did.
  static std::string DeliveredCopy(const std::string& subject) {
    if (!WaitUntil([&] { return PeerCount(SubjectLine(subject)) >= 1; }, 30s, 250ms)) return "";
    return W().smtp->FindMessage(SubjectLine(subject)).value_or("");
  }
};

TEST_F(Relay, PasswordlessMailGoesToTheServiceOnceAndToTheKeyHoldersEncrypted) {
  const std::string subject = "journey relayed";
  const json posted = SendRelayed(subject, "relayed words", {{"message_type", "passwordless"}});
  ASSERT_TRUE(posted.is_object());
  EXPECT_EQ(posted["message_type"], "passwordless");
  EXPECT_EQ(posted["from"], kAlice);
  // The two raw strings are joined into one JSON text. The address without a key stands in the
  // ordinary list, and bob, who has one, only under "verified"; comparing whole objects also
  // demands that the other lists are empty.
  EXPECT_EQ(posted["recipients"], json::parse(R"({"to":[],"cc":[{"email":"nokey@elsewhere.test","name":""}],"bcc":[],)"
                                               R"("verified":{"to":["bob@other.test"],"cc":[],"bcc":[]}})"));
  // In this kind of mail the service receives the words in readable form, unlike the
  // password-protected kind in the next test.
  EXPECT_NE(posted["message"].value("body", "").find("relayed words"), std::string::npos);

  // Bob's copy reaches the peer, only for him, encrypted to his key.
  const std::string raw = DeliveredCopy(subject);
  ASSERT_FALSE(raw.empty()) << "no copy reached the SMTP peer";
  // The envelope lines show that the peer got the mail for bob and not for the address without a
  // key, which only the service may serve.
  EXPECT_NE(raw.find("X-Peer-Rcpt-To: " + std::string(kBob)), std::string::npos);
  EXPECT_EQ(raw.find("X-Peer-Rcpt-To: " + std::string(kNoKey)), std::string::npos) << raw.substr(0, 600);
  EXPECT_EQ(raw.find("relayed words"), std::string::npos) << "clear text on the wire";
  auto opened = W().gpg->Run({"--passphrase", kPassphrase, "--decrypt"},
                             Between(raw, "-----BEGIN PGP MESSAGE-----", "-----END PGP MESSAGE-----"));
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_NE(opened.out.find("relayed words"), std::string::npos);
}

TEST_F(Relay, PasswordProtectedMailTravelsOnlyEncryptedWithItsPassword) {
  const std::string subject = "journey protected";
  const json posted = SendRelayed(subject, "protected words",
                                  {{"message_type", "symmetric"},
                                   {"message_passphrase", "shared words"},
                                   {"confirm_message_passphrase", "shared words"}});
  ASSERT_TRUE(posted.is_object());
  EXPECT_EQ(posted["message_type"], "symmetric");
  // The whole request is searched, not just its body, so the words may not turn up in an
  // attachment or another field either.
  EXPECT_EQ(posted.dump().find("protected words"), std::string::npos) << "clear text posted";
  EXPECT_EQ(posted.dump().find("shared words"), std::string::npos) << "the password posted";
  // The service holds a body that the message password opens, and the password itself only
  // in a file for the key holders (bob's key is the user's own, which GnuPG holds).
  const std::string body = posted["message"].value("body", "");
  EXPECT_NE(crypto::DecryptArmorToBinary(body, "shared words").value_or("").find("protected words"), std::string::npos);
  // The counterpart of the line above: a wrong password must fail, or the success there would say
  // nothing about the password.
  EXPECT_FALSE(crypto::DecryptArmorToBinary(body, "other words").ok());
  ASSERT_FALSE(posted["message"]["attachments"].empty());
  // The test attaches nothing itself; the file with the password is expected as the last
  // attachment.
  const json file = posted["message"]["attachments"].back();
  EXPECT_EQ(file["filename"], "message2.enc");
  auto password = W().gpg->Run({"--passphrase", kPassphrase, "--decrypt"}, file.value("content", ""));
  EXPECT_EQ(password.status, 0) << password.err;
  // Compared as a whole, so not even a line end may follow the password.
  EXPECT_EQ(password.out, "shared words");

  const std::string raw = DeliveredCopy(subject);
  ASSERT_FALSE(raw.empty()) << "no copy reached the SMTP peer";
  EXPECT_EQ(raw.find("X-Peer-Rcpt-To: " + std::string(kNoKey)), std::string::npos);
  EXPECT_EQ(raw.find("protected words"), std::string::npos) << "clear text on the wire";
  EXPECT_EQ(raw.find("shared words"), std::string::npos) << "the password on the wire";

  // Each is filed in alice's Sent folder, beside the three earlier sends; the firings of the
  // upload and delivery jobs until then posted and delivered neither again.
  EXPECT_TRUE(WaitUntil([] {
    // The three mails sent directly and these two make 5. The exact number is asked for, so a copy
    // filed twice does not pass.
    auto snap = AliceMailbox();
    return snap && (*snap)["Sent"].size() == 5;
  }, 30s, 500ms));
  for (const char* sent : {"journey relayed", "journey protected"}) {
    EXPECT_EQ(Posted(sent).size(), 1u) << sent;
    EXPECT_EQ(PeerCount(SubjectLine(sent)), 1) << sent;
  }
}

TEST_F(Relay, ARelayedMessageLandsOnceInTheInboxAndIsReported) {
  // Taken before the service holds the message, so that the comparison at the end covers the whole
  // intake.
  const auto before = AliceMailbox();
  ASSERT_TRUE(before.has_value());
  // Carol's message (a MIME entity encrypted to the user's key), held by the service for
  // alice's mailbox.
  auto encrypted = W().gpg->Run({"--armor", "--trust-model", "always", "--encrypt", "--recipient", W().fingerprint},
                                "Content-Type: text/plain; charset=utf-8\r\n\r\nWords relayed to alice.\r\n");
  ASSERT_EQ(encrypted.status, 0) << encrypted.err;
  auto held = ServiceControl("/_fake/relayed", {{"user_email", kServiceUser}, {"mailbox", kAlice},
                                                {"from", "carol@elsewhere.test"}, {"subject", "journey relayed in"},
                                                {"body", encrypted.out}});
  ASSERT_EQ(held.status, 201) << held.body;
  // The serial number ties the parts together: it is the QVX-Message-ID header of the copy in the
  // INBOX and the last part of the path on which the delivery is reported.
  const std::string serial = Body(held)["serial_num"];
  const ImapPeer peer(W().dovecot->imaps_port(), W().ca_file, "alice", "alicepw");
  // A failed IMAP query gives -1, which satisfies neither the wait for at least 1 nor the later
  // check for exactly 1.
  const auto copies = [&] { return peer.CountWithHeader("INBOX", "QVX-Message-ID", serial).value_or(-1); };

  // A visit of the inbox's first page asks for the relayed mail.
  const std::size_t lists_before = ServiceSaw("GET", "/encrypted_emails").size();
  // The reply is not needed; the request itself sets off the intake. The number of list requests
  // was taken just before, so a rise can be put down to this visit.
  Page(W().alice_account, W().alice_inbox, 1, 20);
  ASSERT_TRUE(WaitUntil([&] { return copies() >= 1; }, 30s, 500ms)) << "the relayed message never reached the INBOX";
  EXPECT_GT(ServiceSaw("GET", "/encrypted_emails").size(), lists_before);
  std::vector<json> reports;
  // The predicate keeps its last answer in reports, so the first report can be examined below
  // without asking again.
  ASSERT_TRUE(WaitUntil([&] { return !(reports = ServiceSaw("PUT", "/encrypted_emails/" + serial)).empty(); }, 20s))
      << "the delivery was never reported";
  EXPECT_NE(reports[0].value("query", "").find("alice"), std::string::npos) << reports[0].dump();

  // Another intake after the report adds nothing.
  const std::size_t lists = ServiceSaw("GET", "/encrypted_emails").size();
  Page(W().alice_account, W().alice_inbox, 1, 20);
  // First waits until the second intake has really asked the service, then a second longer for
  // anything it might store; checking straight away would prove nothing.
  EXPECT_TRUE(WaitUntil([&] { return ServiceSaw("GET", "/encrypted_emails").size() > lists; }, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(copies(), 1);
  EXPECT_EQ(ServiceSaw("PUT", "/encrypted_emails/" + serial).size(), 1u);
  const auto after = AliceMailbox();
  ASSERT_TRUE(after.has_value());
  std::vector<std::string> added;
  for (const auto& line : Diff(*before, *after)) {
    // Flag changes and other mailboxes are left aside. The blank after INBOX keeps out mailboxes
    // whose names merely begin with it.
    if (line.rfind("+INBOX ", 0) == 0 || line.rfind("-INBOX ", 0) == 0) added.push_back(line);
  }
  ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
  // The line ends in the Message-ID and the flags, so the copy's id must carry the sender's
  // domain.
  EXPECT_NE(added[0].find("@elsewhere.test"), std::string::npos) << added[0];

  // The account lists it and opens it with the user's key.
  auto item = FindBySubject(W().alice_account, W().alice_inbox, "journey relayed in", 20s);
  ASSERT_FALSE(item.is_null());
  const json view = OpenMessage(item["identifier"], kPassphrase);
  EXPECT_NE(view.dump().find("Words relayed to alice."), std::string::npos) << view.dump().substr(0, 1500);
}

// ---- mailbox actions ----

class Actions : public Journey {
 protected:
  // Runs an action and checks that the second IMAP session sees exactly the expected change.
  static void ExpectChange(const std::function<test::HttpReply()>& action, const std::vector<std::string>& expected) {
    // The snapshot comes before the action, so the difference is the action's own effect. Diff
    // covers every mailbox, which means that a change anywhere else makes the lists unequal and
    // fails the check.
    auto before = AliceMailbox();
    ASSERT_TRUE(before.has_value());
    auto reply = action();
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> diff;
    WaitUntil([&] {
      auto after = AliceMailbox();
      if (!after) return false;
      // Kept outside the lambda so that, when the wait runs out, the comparison below prints the
      // last state seen on the server.
      diff = Diff(*before, *after);
      return diff == expected;
    }, 30s, 500ms);
    EXPECT_EQ(diff, expected);
  }
  static std::string Id(const std::string& subject) {
    return FindBySubject(W().alice_account, W().alice_inbox, subject, 10s).value("identifier", "");
  }
  // Ready to be used both as the start of a form body and behind the "?" of a target.
  static std::string Account() { return "email_account_id=" + std::to_string(W().alice_account); }
};

TEST_F(Actions, MarkMoveArchiveDeleteAndEmptyTrashReachTheServerAndNothingElse) {
  // The sent copies of the earlier steps (three sent, two relayed) are filed first: they are
  // not the actions' changes.
  ASSERT_TRUE(WaitUntil([] {
    auto snap = AliceMailbox();
    return snap && (*snap)["Sent"].size() >= 5;
  }, 30s, 500ms));
  // Moves take the message out of its folder (MOVE); the empty trash expunges the trash.
  const std::string unread = Id("Message 1997"), flag = Id("Message 1996"), move = Id("Message 1995"),
                    archive = Id("Message 1994"), remove = Id("Message 1993");
  for (const auto& id : {unread, flag, move, archive, remove}) ASSERT_FALSE(id.empty());
  // The folder type may be called spam or junk, so both are tried; on the server the mailbox is
  // Junk in either case.
  const std::string junk = FolderOf(W().alice_account, "spam").empty() ? FolderOf(W().alice_account, "junk")
                                                                        : FolderOf(W().alice_account, "spam");
  ASSERT_FALSE(junk.empty());

  // With no flags left nothing follows the arrow, so the expected line ends in a blank.
  ExpectChange([&] { return A().Call("PUT", "/api/emails/unread", Account() + "&id=" + unread); },
               {"~INBOX seed1997@example.org \\Seen -> "});
  // Flags are sorted within a line, which puts \Flagged before \Seen although it was set later.
  ExpectChange([&] { return A().Call("PUT", "/api/emails/flag", Account() + "&id=" + flag); },
               {"~INBOX seed1996@example.org \\Seen -> \\Flagged \\Seen"});
  // A move shows as two lines, the new place first because "+" sorts before "-".
  ExpectChange(
      [&] {
        return A().Call("PUT", "/api/emails/move",
                        Account() + "&id=" + move + "&source=" + W().alice_inbox + "&dest=" + junk);
      },
      {"+Junk seed1995@example.org \\Seen", "-INBOX seed1995@example.org"});
  // The name of the archive mailbox is not fixed here, so ExpectChange with its exact lines does
  // not fit; the number of lines and the Message-ID are checked instead.
  auto before_archive = AliceMailbox();
  auto archived = A().Call("PUT", "/api/emails/archive", Account() + "&id=" + archive);
  ASSERT_EQ(archived.status, 200) << archived.body;
  std::vector<std::string> diff;
  WaitUntil([&] {
    auto after = AliceMailbox();
    if (!after) return false;
    diff = Diff(*before_archive, *after);
    return diff.size() == 2;
  }, 30s, 500ms);
  // Fatal on purpose: the lines below index diff[0] and diff[1].
  ASSERT_EQ(diff.size(), 2u) << ::testing::PrintToString(diff);
  EXPECT_EQ(diff[0].substr(0, 1), "+");
  EXPECT_NE(diff[0].find("seed1994@example.org"), std::string::npos);
  EXPECT_EQ(diff[1], "-INBOX seed1994@example.org");

  // Deleting moves the message to Trash and keeps it there, which gives the next action something
  // to expunge.
  ExpectChange([&] { return A().Call("DELETE", "/api/emails/" + remove + "?" + Account()); },
               {"+Trash seed1993@example.org \\Seen", "-INBOX seed1993@example.org"});
  const std::string trash = FolderOf(W().alice_account, "trash");
  ASSERT_FALSE(trash.empty());
  // The message deleted just before is the only one in the trash, so one line is the whole change.
  ExpectChange([&] { return A().Call("PUT", "/api/folders/" + trash + "/empty_trash", Account()); },
               {"-Trash seed1993@example.org"});
}

// ---- contacts ----

class Closing : public Journey {};

TEST_F(Closing, InvitesAContactWhoAcceptsAndWhoseKeyIsKnown) {
  const std::string kFriend = "friend@journey.test";
  // The friend is a service user of their own, with a key pair of their own GnuPG, published
  // through the service's key upload.
  auto joined = ServiceControl("/_fake/users", {{"email", kFriend}, {"password", "friend-password"},
                                                {"first_name", "Fritz"}, {"last_name", "Friend"}});
  ASSERT_EQ(joined.status, 201) << joined.body;
  // The friend's requests go straight to the service with this token; the program under test takes
  // no part in them.
  const std::string token = Body(joined)["access_token"];
  // A second GnuPG home, so the friend's private key does not end up beside the user's.
  crypto::testing::GpgHome own;
  auto made = own.Run({"--passphrase", "", "--quick-gen-key", "Fritz Friend <" + kFriend + ">", "future-default",
                       "default", "never"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string fingerprint;  // the primary key's: the first "fpr" record, its tenth field
  for (const auto& line : base::Split(own.Run({"--with-colons", "--list-keys", kFriend}).out, "\n")) {
    const auto fields = base::Split(line, ":");
    if (fingerprint.empty() && fields.size() > 9 && fields[0] == "fpr") fingerprint = fields[9];
  }
  // Also catches a listing without any "fpr" record, which would leave the string empty and make
  // substr(24) below throw.
  ASSERT_EQ(fingerprint.size(), 40u);
  // A key id is the last 16 digits of the fingerprint: 40 digits less the first 24.
  auto uploaded = AsServiceUser(token, "POST", "/keys",
                                {{"key_type", "public"}, {"key_id", fingerprint.substr(24)},
                                 {"content", own.Run({"--armor", "--export", kFriend}).out}});
  ASSERT_EQ(uploaded.status, 201) << uploaded.body;

  // The fields use bracketed names for the first entry of a list; Form passes names on without
  // escaping them.
  auto invited = A().Call("POST", "/api/invitations",
                          Form({{"invites[0][email]", kFriend}, {"invites[0][first_name]", "Fritz"}}));
  ASSERT_EQ(invited.status, 202) << invited.body;
  EXPECT_EQ(Body(invited)["submitted"], 1);
  ASSERT_EQ(ServiceSaw("POST", "/invites").size(), 1u);

  // The friend's own client sees the request and accepts it.
  std::int64_t inviter = 0;
  // An error reply would be iterated too, value by value, so entries that are not objects are
  // skipped. 0 stands for an invitation that was not found.
  for (const auto& c : Body(AsServiceUser(token, "GET", "/contacts/requested"))) {
    if (c.is_object() && c.value("email", "") == kServiceUser) inviter = c.value("id", std::int64_t{0});
  }
  ASSERT_NE(inviter, 0) << "the friend was not asked";
  EXPECT_EQ(AsServiceUser(token, "PUT", "/invites/" + std::to_string(inviter) + "/accept").status, 204);

  // The next contact refresh brings the friend into the user's list.
  EXPECT_EQ(A().Call("GET", "/api/contacts/sync").status, 204);
  json found;
  // The sync request's 204 brings no contacts with it, so the list is asked for until the friend
  // appears.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& c : Body(A().Call("GET", "/api/contacts/friends")).value("contacts", json::array())) {
      if (c.value("primary_email_address", "") == kFriend) found = c;
    }
    return !found.is_null();
  }, 30s, 250ms)) << "the friend never appeared among the contacts";
  EXPECT_EQ(found["first_name"], "Fritz");
  EXPECT_EQ(found["friendship_status"], "friend");

  // The friend's key: the check before a send finds it, and the contact carries its fingerprint.
  auto has = A().Call("GET", "/api/contacts/has_public_key?email=" + FormEscape(kFriend));
  ASSERT_EQ(has.status, 200) << has.body;
  EXPECT_EQ(Body(has)["has_public_key"], 1);
  // An address the service knows no key for: 404.
  EXPECT_EQ(A().Call("GET", "/api/contacts/has_public_key?email=nokey%40elsewhere.test").status, 404);
  auto mutual = A().Call("GET", "/api/contacts/" + std::to_string(found["id"].get<std::int64_t>()) + "/mutual_contacts");
  ASSERT_EQ(mutual.status, 200) << mutual.body;
  // GnuPG prints fingerprints in capitals; the program's answer is converted so that the letter
  // case does not decide the comparison.
  EXPECT_EQ(base::ToUpper(Body(mutual).value("fingerprint", "")), fingerprint) << mutual.body;
}

// ---- settings, log, sign-out ----

TEST_F(Closing, ChangesSettingsDownloadsTheLogSignsOutAndInAgain) {
  auto before = Body(A().Call("GET", "/api/account/settings"));
  ASSERT_TRUE(before.is_object()) << before.dump();
  // The value is sent as form text but must come back as the JSON number 7, without quotes, as the
  // search below requires.
  auto saved = A().Call("PUT", "/api/account/settings", Form({{"name", "check_for_new_email_interval"}, {"value", "7"}}));
  EXPECT_EQ(saved.status, 204) << saved.body;
  auto after = Body(A().Call("GET", "/api/account/settings"));
  EXPECT_EQ(after.dump().find("\"check_for_new_email_interval\":7") != std::string::npos, true) << after.dump();

  auto log = A().Call("GET", "/api/log/download");
  ASSERT_EQ(log.status, 200);
  // Zip archives start with the letters PK.
  EXPECT_EQ(log.body.substr(0, 2), "PK") << "not a zip archive";
  EXPECT_EQ(log.body.find(kServicePassword), std::string::npos);
  EXPECT_EQ(log.body.find("alicepw"), std::string::npos);

  auto out = A().Call("DELETE", "/api/account/logout");
  EXPECT_EQ(out.status, 204) << out.body;
  // A() still holds the token that was just signed out, so this shows that the server itself no
  // longer accepts it.
  auto refused = A().Call("GET", "/api/account");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Body(refused)["error"], "invalid_access_token");

  // The second factor switched on in the first step is still active, so the code is needed. The
  // new token and socket serve the crash steps that follow.
  auto again = SignIn(kOtp);
  ASSERT_EQ(again.status, 200) << again.body;
  A().SetToken(Body(again)["access_token"]);
  EXPECT_EQ(Body(A().Call("GET", "/api/account"))["account"]["first_name"], "Demo");
  BrowserHoldsTheSocket();
}

// ---- crash and restart ----

class Crash : public Journey {
 protected:
  static void KillAndRestart() {
    // SIGKILL leaves the program no chance to write anything more. Stop returns a status only
    // after reaping it, so the old process is gone before the new one opens the same database.
    ASSERT_TRUE(W().program.Stop(SIGKILL, 5s).has_value());
    ASSERT_TRUE(W().StartProgram()) << Tail(W().ProgramLog());
  }
  static void ExpectSoundStore() {
    auto check = Query(W().Database(), "PRAGMA integrity_check");
    ASSERT_FALSE(check.empty());
    // SQLite answers with the single row "ok" when it finds no damage, and with a description of
    // the problems otherwise.
    EXPECT_EQ(check[0][0], "ok");
    // Messages without a Message-ID are left out, since several of them would fall into one group
    // without being copies. Rows marked as deleted do count here, unlike in the earlier check.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT 1 FROM email WHERE message_id != '' GROUP BY folder_id, message_id "
                    "HAVING COUNT(*) > 1)"),
              0)
        << "a message is stored twice";
  }
};

TEST_F(Crash, KilledInTheMiddleOfAFirstSyncItStoresNothingTwiceAndLosesNothing) {
  // Seeded before the account is added, so the first synchronisation finds 600 messages, numbered
  // 0 to 599.
  ASSERT_TRUE(W().dovecot->Seed("carol", "INBOX", 600));
  auto carol = A().Call("POST", "/api/email_addresses", Form({{"email", "carol@crash.test"}, {"password", "carolpw"}}));
  // Like bob's, this address is saved without a login at first, and its synchronisation can begin
  // only with the manual settings below.
  ASSERT_EQ(carol.status, 203) << carol.body;
  const std::int64_t account = Body(carol)["email_address"]["id"];
  const std::string imaps = std::to_string(W().dovecot->imaps_port());
  const std::string smtp = std::to_string(W().smtp->starttls_port());
  auto manual = A().Call("PUT", "/api/email_addresses/" + std::to_string(account),
                         Form({{"incoming_username", "carol"}, {"incoming_password", "carolpw"},
                               {"incoming_server_type", "imap"}, {"incoming_server_host", "localhost"},
                               {"incoming_security_type", "ssl"}, {"incoming_server_port", imaps},
                               {"outgoing_username", "carol"}, {"outgoing_password", "carolpw"},
                               {"outgoing_server_type", "smtp"}, {"outgoing_server_host", "localhost"},
                               {"outgoing_security_type", "starttls"}, {"outgoing_server_port", smtp}}));
  ASSERT_EQ(manual.status, 201) << manual.body;
  const std::string stored = "SELECT COUNT(*) FROM email WHERE email_account_id = " + std::to_string(account);
  // Polls every 20 ms instead of the usual 100, so that the kill comes soon after the first stored
  // row, while most of the 600 messages are still missing.
  ASSERT_TRUE(WaitUntil([&] { return Count(stored) > 0; }, 60s, 20ms)) << "the first sync never began";
  KillAndRestart();
  ExpectSoundStore();

  // After the restart the first page is complete: the newest messages, each once.
  const std::string inbox = FolderOf(account, "inbox");
  ASSERT_FALSE(inbox.empty());
  json page;
  ASSERT_TRUE(WaitUntil([&] {
    page = Page(account, inbox, 1, 50);
    return page.value("emails", json::array()).size() == 50u;
  }, 90s, 500ms)) << page.dump().substr(0, 500);
  // Runs from "Message 599" to "Message 550". Each place has one fixed subject, so a lost or
  // doubled message shifts the rest and fails.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(page["emails"][i]["subject"], "Message " + std::to_string(599 - i));
  // Checked again because the synchronisation resumed after the restart could store second copies
  // of what the first run had saved.
  ExpectSoundStore();
}

TEST_F(Crash, KilledInTheMiddleOfADeliveryItSendsOnceAfterTheRestart) {
  auto reply = A().Call("POST", "/api/emails/send",
                        Form({{"email_account_id", std::to_string(W().alice_account)}, {"to", kBob},
                              {"subject", "journey interrupted"}, {"content", "<p>sent across a crash</p>"}}));
  // The program is killed right after this answer. A 201 therefore has to mean that the message is
  // already stored, or it could not be sent after the restart.
  ASSERT_EQ(reply.status, 201) << reply.body;
  KillAndRestart();
  // The SMTP peer is not restarted, so a copy that went out before the kill counts as well;
  // together with the check below this makes one delivery over both runs.
  EXPECT_TRUE(WaitUntil([] { return PeerCount(SubjectLine("journey interrupted")) >= 1; }, 90s, 500ms))
      << "the message was lost";
  std::this_thread::sleep_for(8s);  // one more round of the delivery task
  EXPECT_EQ(PeerCount(SubjectLine("journey interrupted")), 1) << "sent twice";
  ExpectSoundStore();
  // Signed in across the restart, without a new password.
  EXPECT_EQ(A().Call("GET", "/api/account").status, 200);
}

// Has to stay the last step, because it leaves the program stopped and nothing after it could
// reach the local API.
TEST_F(Crash, SigtermEndsTheProgramWithinFiveSeconds) {
  const auto started = std::chrono::steady_clock::now();
  auto status = W().program.Stop(SIGTERM, 5s);
  ASSERT_TRUE(status.has_value()) << "still running after 5 s";
  // The status is a raw wait status. A program that simply died of the signal would fail here; it
  // has to handle SIGTERM and exit with 0 by itself.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Read after the process has ended, so this is the database exactly as the shutdown left it.
  auto check = Query(W().Database(), "PRAGMA integrity_check");
  ASSERT_FALSE(check.empty());
  EXPECT_EQ(check[0][0], "ok");
}

}  // namespace
}  // namespace qvx::journey
