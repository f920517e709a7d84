// The mail account API through the running server, against the fake service, a private
// Dovecot, the SMTP peer and a fake OAuth provider: adding addresses by password (catalogue,
// service, guess) and by OAuth, manual settings, the list, disabling and removal. The job
// runner and the queue consumers do not run: the work setup queues is read from its queues.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/web/web_fixture.hpp"
#include "app/wiring.hpp"
#include "base/config.hpp"
#include "fake_oauth.hpp"
#include "fake_service.hpp"
#include "jobs/background.hpp"
#include "jobs/request_queues.hpp"
#include "keys/api_support.hpp"
#include "keys/key_store.hpp"
#include "net/imap_client.hpp"
#include "oauth_settings.hpp"
#include "service/transport.hpp"
#include "session/services.hpp"
#include "session/user_sync.hpp"
#include "setup/account_setup.hpp"
#include "setup/autoconfig.hpp"
#include "setup/catalogue.hpp"
#include "setup/oauth.hpp"
#include "setup/session_work.hpp"
#include "store/account_settings.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_provider.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/oauth_access_token.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "store/signature_attachment.hpp"
#include "store/task.hpp"
#include "support/bearer_api.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "support/fake_users.hpp"
#include "support/smtp_peer/smtp_peer.hpp"
#include "sync/jobs.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::setup {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The peers live in static members so that the fixture's accessors reach them without holding the
// environment object, which googletest owns. It is registered after WebEnvironment, so its SetUp
// runs once the web side is up and its TearDown runs before the web side goes down.
class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    fake_ = std::make_unique<test::FakeService>();
    ASSERT_TRUE(fake_->Start().ok());
    service::SetClientSettings(fake_->BaseUrl(), fake_->options().client_id, fake_->options().client_secret);
    service::SetCallTimeoutForTesting(std::chrono::seconds(20));
    std::string error;
    dovecot_ = testing::DovecotServer::Start(&error);
    ASSERT_NE(dovecot_, nullptr) << error;
    testing::SmtpPeerConfig smtp_config;
    // Entries are "name:password". Password setup logs in with the whole address as user name,
    // while the manual settings tests log in as plain alice or bob, so the peer needs these
    // full-address logins as extras. An address a test expects to authenticate through this peer
    // needs an entry here.
    for (const char* u : {"alice@cat.test:alicepw", "bob@cat.test:bobpw", "alice@svc.test:alicepw",
                          "alice@guess.test:alicepw"}) {
      smtp_config.extra_users.push_back(u);
    }
    smtp_ = testing::SmtpPeer::Start(&error, smtp_config);
    ASSERT_NE(smtp_, nullptr) << error;
    // One CA file for both peers.
    ca_ = dovecot_->root() + "/both-ca.pem";
    // Both peers must have started, since each names its own CA file. The three streams are
    // temporaries that close at the end of this statement, so the combined file is flushed before
    // its path goes into the environment variable below.
    std::ofstream(ca_) << std::ifstream(dovecot_->ca_file()).rdbuf() << std::ifstream(smtp_->ca_file()).rdbuf();
    ::setenv("QVX_EXTRA_CA_FILE", ca_.c_str(), 1);
    ASSERT_TRUE(oauth_.Start().ok());

    // Works on a copy and installs the whole of it through SetConfigForTesting, so settings not
    // touched here keep their values. The error message set below is the text the failing password
    // setups are later expected to return as error_description.
    base::Configuration config = base::Config();
    for (auto* p : {&config.Oauth.Google, &config.Oauth.Microsoft, &config.Oauth.Aol}) {
      p->ClientId = "client";
      p->ClientSecret = "secret";
    }
    config.EmailAccountManualSetupAutoConfigErrorMessage = "auto-configuration failed";
    base::SetConfigForTesting(config);
    // Both Google settings lead to the same fake endpoint. AOL gets a profile URL as well, because
    // the AOL requests in these tests send no address: it has to come from the provider. The
    // Google requests send one as a form field, and the ID token is checked against it.
    oauth_settings_.Set("QVX_GOOGLE_CODE_TOKEN_URL", oauth_.Base("google") + "/token");
    oauth_settings_.Set("QVX_GOOGLE_TOKEN_URL", oauth_.Base("google") + "/token");
    oauth_settings_.Set("QVX_MICROSOFT_TOKEN_URL", oauth_.Base("microsoft") + "/token");
    oauth_settings_.Set("QVX_AOL_TOKEN_URL", oauth_.Base("aol") + "/token");
    oauth_settings_.Set("QVX_AOL_PROFILE_URL", oauth_.Base("aol") + "/userinfo");

    // SetUp of the fixture makes a key pair for the user of each test, so the time one key takes
    // is paid again with every test.
    keys::SetKeyBitsForTesting(2048);
    app::WireSetup();
    // Synchronisation renews OAuth tokens as start-up wires it; a watch that ended restarts soon.
    sync_services_ = app::SyncServicesOfRooms();
    sync_services_.idle_restart_pause = 100ms;
  }
  // The order follows who uses whom. Watches end first, then their threads, the folder syncs and
  // the message tasks are waited for, then the pooled connections are dropped, and after that the
  // servers stop. Stopping Dovecot or the service earlier would leave background threads talking
  // to a peer that is gone.
  void TearDown() override {
    sync::DeleteAllEmailAccountImapIdleConnection();
    sync::WaitForImapIdleThreads();
    sync::WaitForBackgroundFolderSyncs();
    sync::WaitForMessageTasks();
    sync::DeleteAllImapConnectionPools();
    oauth_.Stop();
    oauth_settings_.Clear();
    smtp_.reset();
    dovecot_.reset();
    fake_->Stop();
    ::unsetenv("QVX_EXTRA_CA_FILE");
  }

  // Shared by the whole test run: what one test registers with the service or puts into a mailbox
  // is still there for the next. The pointers are reset in TearDown, so the peers end there and
  // not during static destruction.
  static inline std::unique_ptr<test::FakeService> fake_;
  static inline std::unique_ptr<testing::DovecotServer> dovecot_;
  static inline std::unique_ptr<testing::SmtpPeer> smtp_;
  static inline test::FakeOauthProvider oauth_;
  // FirstFetch and the direct GetImapConnection call pass these services, so the shortened restart
  // pause holds for watches that FirstFetch starts.
  static inline sync::SyncServices sync_services_;
  // Needed by the environment object alone, which sets the endpoints in SetUp and clears them in
  // TearDown, so it can be an ordinary member, unlike the peers above.
  test::OauthSettings oauth_settings_;
  std::string ca_;
};

::testing::Environment* const kWeb = ::testing::AddGlobalTestEnvironment(new app::testing::WebEnvironment);
::testing::Environment* const kPeers = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// The tests share one server, database, set of queues and mail peers. They are kept apart by a
// newly signed-in user per test and by emptying the queues, not by a fresh store. Tests that
// register an address under cat.test therefore remove the account at the end, because another test
// may register the same address for its own user.
class AccountsTest : public ::testing::Test {
 protected:
  // The password pair is made up front, so an ordinary test finds it ready when an account's
  // password is sealed. The queues are emptied last, so that anything the sign-in or the key
  // generation queued is not counted as work of the setup under test.
  void SetUp() override {
    const auto owner = test::SignInServiceUser(Fake(), test::kAda);
    email_ = owner.record.PrimaryEmailAddress;
    user_ = owner.id;
    token_ = owner.client_token;
    ASSERT_TRUE(keys::GeneratePgpKeyForPassword(user_).ok());
    ForgetQueuedWork();
  }

  static test::FakeService& Fake() { return *PeersEnvironment::fake_; }
  static testing::DovecotServer& Dovecot() { return *PeersEnvironment::dovecot_; }
  static testing::SmtpPeer& Smtp() { return *PeersEnvironment::smtp_; }
  static test::FakeOauthProvider& Oauth() { return PeersEnvironment::oauth_; }
  // The job runner and the consumers do not run here: what setup queues stays queued.
  static void ForgetQueuedWork() {
    // FirstFetches reads the task table without filtering by user, so tasks left by an earlier
    // test would show up in the counts of the next one.
    ASSERT_TRUE(store::DeleteTasksExceptUnfinished({}).ok());
    while (jobs::Queues().PublishEncryptedEmailRequest.TryPop()) {
    }
  }
  // The first fetches queued (user, account), oldest first.
  static std::vector<std::pair<std::int64_t, std::int64_t>> FirstFetches() {
    // This reads without deleting: a second call returns the same tasks again. A test that wants
    // to count the tasks of a later request has to call ForgetQueuedWork in between, as the manual
    // settings test does before its STARTTLS save.
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    const auto tasks = store::GetTasksByTopic("AfterEmailAuthenticationTask").value();
    for (const auto& task : tasks) {
      sync::AfterEmailAuthenticationTask job;
      EXPECT_TRUE(job.Decode(task.Input).ok()) << task.Input;
      EXPECT_TRUE(job.OnlyFetchInbox && job.PrefetchNextEmails && job.StartImaplIdle) << task.Input;
      out.emplace_back(job.UserId, job.EmailAccountId);
    }
    return out;
  }
  // What the relayed-mail requests queued since the last look were triggered by.
  static std::vector<std::string> RelayedRequests(std::int64_t user) {
    // Unlike FirstFetches this takes the requests off the queue, so a second call returns just
    // what came since. The queue is shared by all users, which is why the owner of each request is
    // checked as well.
    std::vector<std::string> out;
    while (auto request = jobs::Queues().PublishEncryptedEmailRequest.TryPop()) {
      EXPECT_EQ(request->UserId, user);
      out.push_back(request->TriggeredBy);
    }
    return out;
  }
  static int Port() { return app::testing::WebEnvironment::Port(); }

  // The form must arrive already URL-encoded, as in "email=alice%40cat.test". The call
  // authenticates with the bearer token and carries no web session, which matters for tests where
  // a passphrase could otherwise come from the session. The token is read at call time, so a test
  // may switch users midway.
  test::HttpReply Call(const std::string& method, const std::string& target, const std::string& form = "") {
    return test::BearerCall(Port(), token_, method, target, form);
  }
  // The tests open this before the request whose events they want to read, and then read the
  // events in the order they were sent.
  std::unique_ptr<test::WsClient> Events() {
    return test::OpenEventSocket(Port(), token_);
  }
  // The next event of the setup's own: join and leave markers of other sockets and the key
  // generation's late steps may come in between.
  static std::optional<std::string> NextSetupEvent(test::WsClient& ws) {
    // An empty result, when nothing more can be read, is returned and not skipped, so the loop
    // ends and the caller's comparison fails instead of spinning. The lines keep their trailing
    // newline, so expected texts must end with one too.
    for (;;) {
      auto line = ws.Read();
      if (line && (*line == "\"\"\n" || line->find("\"PGPKEY_GENERATING\"") != std::string::npos)) continue;
      return line;
    }
  }
  // The last argument turns exceptions off: a body that is not JSON gives a discarded value here
  // instead of throwing from the parser.
  static json Body(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }
  static std::string SetupEvent(bool success, const std::string& step) {
    // Compared byte for byte with the socket line, which works because this json type sorts object
    // keys when dumping. For true and "completed" the result is
    // {"data":{"step":"completed","success":true,"type":"email_setup"},"type":"EMAIL_SETUP_MANUAL"}
    // plus a newline.
    return json{{"data", {{"step", step}, {"success", success}, {"type", "email_setup"}}}, {"type", "EMAIL_SETUP_MANUAL"}}
               .dump() +
           "\n";
  }
  // Searches within the current user's accounts, so a row with the same address under another user
  // does not count. A failed query gives the same empty result as no match. The returned record is
  // a copy, and tests go on using its id and directory after the row is deleted.
  std::optional<store::EmailAccount> Account(const std::string& address) {
    store::ListQuery q;
    q.query.emplace_back("EmailAccountEmail", store::Value(address));
    q.query.emplace_back("EmailAccountQvxUserId", store::Value(user_));
    auto rows = store::GetAllEmailAccount(q);
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front();
  }
  store::EmailSettings Settings(std::int64_t account) { return store::GetEmailSettingsByEmailAccountId(account).value(); }

  template <class F>
  static bool WaitFor(F done, std::chrono::seconds limit = 60s) {
    // Polls every 20 ms against the steady clock, so a change of the system time does not shorten
    // or stretch the wait. The condition is tried once more after the limit, since it may have
    // come true during the last sleep. It runs many times, so it must not change anything.
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }
  static bool Watched(std::int64_t account) {
    // The underscore is part of the prefix, so that account 1 matches "1_..." but not "12_...".
    // The rfind call with position 0 is a plain starts-with test.
    const std::string lead = std::to_string(account) + "_";
    for (const auto& key : sync::ImapIdleKeys()) {
      if (key.rfind(lead, 0) == 0) return true;
    }
    return false;
  }
  // Rows of the account's folders, copies, content records and conversations.
  static std::int64_t MailRows(std::int64_t account) {
    // Adds up five counts, so 0 means that each of these tables is free of the account. The
    // account row, its settings and its signature images are not included and have to be checked
    // separately.
    std::int64_t n = 0;
    for (const char* sql : {"SELECT COUNT(*) AS total FROM folder WHERE folder_email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM email WHERE email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM qvx_email_data WHERE email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM qvx_email_conversations WHERE email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM qvx_email_conversation_folders WHERE email_account_id = ?"}) {
      n += store::QueryCount(sql, {store::Value(account)}).value();
    }
    return n;
  }
  // Built from the record in hand, not from the database, so it still gives the path once the
  // account row is gone. The checks that the directory was deleted depend on that.
  static std::filesystem::path MailDir(const store::EmailAccount& account) {
    return std::filesystem::path(base::GetRuntimeKey("qvx_mail_dir")) / account.GetEmailDir();
  }
  // What the after-authentication task runs: the folders, the inbox's first page with its
  // whole messages, then the inbox's IDLE watch. Returns once the watch runs and the
  // fetches have ended.
  void FirstFetch(const store::EmailAccount& account) {
    // Called directly because no job runner takes the queued task here. All three options are on,
    // matching the flags FirstFetches expects in a queued task.
    sync::FetchAllEmailFoldersForEmailAccount(
        PeersEnvironment::sync_services_, user_, account.Id, {.fetch_emails = true, .prefetch_next_emails = true, .start_imap_idle = true});
    EXPECT_TRUE(WaitFor([&] { return Watched(account.Id); }));
    // Both kinds of background work must have ended before the caller goes on. A fetch still
    // running could write rows or message files after an account was removed, and the checks for
    // leftovers would then depend on timing.
    sync::WaitForBackgroundFolderSyncs();
    sync::WaitForMessageTasks();
    EXPECT_TRUE(sync::HasImapConnectionPool(account.Id));
    // Holds for an empty mailbox as well, because the folder rows are part of the sum.
    EXPECT_GT(MailRows(account.Id), 0);
  }

  // A catalogue provider for cat.test: Dovecot over implicit TLS (offered as accept-all) and
  // the SMTP peer's STARTTLS port.
  void CatalogueKnowsCatTest() { CatalogueKnows("cat.test", "Cat Mail", 9100); }
  // The same servers for `domain` under the provider `name`; catalogue ids from `id`.
  void CatalogueKnows(const std::string& domain, const std::string& name, std::int64_t id) {
    // Catalogue entries outlive the test that added them, so a second call for the same domain
    // does nothing and the caller need not know whether it is the first.
    if (store::GetEmailProviderDomainByName(domain).ok()) return;
    // One call uses four catalogue ids in a row: the provider takes id, the domain id + 1, the
    // IMAP server id + 2 and the SMTP server id + 3. With 9100 that is 9100 to 9103, so another
    // provider must start at least four further on, as 9200 does.
    store::EmailProviderProvider p{0, name, id, "", ""};
    ASSERT_TRUE(store::AddEmailProviderProvider(p).ok());
    store::EmailProviderDomain d{0, domain, id + 1, id, "", ""};
    ASSERT_TRUE(store::AddEmailProviderDomain(d).ok());
    // The accept-all label is put in on purpose: the catalogue test expects the account's settings
    // to hold plain "SSL/TLS" after setup from this entry.
    store::EmailProviderServer imap{0, id + 2, id, "imap", "localhost", Dovecot().imaps_port(),
                                    "SSL/TLS (Accept all certificates)", "", "", "", ""};
    store::EmailProviderServer smtp{0, id + 3, id, "smtp", "localhost", Smtp().starttls_port(), "STARTTLS", "", "", "", ""};
    // Pointers, so that the add call and the link below work on the two records declared above. A
    // braced list of the records themselves would hold constant copies.
    for (auto* s : {&imap, &smtp}) {
      ASSERT_TRUE(store::AddEmailProviderServer(*s).ok());
      store::EmailProviderServerDomain link{0, d.Id, s->Id};
      store::AddEmailProviderServerDomain(link);
    }
  }

  std::string email_;
  // This and the token belong to the same user and must be replaced together: requests act for the
  // owner of the token, while the lookups and the key and queue checks go by this id.
  std::int64_t user_ = 0;
  std::string token_;
};

// Follows one account from adding to removal. The later parts lean on the earlier ones: the login
// must have worked for the first fetch to find mail, and the fetch must have left rows, files, a
// pool and a watch, or the checks after removal would pass with nothing to remove.
TEST_F(AccountsTest, PasswordSetupFromTheCatalogueThenListAndRemove) {
  CatalogueKnowsCatTest();
  auto ws = Events();
  auto added = Call("POST", "/api/email_addresses", "email=alice%40cat.test&password=alicepw&personal=Alice");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(Body(added)["email_address"]["is_authenticated"], 0);  // built before the configuration
  for (const char* step : {"authentication", "auto-configure", "completed"}) EXPECT_EQ(NextSetupEvent(*ws), SetupEvent(true, step));

  auto account = Account("alice@cat.test");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->EmailAccountEnabled, 1);
  const auto s = Settings(account->Id);
  EXPECT_EQ(s.IsAuthenticated, 1);
  EXPECT_EQ(s.IncomingServerHost, "localhost");
  EXPECT_EQ(s.IncomingSecurityType, "SSL/TLS");  // never accept-all from the catalogue
  EXPECT_EQ(s.IncomingUsername, "alice@cat.test");
  EXPECT_EQ(s.OutgoingServerPort, Smtp().starttls_port());
  EXPECT_EQ(s.EmailProvider, "Cat Mail");
  // The armour header shows just that the stored text is encrypted. Decrypting the outgoing
  // password in the next check shows that the user's own pair opens it and gives back what was
  // sent.
  EXPECT_NE(s.IncomingPassword.find("-----BEGIN PGP MESSAGE-----"), std::string::npos);
  EXPECT_EQ(keys::DecryptEmailPassword(user_, s.OutgoingPassword).value(), "alicepw");
  EXPECT_GT(s.QvxIncomingId, 0);  // registered with the service
  EXPECT_GT(s.QvxOutgoingId, 0);
  EXPECT_EQ(FirstFetches(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{user_, account->Id}}));
  EXPECT_EQ(RelayedRequests(user_), std::vector<std::string>{"Manual Email settings update"});

  // The list syncs with the service and shows the account authenticated, never a password.
  auto list = Call("GET", "/api/email_addresses");
  ASSERT_EQ(list.status, 200) << list.body;
  bool listed = false;
  // Kept in a named variable because the loop below walks a reference into it. Indexing the
  // temporary returned by Body directly in the loop header would leave that reference dangling.
  const json listed_body = Body(list);
  for (const auto& a : listed_body["email_addresses"]) {
    if (a.value("email_account_email", "") == "alice@cat.test") {
      listed = true;
      EXPECT_EQ(a["is_authenticated"], 1) << a.dump();
    }
  }
  EXPECT_TRUE(listed) << list.body;
  auto one = Call("GET", "/api/email_addresses/" + std::to_string(account->Id));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body.find("alicepw"), std::string::npos);
  EXPECT_EQ(one.body.find("PGP MESSAGE"), std::string::npos);
  EXPECT_EQ(Body(one)["email_address"]["settings"]["email_provider"], "Cat Mail");

  // The first fetch leaves rows, message files, a pool and a watch; removal leaves none of
  // them, also once the ended watch's restart has come and gone.
  ASSERT_TRUE(Dovecot().Seed("alice", "INBOX", 2));
  FirstFetch(*account);
  const auto mail_dir = MailDir(*account);
  // At least two and not exactly two: the mailbox lives in the shared Dovecot, and another test
  // appends a message to alice's inbox too.
  EXPECT_GE(store::QueryCount("SELECT COUNT(*) AS total FROM email WHERE email_account_id = ?", {store::Value(account->Id)})
                .value(),
            2);
  EXPECT_FALSE(std::filesystem::is_empty(mail_dir));
  // A signature image of the account goes with it, row and file.
  const std::string image = (std::filesystem::path(mail_dir).parent_path() / "signature.png").string();
  // The temporary stream closes at the end of the statement, so the image is on disk before the
  // removal is asked for.
  std::ofstream(image) << "png";
  store::SignatureAttachment signature;
  signature.EmailAccountId = account->Id;
  signature.FileName = "signature.png";
  signature.AttachmentPath = image;
  signature.QvxUserId = user_;
  ASSERT_TRUE(store::AddSignatureAttachment(signature).ok());
  auto removed = Call("DELETE", "/api/email_addresses/" + std::to_string(account->Id));
  EXPECT_EQ(removed.status, 204) << removed.body;
  // Run twice, first straight after the answer, which shows that the removal is complete by then,
  // and again after the watch threads have ended, when a late restart could have brought something
  // back. It uses EXPECT throughout, so that one leftover does not hide the others.
  const auto nothing_left = [&] {
    EXPECT_FALSE(store::GetEmailAccountById(account->Id).ok());
    EXPECT_FALSE(store::GetEmailSettingsByEmailAccountId(account->Id).ok());
    EXPECT_EQ(MailRows(account->Id), 0);
    EXPECT_FALSE(std::filesystem::exists(mail_dir));
    EXPECT_FALSE(store::GetSignatureAttachmentById(signature.Id).ok());
    EXPECT_FALSE(std::filesystem::exists(image));
    EXPECT_FALSE(Watched(account->Id));
    EXPECT_FALSE(sync::HasImapConnectionPool(account->Id));
  };
  nothing_left();
  sync::WaitForImapIdleThreads();
  nothing_left();
}

// A new user's sign-in starts making the password pair; an account added while it is being made
// waits for that pair instead of making a second one, and seals its password with it.
TEST_F(AccountsTest, AnAccountAddedWhileThePairIsMadeAheadSealsWithThatPair) {
  CatalogueKnowsCatTest();
  const auto fresh = test::SignInServiceUser(Fake(), test::kAda);  // no pair yet
  // Replaces the user made by SetUp, who already has a pair and could not show the wait. The check
  // that follows confirms that this one starts with none.
  user_ = fresh.id;
  token_ = fresh.client_token;
  ASSERT_EQ(store::GetAllPGPKeysByQvxUserId(user_, "public", "password").size(), 0u);
  // Starts the pair without waiting for it, so that the request below arrives while the key may
  // still be in the making.
  keys::PreparePasswordPair(user_);
  auto added = Call("POST", "/api/email_addresses", "email=alice%40cat.test&password=alicepw&personal=Alice");
  ASSERT_EQ(added.status, 201) << added.body;
  // The background work has to be over before the keys are counted. A second pair still being made
  // would otherwise appear after the count and go unnoticed.
  ASSERT_TRUE(jobs::StopBackgroundRuns(120s));
  const auto account = Account("alice@cat.test").value();
  const auto s = Settings(account.Id);
  EXPECT_EQ(s.IsAuthenticated, 1);
  const auto pub = store::GetAllPGPKeysByQvxUserId(user_, "public", "password");
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(store::GetAllPGPKeysByQvxUserId(user_, "private", "password").size(), 1u);
  EXPECT_EQ(keys::DecryptEmailPassword(user_, s.IncomingPassword).value_or(""), "alicepw");
  EXPECT_EQ(Call("DELETE", "/api/email_addresses/" + std::to_string(account.Id)).status, 204);
}

// Disabling is checked without waiting, because the watch and the pool must be gone once the
// request is answered. Enabling is polled for, since the new watch has to connect and log in on a
// thread of its own.
TEST_F(AccountsTest, DisablingStopsTheWatchAndDropsThePoolAndEnablingRestartsTheWatch) {
  CatalogueKnowsCatTest();
  ASSERT_EQ(Call("POST", "/api/email_addresses", "email=bob%40cat.test&password=bobpw").status, 201);
  const auto account = Account("bob@cat.test").value();
  FirstFetch(account);
  const std::string path = "/api/email_addresses/" + std::to_string(account.Id);

  ASSERT_EQ(Call("PUT", path + "/enable", "enable=0").status, 204);
  EXPECT_FALSE(Watched(account.Id));
  EXPECT_FALSE(sync::HasImapConnectionPool(account.Id));
  sync::WaitForImapIdleThreads();  // the ended watch's restart finds the account disabled
  EXPECT_FALSE(Watched(account.Id));
  EXPECT_FALSE(sync::HasImapConnectionPool(account.Id));

  ASSERT_EQ(Call("PUT", path + "/enable", "enable=1").status, 204);
  EXPECT_TRUE(WaitFor([&] { return Watched(account.Id); }));
  EXPECT_TRUE(sync::HasImapConnectionPool(account.Id));

  // Here the removal meets a watch that was started by enabling the account and not by a first
  // fetch, and it has to end that one as well.
  EXPECT_EQ(Call("DELETE", path).status, 204);
  sync::WaitForImapIdleThreads();
  EXPECT_FALSE(Watched(account.Id));
  EXPECT_FALSE(sync::HasImapConnectionPool(account.Id));
  EXPECT_EQ(MailRows(account.Id), 0);
  EXPECT_FALSE(std::filesystem::exists(MailDir(account)));
}

// Covers the two sources after the catalogue. svc.test is known to the service, which gives
// localhost, while guess.test is known to neither, so the incoming host is guessed as "mail." plus
// the domain, giving mail.guess.test.
TEST_F(AccountsTest, PasswordSetupByServiceAndGuessEndsUnauthenticatedWhenASideFails) {
  // The service knows svc.test: IMAP is Dovecot, SMTP a closed port.
  service::EmailProvider p;
  p.Provider.Name = "Svc Mail";
  p.Domains.push_back({0, 0, "svc.test", {}, {}});
  p.Servers = {{0, 0, "imap", "localhost", Dovecot().imaps_port(), "SSL", "", "", {}, {}},
               {0, 0, "smtp", "localhost", 1, "STARTTLS", "", "", {}, {}}};
  Fake().AddProvider(p);
  struct Case {
    const char* address;
    const char* incoming_host;
  };
  for (const Case& c : {Case{"alice@svc.test", "localhost"}, Case{"alice@guess.test", "mail.guess.test"}}) {
    // A new socket for each address, so that the three events read below belong to the request of
    // this round.
    auto ws = Events();
    auto added = Call("POST", "/api/email_addresses", std::string("email=") + c.address + "&password=alicepw");
    ASSERT_EQ(added.status, 203) << added.body;
    EXPECT_EQ(Body(added)["error"], (json{{"error", "autoconfigure_error"}, {"error_description", "auto-configuration failed"}}));
    EXPECT_EQ(NextSetupEvent(*ws), SetupEvent(true, "authentication"));
    // The auto-configure step succeeds even for a guess, since settings were found. Whether they
    // work is reported by the completed step, which fails here in both rounds and goes with status
    // 203.
    EXPECT_EQ(NextSetupEvent(*ws), SetupEvent(true, "auto-configure"));
    EXPECT_EQ(NextSetupEvent(*ws), SetupEvent(false, "completed"));
    auto account = Account(c.address);
    ASSERT_TRUE(account);
    const auto s = Settings(account->Id);
    EXPECT_EQ(s.IsAuthenticated, 0);
    EXPECT_EQ(s.IncomingServerHost, c.incoming_host);
  }
  EXPECT_EQ(Settings(Account("alice@svc.test")->Id).EmailProvider, "Svc Mail");
  // The queue was emptied in SetUp, so an empty result means that neither address queued a fetch:
  // an account that has not logged in gets none.
  EXPECT_TRUE(FirstFetches().empty());
  // A known address is the service's refusal, passed on.
  auto again = Call("POST", "/api/email_addresses", "email=alice%40svc.test&password=alicepw");
  EXPECT_EQ(again.status, 400);
}

TEST_F(AccountsTest, ManualSettingsAreSavedWhateverTheLoginTestSays) {
  // Adding an address whose login fails still leaves an account row, with status 203. The test
  // uses this to get an id that the settings requests can address.
  auto first = Call("POST", "/api/email_addresses", "email=alice%40manual.test&password=wrong");
  ASSERT_EQ(first.status, 203) << first.body;
  const auto account = Account("alice@manual.test").value();
  const std::string path = "/api/email_addresses/" + std::to_string(account.Id);
  const std::string imaps = std::to_string(Dovecot().imaps_port());
  // Begins with "&" so that it can be appended to the incoming part of a form. It carries no
  // outgoing password, so a request that wants to set one has to add it itself.
  const std::string smtp = "&outgoing_username=alice&outgoing_server_type=smtp&outgoing_server_host=localhost"
                           "&outgoing_security_type=starttls&outgoing_server_port=" +
                           std::to_string(Smtp().starttls_port());

  // The failed login gives 203 and leaves the account unauthenticated, yet the new user name is
  // stored. The user can thus correct one field without entering the rest again.
  auto bad = Call("PUT", path,
                  "incoming_username=alice&incoming_password=nope&outgoing_password=nope&incoming_server_type=imap"
                  "&incoming_server_host=localhost&incoming_security_type=ssl&incoming_server_port=" + imaps + smtp);
  ASSERT_EQ(bad.status, 203) << bad.body;
  EXPECT_EQ(Body(bad)["error"], "authentication");
  EXPECT_EQ(Settings(account.Id).IsAuthenticated, 0);
  EXPECT_EQ(Settings(account.Id).IncomingUsername, "alice");

  // Sends the same password for both sides, which sets the same-password flag to 1. The plus sign
  // in the personal name is form encoding for a space, so "Alice+A" is stored as "Alice A".
  auto good = Call("PUT", path,
                   "personal=Alice+A&incoming_username=alice&incoming_password=alicepw&outgoing_password=alicepw"
                   "&incoming_server_type=imap&incoming_server_host=localhost&incoming_security_type=ssl"
                   "&incoming_server_port=" + imaps + smtp);
  ASSERT_EQ(good.status, 201) << good.body;
  EXPECT_EQ(Body(good)["email_address"]["is_authenticated"], 1);
  EXPECT_EQ(Settings(account.Id).SameIncomingOutgoingPassword, 1);
  EXPECT_EQ(store::GetEmailAccountById(account.Id)->EmailAccountPersonalString, "Alice A");
  // A save that logs in queues the first fetch; the same request again would wait for that one.
  EXPECT_EQ(FirstFetches().size(), 1u);
  ForgetQueuedWork();

  // STARTTLS on the plain port, with the stored passwords kept. Saved settings drop the
  // pool, whose connections would stay logged in to the old server.
  ASSERT_TRUE(sync::GetImapConnection(PeersEnvironment::sync_services_, account.Id).ok());
  // Neither password field is sent, so the 201 can come just from the stored ones. The
  // same-password flag drops to 0 with such a request, although the two stored passwords are
  // equal.
  auto starttls = Call("PUT", path,
                       "incoming_username=alice&incoming_server_type=imap&incoming_server_host=localhost"
                       "&incoming_security_type=starttls&incoming_server_port=" +
                           std::to_string(Dovecot().imap_port()) + smtp);
  ASSERT_EQ(starttls.status, 201) << starttls.body;
  EXPECT_EQ(Settings(account.Id).SameIncomingOutgoingPassword, 0);
  EXPECT_FALSE(sync::HasImapConnectionPool(account.Id));
  EXPECT_EQ(FirstFetches().size(), 1u);

  // Default ports by security type, compared exactly; an empty outgoing type is invalid.
  struct Case {
    const char* type;
    std::int64_t port;
  };
  // The port is sent empty, so the stored value shows which default was picked: "ssl" and the
  // accept-all label, once its %20 is decoded, give 993. "Ssl" differs in case, is not recognised
  // as ssl and falls to 143, the same as STARTTLS. The logins fail, but the settings are saved and
  // can be read back.
  for (const Case& c : {Case{"ssl", 993}, Case{"SSL/TLS%20(Accept%20all%20certificates)", 993}, Case{"Ssl", 143},
                        Case{"STARTTLS", 143}}) {
    auto r = Call("PUT", path,
                  std::string("incoming_username=alice&incoming_server_type=imap&incoming_server_host=127.0.0.2"
                              "&incoming_server_port=&incoming_security_type=") + c.type + smtp);
    EXPECT_EQ(r.status, 203) << c.type;
    EXPECT_EQ(Settings(account.Id).IncomingServerPort, c.port) << c.type;
  }
  auto invalid = Call("PUT", path, "incoming_username=alice&incoming_server_type=imap&incoming_server_host=localhost"
                                   "&outgoing_username=alice&outgoing_server_type=smtp&outgoing_server_host=localhost");
  EXPECT_EQ(invalid.status, 401);
  EXPECT_EQ(Body(invalid)["error"], "validation_error");
}

TEST_F(AccountsTest, ALoginChangedInTheSettingsMovesTheWatchToTheNewLogin) {
  ASSERT_EQ(Call("POST", "/api/email_addresses", "email=who%40switch.test&password=wrong").status, 203);
  const auto account = Account("who@switch.test").value();
  const std::string path = "/api/email_addresses/" + std::to_string(account.Id);
  // Builds the passwords from the user name, so "bob" logs in with "bobpw" on both sides. Servers
  // and ports stay the same between calls, which leaves the login as the one thing that changes.
  const auto login_as = [&](const std::string& user) {
    return Call("PUT", path,
                "incoming_username=" + user + "&incoming_password=" + user + "pw&outgoing_password=" + user +
                    "pw&incoming_server_type=imap&incoming_server_host=localhost&incoming_security_type=ssl"
                    "&incoming_server_port=" + std::to_string(Dovecot().imaps_port()) + "&outgoing_username=" + user +
                    "&outgoing_server_type=smtp&outgoing_server_host=localhost&outgoing_security_type=starttls"
                    "&outgoing_server_port=" + std::to_string(Smtp().starttls_port()));
  };
  ASSERT_EQ(login_as("alice").status, 201);
  FirstFetch(account);  // the inbox is watched as alice

  ASSERT_EQ(login_as("bob").status, 201);
  // The watch on the old login is gone once the answer is there; its successor logs in anew.
  EXPECT_FALSE(Watched(account.Id));
  // Waits for the new watch before any mail is delivered, so that the message below arrives while
  // the inbox is being watched.
  ASSERT_TRUE(WaitFor([&] { return Watched(account.Id); }));
  net::imap::ClientOptions o;
  o.host = "localhost";
  o.port = Dovecot().imaps_port();
  // A separate client logs in as bob and delivers the message from outside the application. If the
  // watch were still on alice's mailbox, this mail would not turn up among the account's rows.
  auto bob = net::imap::ImapClient::Dial(o);
  ASSERT_TRUE(bob.ok()) << bob.error().message;
  ASSERT_TRUE((*bob)->Login("bob", "bobpw").ok());
  const std::string mail =
      "From: carol@example.org\r\nTo: bob@example.org\r\nSubject: for bob\r\nMessage-ID: <for-bob@switch.test>\r\n"
      "Date: Tue, 14 Nov 2023 10:00:00 +0000\r\n\r\nHello Bob.\r\n";
  ASSERT_TRUE((*bob)->Append("INBOX", {}, std::nullopt, mail).ok());
  EXPECT_TRUE(WaitFor([&] {
    // The id is looked up without the angle brackets it has in the message header. The count must
    // be exactly 1, so a message stored twice fails the test as well.
    return store::QueryCount("SELECT COUNT(*) AS total FROM email WHERE email_account_id = ? AND message_id = ?",
                             {store::Value(account.Id), store::Value(std::string("for-bob@switch.test"))})
               .value() == 1;
  }));
  (void)(*bob)->Logout();
  EXPECT_EQ(Call("DELETE", path).status, 204);
  // Lets the watch threads of this account end here, so that none of them is still running when
  // the next test starts.
  sync::WaitForImapIdleThreads();
}

TEST_F(AccountsTest, ARePointedPrimaryAddressMovesTheWatchToTheNewLogin) {
  CatalogueKnowsCatTest();
  ASSERT_EQ(Call("POST", "/api/email_addresses", "email=bob%40cat.test&password=bobpw").status, 201);
  const auto account = Account("bob@cat.test").value();
  FirstFetch(account);  // the inbox is watched as bob

  // The same account now points at alice's mailbox.
  EXPECT_EQ(Call("POST", "/api/email_addresses",
                 "email_account_id=" + std::to_string(account.Id) + "&email=alice%40cat.test&password=alicepw")
                .status,
            201);
  // The watch on the old login is gone once the answer is there; its successor logs in anew.
  EXPECT_FALSE(Watched(account.Id));
  EXPECT_TRUE(WaitFor([&] { return Watched(account.Id); }));
  net::imap::ClientOptions o;
  o.host = "localhost";
  o.port = Dovecot().imaps_port();
  auto alice = net::imap::ImapClient::Dial(o);
  ASSERT_TRUE(alice.ok()) << alice.error().message;
  EXPECT_TRUE((*alice)->Login("alice", "alicepw").ok());
  const std::string mail =
      "From: carol@example.org\r\nTo: alice@cat.test\r\nSubject: for alice\r\n"
      "Message-ID: <for-alice@repoint.test>\r\nDate: Tue, 14 Nov 2023 10:00:00 +0000\r\n\r\nHello Alice.\r\n";
  EXPECT_TRUE((*alice)->Append("INBOX", {}, std::nullopt, mail).ok());
  // New mail for the new login arrives through the watch, as for a new account.
  EXPECT_TRUE(WaitFor([&] {
    // The row is searched under the original account id, so it shows both that the mail of the new
    // login arrived and that it was filed under the account that was repointed.
    return store::QueryCount("SELECT COUNT(*) AS total FROM email WHERE email_account_id = ? AND message_id = ?",
                             {store::Value(account.Id), store::Value(std::string("for-alice@repoint.test"))})
               .value() == 1;
  }));
  (void)(*alice)->Logout();
  EXPECT_EQ(Call("DELETE", "/api/email_addresses/" + std::to_string(account.Id)).status, 204);
  sync::WaitForImapIdleThreads();
}

TEST_F(AccountsTest, AnAccountRemovedElsewhereTakesItsWatchRowsAndFilesWithIt) {
  CatalogueKnowsCatTest();
  ASSERT_EQ(Call("POST", "/api/email_addresses", "email=bob%40cat.test&password=bobpw").status, 201);
  const auto account = Account("bob@cat.test").value();
  FirstFetch(account);
  // Confirms that there is a directory to lose. Without this, the check at the end would also pass
  // if the first fetch had written nothing.
  ASSERT_TRUE(std::filesystem::exists(MailDir(account)));

  // The user's record from the service no longer lists the address.
  const auto user = store::GetQvxUserByQvxId(user_);
  ASSERT_TRUE(user.ok());
  // The empty list stands for the addresses in the user's record from the service. The local
  // account is missing from it and is removed, with no DELETE request involved.
  session::SyncEmails(*user, {}, UserSyncOfSetup());
  EXPECT_FALSE(store::GetEmailAccountById(account.Id).ok());
  // The watch ends, and its restart finds no account.
  EXPECT_TRUE(WaitFor([&] { return !Watched(account.Id); }));
  // Checked after the watch has ended, because a watch still running could hold the pool or open
  // it again.
  EXPECT_FALSE(sync::HasImapConnectionPool(account.Id));
  EXPECT_EQ(MailRows(account.Id), 0);
  EXPECT_FALSE(std::filesystem::exists(MailDir(account)));
}

TEST_F(AccountsTest, OauthSetupForANewAnExistingAndAnotherUsersAddress) {
  // Google: the interface names the address, the ID token of the exchange must agree.
  Oauth().AddCode("g-mismatch", {"alice@gmail.com", "Alice", "mallory@gmail.com"});
  auto refused = Call("POST", "/api/email_addresses", "oauth_code=g-mismatch&oauth_service=google&email=alice%40gmail.com");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Body(refused)["error"], "oauth");
  EXPECT_FALSE(Account("alice@gmail.com"));

  Oauth().AddCode("g1", {"alice@gmail.com", "Alice", ""});
  auto added = Call("POST", "/api/email_addresses",
                    "oauth_code=g1&oauth_service=google&email=alice%40gmail.com&personal=Alice&password=ignored");
  ASSERT_EQ(added.status, 201) << added.body;
  auto account = Account("alice@gmail.com");
  ASSERT_TRUE(account);
  // The account counts as authenticated although the test token could not log in at Gmail's own
  // host: for an OAuth setup the successful code exchange is enough. The password sent along does
  // not turn it into a password account.
  auto s = Settings(account->Id);
  EXPECT_EQ(s.UseOauth, 1);
  EXPECT_EQ(s.IsAuthenticated, 1);
  EXPECT_EQ(s.OauthServiceProvider, "google");
  EXPECT_EQ(s.IncomingServerHost, "imap.gmail.com");  // the consumer domain's catalogue entry
  EXPECT_EQ(s.EmailProvider, "Gmail");
  EXPECT_EQ(s.AccessToken.find("test-access-token-alice"), std::string::npos);  // stored encrypted
  EXPECT_EQ(keys::DecryptEmailPassword(user_, s.AccessToken).value(), "test-access-token-alice");

  // The same address again reconfigures the row it has.
  Oauth().AddCode("g2", {"alice@gmail.com", "Alice", ""});
  auto again = Call("POST", "/api/email_addresses", "oauth_code=g2&oauth_service=google&email=alice%40gmail.com");
  ASSERT_EQ(again.status, 201) << again.body;
  // The id has not changed, so the second exchange updated the existing row. The two queued
  // requests checked next tell the cases apart by their trigger text, and the refused exchange
  // before them added none.
  EXPECT_EQ(Account("alice@gmail.com")->Id, account->Id);
  EXPECT_EQ(RelayedRequests(user_), (std::vector<std::string>{"Oauth Email settings update",
                                                               "Oauth Email settings update for existing email"}));

  // Re-authorisation by another mailbox is refused; by the account's own it is stored.
  Oauth().AddCode("a-other", {"eve@aol.test", "Eve", ""});
  auto wrong = Call("POST", "/api/email_addresses",
                    "oauth_code=a-other&oauth_service=aol&email_account_id=" + std::to_string(account->Id));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Body(wrong)["error"], "oauth");

  // An address another service user registered: the service's refusal, no local row.
  Fake().AddUser("bob@aol.test", "pw");
  Oauth().AddCode("a-bob", {"bob@aol.test", "Bob", ""});
  auto taken = Call("POST", "/api/email_addresses", "oauth_code=a-bob&oauth_service=aol");
  EXPECT_EQ(taken.status, 400) << taken.body;
  EXPECT_FALSE(Account("bob@aol.test"));

  // Google with no address at all.
  Oauth().AddCode("g-empty", {"", "", "x@gmail.com"});
  auto empty = Call("POST", "/api/email_addresses", "oauth_code=g-empty&oauth_service=google");
  EXPECT_EQ(Body(empty), (json{{"error", "oauth"}, {"error_description", "No email found by oauth"}}));
}

// Uses a local server so that the token is really tried in an IMAP login, which the Gmail accounts
// of the previous test cannot do.
TEST_F(AccountsTest, AnOauthAccountLogsInToTheLocalServerAndRenewsAnExpiredToken) {
  // An AOL sign-in for an address whose catalogue entry is the local Dovecot, listed under
  // AOL's provider name, so that a renewal asks the fake provider's AOL endpoint.
  CatalogueKnows("oauth.test", "AOL Mail", 9200);
  Oauth().AddCode("a-alice", {"alice@oauth.test", "Alice", ""});
  auto added = Call("POST", "/api/email_addresses", "oauth_code=a-alice&oauth_service=aol");
  ASSERT_EQ(added.status, 201) << added.body;
  const auto account = Account("alice@oauth.test").value();
  EXPECT_EQ(Settings(account.Id).IncomingServerPort, Dovecot().imaps_port());
  FirstFetch(account);  // XOAUTH2 with the token of the code exchange
  const std::string path = "/api/email_addresses/" + std::to_string(account.Id);

  // The token expired meanwhile: the watch's new login after re-enabling renews it once.
  ASSERT_EQ(Call("PUT", path + "/enable", "enable=0").status, 204);
  sync::WaitForImapIdleThreads();
  // Changes the access token alone and writes the whole record back, so the refresh token stays
  // usable. The watch has ended by now and its threads were waited for, so nothing else is logging
  // in with the row while it is changed.
  auto s = Settings(account.Id);
  s.AccessToken = keys::EncryptEmailPassword(user_, "expired-token").value();
  ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
  // The log also holds the code exchange from the setup, so the count before re-enabling is the
  // baseline. Exactly one entry more means that the watch and the pool did not each ask for a
  // token of their own.
  const auto grants = Oauth().TokenLog().size();
  ASSERT_EQ(Call("PUT", path + "/enable", "enable=1").status, 204);
  EXPECT_TRUE(WaitFor([&] { return Watched(account.Id); }));
  const auto log = Oauth().TokenLog();
  ASSERT_EQ(log.size(), grants + 1);
  EXPECT_EQ(log.back().rfind("aol refresh_token", 0), 0u) << log.back();
  s = Settings(account.Id);
  // The renewed token must have been written back over the expired one, or the next login would
  // have to renew again. The failure counter checked next stays 0, so a login saved by a renewal
  // is not held against the account.
  EXPECT_EQ(keys::DecryptEmailPassword(user_, s.AccessToken).value(), "test-access-token-alice");
  EXPECT_EQ(s.FailedLoginAttempt, 0);
  EXPECT_EQ(Call("DELETE", path).status, 204);
}

TEST_F(AccountsTest, OptionsAndGuards) {
  auto added = Call("POST", "/api/email_addresses", "email=opt%40opt.test&password=x");
  ASSERT_EQ(added.status, 203);
  const auto account = Account("opt@opt.test").value();
  const std::string path = "/api/email_addresses/" + std::to_string(account.Id);
  EXPECT_EQ(Call("PUT", path + "/enable", "enable=2").status, 401);
  EXPECT_EQ(Call("PUT", path + "/enable").status, 204);  // no value disables
  EXPECT_EQ(store::GetEmailAccountById(account.Id)->EmailAccountEnabled, 0);
  // The user made by SetUp may have no primary account row, so this part runs when there is one.
  // The request is refused even for enable=1, which shows that the refusal depends on the account
  // and not on the value.
  auto primary = store::GetPrimaryEmailAccount(user_);
  if (primary) {
    auto r = Call("PUT", "/api/email_addresses/" + std::to_string(primary->Id) + "/enable", "enable=1");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Body(r)["error_description"], "Primary email can't be disabled.");
  }
  // The account is disabled and has not logged in at this point, and the check still answers at
  // once. The body is a JSON string, so the quotes belong to it.
  auto check = Call("GET", "/api/email_addresses/check_mail?email_account_id=" + std::to_string(account.Id));
  EXPECT_EQ(check.status, 201);
  EXPECT_EQ(check.body, "\"done\"");
  // An unknown setting name is refused with 403, while a known name with an empty value is a
  // validation failure and gives 401.
  EXPECT_EQ(Call("PUT", path + "/save_font_settings", "name=global_font&value=x").status, 403);
  EXPECT_EQ(Call("PUT", path + "/save_font_settings", "name=compose_email_font_family&value=").status, 401);
  // Neither the path nor the form names an account, yet the signature ends up in this account's
  // row.
  EXPECT_EQ(Call("PUT", "/api/email_addresses/save_signature", "signature=Bye").status, 204);
  EXPECT_EQ(store::GetEmailAccountById(account.Id)->Signature, "Bye");
  EXPECT_EQ(Call("GET", "/api/email_addresses/999999").status, 404);

  // Making it primary moves the flag, enables it and names it the user's primary address.
  auto made = Call("PUT", path + "/make_primary");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, "true");
  EXPECT_EQ(store::GetPrimaryEmailAccount(user_)->Id, account.Id);
  // The account was disabled earlier in this test by the request without a value, so the 1 found
  // here comes from making it primary.
  EXPECT_EQ(store::GetEmailAccountById(account.Id)->EmailAccountEnabled, 1);
  EXPECT_EQ(store::GetQvxUserByQvxId(user_)->PrimaryEmailAddress, "opt@opt.test");
  EXPECT_EQ(Call("DELETE", path).status, 403);  // the primary address stays
}

TEST_F(AccountsTest, AKeyWithoutARememberedPassphraseIsReportedAfterCompletion) {
  // The fixture's user has no primary account row yet, so the test adds one before generating the
  // key, whose first user id is this address.
  store::EmailAccount primary;
  primary.EmailAccountEmail = email_;
  primary.EmailAccountQvxUserId = user_;
  primary.EmailAccountIsPrimary = primary.EmailAccountEnabled = 1;
  ASSERT_TRUE(store::AddEmailAccount(primary).ok());
  auto generated = Call("POST", "/api/keys/generate", "passphrase=sesame");
  ASSERT_EQ(generated.status, 201) << generated.body;
  // The key API handles passphrases in the background. Waiting here keeps that work from
  // overlapping the setup request, where a passphrase turning up midway would change the outcome.
  keys::api::WaitForRememberedPassphrases();
  const std::string before = store::GetPgpKeyById(store::GetQvxUserByQvxId(user_)->ActivePrivateKeyId)->Content;
  auto ws = Events();
  auto added = Call("POST", "/api/email_addresses", "email=key%40uid.test&password=pw");  // no web session
  ASSERT_EQ(added.status, 203) << added.body;
  for (const char* step : {"authentication", "auto-configure"}) EXPECT_EQ(NextSetupEvent(*ws), SetupEvent(true, step));
  EXPECT_EQ(NextSetupEvent(*ws), SetupEvent(false, "completed"));
  EXPECT_EQ(NextSetupEvent(*ws), R"({"data":{},"type":"SYNC_UID"})" "\n");
  // Adding a user id needs the passphrase, so the key text must be the same as before the request.
  // The SYNC_UID event after the completed step is what asks the interface to take over.
  EXPECT_EQ(store::GetPgpKeyById(store::GetQvxUserByQvxId(user_)->ActivePrivateKeyId)->Content, before);
}

// Removing an address without a passphrase to hand tells the interface to sync the key's user
// ids, whether or not the user has a key yet.
TEST_F(AccountsTest, RemovingAnAddressWithoutAPassphraseAsksForAUidSync) {
  auto ws = Events();
  ASSERT_EQ(Call("POST", "/api/email_addresses", "email=gone%40nokey.test&password=pw").status, 203);
  for (const char* step : {"authentication", "auto-configure"}) EXPECT_EQ(NextSetupEvent(*ws), SetupEvent(true, step));
  EXPECT_EQ(NextSetupEvent(*ws), SetupEvent(false, "completed"));
  const auto account = Account("gone@nokey.test").value();
  // The password pair made in SetUp is not the user's active key, so this user counts as having
  // none.
  ASSERT_EQ(store::GetQvxUserByQvxId(user_)->ActivePrivateKeyId, 0);
  EXPECT_EQ(Call("DELETE", "/api/email_addresses/" + std::to_string(account.Id)).status, 204);
  EXPECT_EQ(NextSetupEvent(*ws), R"({"data":{},"type":"SYNC_UID"})" "\n");
  EXPECT_FALSE(store::GetEmailAccountById(account.Id).ok());
}

TEST_F(AccountsTest, ARememberedPassphraseAddsTheAddressToTheKey) {
  // The stored duration is what sets this test apart from the one with the unchanged key: with
  // "forever" the passphrase is remembered, so the server can add the user id itself.
  store::AccountSettings settings;
  settings.QvxAccountId = user_;
  settings.RememberPassphraseDuration = "forever";
  ASSERT_TRUE(store::AddAccountSettings(settings).ok());
  store::EmailAccount primary;
  primary.EmailAccountEmail = email_;
  primary.EmailAccountQvxUserId = user_;
  primary.EmailAccountIsPrimary = primary.EmailAccountEnabled = 1;
  ASSERT_TRUE(store::AddEmailAccount(primary).ok());
  ASSERT_EQ(Call("POST", "/api/keys/generate", "passphrase=sesame").status, 201);
  keys::api::WaitForRememberedPassphrases();  // the key API remembers it in the background
  auto added = Call("POST", "/api/email_addresses", "email=second%40uid.test&password=pw");
  ASSERT_EQ(added.status, 203) << added.body;
  const auto key = store::GetPgpKeyById(store::GetQvxUserByQvxId(user_)->ActivePrivateKeyId).value();
  EXPECT_EQ(key.Uids, R"([")" + email_ + R"(","second@uid.test"])");
}

TEST_F(AccountsTest, AServiceAccountReportedDeletedEndsTheSession) {
  auto ws = Events();
  // Changes the account on the service's side alone. The application learns of it with the list
  // request below, because listing the addresses syncs with the service first.
  Fake().WithState([&](test::FakeState& s) { s.users.at(user_).status = "deleted"; });
  auto list = Call("GET", "/api/email_addresses");
  EXPECT_EQ(list.status, 401);
  EXPECT_EQ(list.body, "");
  // Read directly and not through NextSetupEvent, so this must be the very next line on the
  // socket. The token and the user row are gone afterwards, so the test can make no further calls
  // as this user.
  EXPECT_EQ(ws->Read(), R"({"type":"ACCOUNT_DELETED"})" "\n");
  EXPECT_FALSE(store::GetOauthAccessTokenByQvxUserId(user_).ok());
  EXPECT_FALSE(store::GetQvxUserByQvxId(user_).ok());
}

TEST_F(AccountsTest, ServerRecordsAndSignInUrls) {
  const std::string email = "email=" + email_;
  auto invalid = Call("POST", "/api/email_servers", email + "&server_type=imap&hostname=h&port=abc&username=u");
  EXPECT_EQ(invalid.status, 401);
  EXPECT_NE(Body(invalid)["error_description"].get<std::string>().find("Port"), std::string::npos);
  auto created = Call("POST", "/api/email_servers", email + "&server_type=imap&hostname=h&port=993&username=u");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Body(created)["email_server"]["ssl_level"], "");
  // The id comes back as a JSON number and is turned into text for the path of the delete request.
  const std::string id = std::to_string(Body(created)["email_server"]["id"].get<std::int64_t>());
  EXPECT_EQ(Call("GET", "/api/email_servers").status, 200);
  auto removed = Call("DELETE", "/api/email_servers/" + id);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");

  // Sent without a bearer token: the sign-in addresses have to be available before anyone has
  // signed in.
  auto urls = test::HttpCall(Port(), "GET", "/api/oauth2/urls");
  ASSERT_EQ(urls.status, 200);
  std::vector<std::string> keys;
  // The order of the services is part of the check, so the body is parsed into the ordered type.
  // The plain json type would sort the keys to google, linkedin, outlook, twitter, yahoo and lose
  // the order that was sent.
  const auto listed = nlohmann::ordered_json::parse(urls.body)["urls"];
  for (auto it = listed.begin(); it != listed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"google", "outlook", "yahoo", "linkedin", "twitter"}));
  // The same request that just succeeded is refused once it names a foreign origin, so the missing
  // token does not open the list to other web pages.
  EXPECT_EQ(test::HttpCall(Port(), "GET", "/api/oauth2/urls", {{"Origin", "http://evil.example"}}).status, 403);
}

}  // namespace
}  // namespace qvx::setup
