// Intake of relayed mail against the fake service and a real Dovecot: one INBOX copy per
// message through lost reports and repeated intakes, the rows, the report.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "jobs/registry.hpp"
#include "jobs/request_queues.hpp"
#include "relay/intake.hpp"
#include "relay/jobs.hpp"
#include "relay/sync_with_api.hpp"
#include "relay_fixture.hpp"
#include "store/recipient.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "app/wiring.hpp"
#include "sync/sync.hpp"

namespace qvx::relay::testing {
namespace {

// One Dovecot server and one INBOX row serve the whole suite, and mail from earlier tests stays in
// the mailbox and the store. Each test therefore adds a message with its own serial number, runs
// SynchEncryptedEmailsWithImap and looks up that serial in three places: the maildir through
// InInbox, the store through Rows, and the fake service through DeliveryOf.
class IntakeTest : public ::testing::Test {
 protected:
  // Synchronisation's services as start-up builds them, for the INBOX connections.
  static const sync::SyncServices& Sync() {
    // Built on the first call, which comes from a test and so after the global environment is set
    // up, and then shared by the suite.
    static const sync::SyncServices services = app::SyncServicesOfRooms();
    return services;
  }
  static void SetUpTestSuite() {
    std::string error;
    // The raw pointer takes over ownership, so that TearDownTestSuite decides when the server
    // stops. On failure it is null and error holds the reason.
    dovecot_ = qvx::testing::DovecotServer::Start(&error).release();
    ASSERT_NE(dovecot_, nullptr) << error;
    store::EmailFolder inbox;
    inbox.FolderEmailAccountId = W().account.Id;
    inbox.QvxUserId = kUser;
    inbox.FolderType = "inbox";
    inbox.Name = "INBOX";
    inbox.FullName = "INBOX";
    ASSERT_TRUE(store::AddEmailFolder(inbox).ok());
  }
  static void TearDownTestSuite() {
    // The pooled connections lead to this server, so they are closed before it is deleted.
    sync::DeleteAllImapConnectionPools();
    delete dovecot_;
    dovecot_ = nullptr;
  }
  // Puts back what single tests change: the service tokens, the account's IsAuthenticated flag,
  // and the fake's scripted faults and recorded requests. Without this, the test that signs out
  // would affect those after it.
  void SetUp() override {
    RelayEnvironment::UseServiceTokens();
    // Points the incoming side of the account's settings at the Dovecot started for this suite.
    auto s = WithIncomingPeer(store::GetEmailSettingsByEmailAccountId(W().account.Id).value(), dovecot_->imap_port());
    s.IsAuthenticated = 1;
    ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
    R().fake->ClearFaults();
    R().fake->ClearRequests();
  }

  // A message the service holds for alice's mailbox; returns its serial number.
  static std::string AddRelayed(const std::string& subject, const std::string& password_attachment = "") {
    return R().fake->WithState([&](test::FakeState& s) {
      test::FakeRelayed r;
      r.id = s.NewId();
      // A fresh serial for each message keeps the lookups apart in the shared mailbox.
      r.serial_num = "s" + base::NewUniqueId();
      r.from = "carol@elsewhere.test";
      r.subject = subject;
      r.body = "-----BEGIN PGP MESSAGE-----\n\nwcBMA\n-----END PGP MESSAGE-----\n";
      // This is 14 Nov 2023 22:13:20 UTC, the moment the first test expects in the Date line.
      r.time_sent = 1700000000;
      r.password_attachment = password_attachment;
      r.recipients.To.push_back({"alice@example.test", "Alice"});
      // A blind recipient, there to check that the address is kept in the rows but not written
      // into the message.
      r.recipients.Bcc.push_back({"hidden@elsewhere.test", ""});
      // The starting state. It turns into "delivered" once the service accepts the report for this
      // mailbox.
      r.delivery["alice@example.test"] = "received";
      s.relayed.push_back(r);
      return r.serial_num;
    });
  }

  // Gives the delivery state for alice's address, or an empty string if the service holds no
  // message with this serial.
  static std::string DeliveryOf(const std::string& serial) {
    return R().fake->WithState([&](test::FakeState& s) {
      for (const auto& r : s.relayed) {
        if (r.serial_num == serial) return r.delivery.at("alice@example.test");
      }
      return std::string();
    });
  }

  // The INBOX messages that carry the serial number.
  static std::vector<std::string> InInbox(const std::string& serial) {
    std::vector<std::string> out;
    // A maildir keeps fresh deliveries in new and moves them to cur once a client has seen them,
    // so a copy may be in either.
    for (const char* sub : {"/cur", "/new"}) {
      const std::string dir = dovecot_->Maildir("alice", "INBOX") + sub;
      // Iterating over a directory that does not exist would throw.
      if (!std::filesystem::exists(dir)) continue;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string body = base::ReadFile(e.path().string()).value_or("");
        // The maildir keeps the lines as the server stores them (LF or CR LF).
        const auto at = body.find("QVX-Message-ID: " + serial);
        // 16 is the length of "QVX-Message-ID: ", so end is the position just after the serial. A
        // line break must follow there, or a serial would also match a longer one that begins with
        // it. If the header is not found, at is npos and this sum means nothing, which is why the
        // condition tests at first.
        const auto end = at + 16 + serial.size();
        if (at != std::string::npos && end < body.size() && (body[end] == '\r' || body[end] == '\n')) {
          out.push_back(body);
        }
      }
    }
    return out;
  }

  // A failed query gives an empty list, so it shows up in the tests as a wrong row count.
  static std::vector<store::QvxEmail> Rows(const std::string& serial) {
    return store::QueryRows<store::QvxEmail>("SELECT * FROM email WHERE qvx_message_id = ?", {store::Value(serial)})
        .value_or(std::vector<store::QvxEmail>{});
  }

  static inline qvx::testing::DovecotServer* dovecot_ = nullptr;
};

TEST_F(IntakeTest, ARelayedMessageLandsOnceInTheInboxAndIsReported) {
  const std::string serial = AddRelayed(Unique("relayed to me"));
  SynchEncryptedEmailsWithImap(Sync(), kUser);
  auto copies = InInbox(serial);
  ASSERT_EQ(copies.size(), 1u);
  const std::string& m = copies[0];
  // Made from the service's time_sent, not from the time of the intake.
  EXPECT_NE(m.find("Date: Tue, 14 Nov 2023 22:13:20 +0000"), std::string::npos) << m;
  EXPECT_NE(m.find("multipart/encrypted"), std::string::npos);
  EXPECT_NE(m.find("@elsewhere.test>"), std::string::npos);  // a Message-ID on the sender's domain
  EXPECT_EQ(m.find("hidden@elsewhere.test"), std::string::npos);  // no Bcc line
  EXPECT_EQ(DeliveryOf(serial), "delivered");

  auto rows = Rows(serial);
  ASSERT_EQ(rows.size(), 1u);
  // Set only after the service has accepted the report; the lost-report test sees 0 here.
  EXPECT_EQ(rows[0].SynchedWithApi, 1);
  EXPECT_NE(rows[0].ImapSynchId, 0);
  EXPECT_EQ(rows[0].IsRead, 0);
  // The row holds the Message-ID without angle brackets, while the header line has them.
  EXPECT_NE(m.find("Message-ID: <" + rows[0].MessageId + ">"), std::string::npos);
  auto data = store::GetQvxEmailDataByMessageId(rows[0].EmailAccountId, rows[0].MessageId).value();
  EXPECT_EQ(data.ContentType, "multipart/encrypted;");
  // Readable and writable by the owner alone. The mask leaves only the nine permission bits, so
  // that special bits do not disturb the comparison.
  EXPECT_EQ(std::filesystem::status(data.EncryptedDataFileName).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::vector<std::string> roles;
  for (const auto& r : store::GetEmailRecipientsByMessageId(rows[0].MessageId)) roles.push_back(r.RecipientType);
  // Sorted so that the check does not depend on the order in which the store returns recipients.
  std::sort(roles.begin(), roles.end());
  EXPECT_EQ(roles, (std::vector<std::string>{"Bcc", "From", "To"}));

  // A second intake adds nothing.
  SynchEncryptedEmailsWithImap(Sync(), kUser);
  EXPECT_EQ(InInbox(serial).size(), 1u);
  EXPECT_EQ(Rows(serial).size(), 1u);
}

TEST_F(IntakeTest, ALostReportNeverGivesASecondInboxCopy) {
  const std::string serial = AddRelayed(Unique("report lost"));
  test::FakeFault lost;
  lost.method = "PUT";
  lost.path = "encrypted_emails/" + serial;
  // The report is sent but gets no answer, so the client cannot tell whether it arrived. In the
  // fake the state stays "received".
  lost.kind = test::FakeFault::Kind::kNoAnswer;
  R().fake->Script(lost);
  SynchEncryptedEmailsWithImap(Sync(), kUser);
  // The copy is in the mailbox although the report failed, so the append comes before the report.
  // This is the state in which a careless second intake would append again.
  EXPECT_EQ(InInbox(serial).size(), 1u);
  EXPECT_EQ(DeliveryOf(serial), "received");
  ASSERT_EQ(Rows(serial).size(), 1u);
  // Remembered to show that the next intake keeps the same row and does not make a new one with
  // another Message-ID.
  const std::string message_id = Rows(serial)[0].MessageId;
  EXPECT_EQ(Rows(serial)[0].SynchedWithApi, 0);

  // The next intake finds the copy by its header and only reports it.
  SynchEncryptedEmailsWithImap(Sync(), kUser);
  EXPECT_EQ(InInbox(serial).size(), 1u);
  EXPECT_EQ(DeliveryOf(serial), "delivered");
  auto rows = Rows(serial);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].MessageId, message_id);
  EXPECT_EQ(rows[0].SynchedWithApi, 1);
}

// The service retires the old refresh token when it renews the pair: a delivery report
// renewed and then refused, by the intake or by a status refresh, still leaves the new pair
// stored for the next call.
TEST_F(IntakeTest, APairRenewedDuringARefusedReportIsKept) {
  const std::string serial = AddRelayed(Unique("report refused"));
  // Two faults for the same report, used in order: the 401 makes the client renew its token pair
  // and try again, and the 500 then refuses that second try.
  auto renew_then_refuse = [&] {
    R().fake->Script({"PUT", "encrypted_emails/" + serial, test::FakeFault::Kind::kAnswer, 401,
                      R"({"error":"invalid_token","error_description":"expired"})"});
    R().fake->Script({"PUT", "encrypted_emails/" + serial, test::FakeFault::Kind::kAnswer, 500});
  };
  // True if the fake still accepts both tokens of the stored sign-in. Keeping the old pair would
  // fail here, because the service drops the old refresh token on renewal.
  auto pair_is_live = [] {
    const auto token = store::GetCurrentSignin().token;
    return token && R().fake->WithState([&](test::FakeState& s) {
      return s.access_tokens.count(token->ServerToken) == 1 && s.refresh_tokens.count(token->ServerRefreshToken) == 1;
    });
  };
  renew_then_refuse();
  SynchEncryptedEmailsWithImap(Sync(), kUser);
  EXPECT_EQ(DeliveryOf(serial), "received");
  EXPECT_TRUE(pair_is_live()) << "intake";
  renew_then_refuse();
  // Stops the test if the row is missing, since the next statement indexes it.
  ASSERT_EQ(Rows(serial).size(), 1u);
  (void)SyncWithAPI(Rows(serial)[0]);
  EXPECT_EQ(DeliveryOf(serial), "received");
  EXPECT_TRUE(pair_is_live()) << "status refresh";
  // The kept pair serves the next refresh, whose report goes with the pair its first call renewed.
  R().fake->ExpireAccessTokens();
  // With the access tokens expired, this call can only succeed by using the stored refresh token,
  // which shows that the kept pair works and is not merely present.
  ASSERT_TRUE(SyncWithAPI(Rows(serial)[0]).ok());
  EXPECT_EQ(DeliveryOf(serial), "delivered");
  EXPECT_TRUE(pair_is_live());
}

TEST_F(IntakeTest, ItemsThatAreNotForAnAuthenticatedMailboxAreLeft) {
  const std::string serial = AddRelayed(Unique("not authenticated"));
  auto s = store::GetEmailSettingsByEmailAccountId(W().account.Id).value();
  // The item stays at the service while the mailbox is not authenticated: no append and no row.
  s.IsAuthenticated = 0;
  ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
  SynchEncryptedEmailsWithImap(Sync(), kUser);
  EXPECT_TRUE(InInbox(serial).empty());
  EXPECT_TRUE(Rows(serial).empty());
  // Nobody signed in: nothing is fetched.
  s.IsAuthenticated = 1;
  // Restored so that the missing sign-in is the only reason left for the second intake to do
  // nothing.
  ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
  store::ClearOauthAccessToken();
  // The first intake may have fetched the list, so its requests are cleared before the check that
  // none is made.
  R().fake->ClearRequests();
  SynchEncryptedEmailsWithImap(Sync(), kUser);
  EXPECT_TRUE(Received("GET", "/encrypted_emails").empty());
  EXPECT_TRUE(Rows(serial).empty());
}

// A request that another user queued (before a sign-out, say) starts an intake of the
// signed-in user: it reads and writes that user's mail only.
TEST_F(IntakeTest, AnIntakeIsTheSignedInUsersWhoeverAskedForIt) {
  const std::string serial = AddRelayed(Unique("asked by another"));
  // The id passed in belongs to another user, while the token in the store is still kUser's. The
  // row checked below must carry kUser and that user's account.
  SynchEncryptedEmailsWithImap(Sync(), kOtherUser);
  EXPECT_EQ(InInbox(serial).size(), 1u);
  auto rows = Rows(serial);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].QvxUserId, kUser);
  EXPECT_EQ(rows[0].EmailAccountId, W().account.Id);
  EXPECT_EQ(DeliveryOf(serial), "delivered");
}

TEST_F(IntakeTest, SyncWithApiReportsTheMailboxAndKeepsTheUid) {
  const std::string serial = AddRelayed(Unique("status refresh"));
  test::FakeFault lost;
  lost.method = "PUT";
  lost.path = "encrypted_emails/" + serial;
  // Here the service answers with an error, which leaves the copy filed and the row unreported,
  // ready for SyncWithAPI to finish.
  lost.status = 500;
  R().fake->Script(lost);
  SynchEncryptedEmailsWithImap(Sync(), kUser);
  // Taken before the UID is set, so this struct is out of date by the time it is passed to
  // SyncWithAPI. Writing the whole struct back would wipe out the 77.
  auto row = Rows(serial).at(0);
  // Synchronisation gives the row its UID meanwhile; the refresh must not undo it.
  ASSERT_TRUE(store::Exec("UPDATE email SET unique_identifier = '77' WHERE id = ?", {store::Value(row.Id)}).ok());
  ASSERT_TRUE(SyncWithAPI(row).ok());
  auto after = store::GetQvxEmailById(row.Id).value();
  EXPECT_EQ(after.UniqueIdentifier, "77");
  EXPECT_EQ(after.SynchedWithApi, 1);
  EXPECT_NE(after.ImapSynchId, 0);
  EXPECT_EQ(DeliveryOf(serial), "delivered");
}

// A small HTTPS server (Python, the SMTP peer's localhost certificate) serving one folder.
class HttpsFiles {
 public:
  // Starts the server in a child process and returns once the port accepts connections or the wait
  // runs out. The caller has to check Up() before relying on it.
  explicit HttpsFiles(const std::string& folder) : port_(test::FreePort()) {
    // The certificate and key are expected in the same folder as the peer's CA file.
    const std::string certs = std::filesystem::path(W().peer->ca_file()).parent_path().string();
    // Put together before the fork, so the child has nothing to do but exec.
    const std::string script =
        "import http.server, ssl, functools\n"
        "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory='" + folder + "')\n"
        "s = http.server.HTTPServer(('127.0.0.1', " + std::to_string(port_) + "), h)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "c.load_cert_chain('" + certs + "/server.pem', '" + certs + "/server.key')\n"
        "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
        "s.serve_forever()\n";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
      // Reached only if python3 could not be started. _exit ends the child without running the
      // destructors and exit handlers it inherited from the test process.
      _exit(127);
    }
    // Python may take a while to start on a busy machine.
    for (int i = 0; i < 600 && !Listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~HttpsFiles() {
    // pid_ is -1 if the fork failed, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Collects the child so that it does not remain as a zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Up() const { return Listening(); }
  std::string Url(const std::string& name) const { return "https://localhost:" + std::to_string(port_) + "/" + name; }

 private:
  // Tries a real connection with a new socket each time, so true means that something accepts on
  // the port.
  bool Listening() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }
  int port_;
  pid_t pid_ = -1;
};

TEST_F(IntakeTest, APasswordFileIsFetchedOverHttpsAndTravelsInTheAppendedMessage) {
  const std::string folder = W().home->path() + "/served";
  ASSERT_TRUE(base::MakeDirs(folder).ok());
  ASSERT_TRUE(base::WriteFileAtomic(folder + "/pw.enc", "-----BEGIN PGP MESSAGE-----\n\npassword file\n-----END PGP MESSAGE-----\n").ok());
  HttpsFiles server(folder);
  ASSERT_TRUE(server.Up()) << "the HTTPS file server did not start";
  // Makes the test certificate's CA known to the HTTPS client. It is set for this intake only and
  // removed before the first ASSERT that follows, which could otherwise leave it set for later
  // tests.
  setenv("QVX_EXTRA_CA_FILE", W().peer->ca_file().c_str(), 1);
  const std::string serial = AddRelayed(Unique("with password"), server.Url("pw.enc"));
  // Only https is fetched: a plain address fails the item, which waits.
  const std::string plain = AddRelayed(Unique("plain password address"), "http://localhost:1/pw.enc");
  SynchEncryptedEmailsWithImap(Sync(), kUser);
  unsetenv("QVX_EXTRA_CA_FILE");
  auto copies = InInbox(serial);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0].find("message2.enc"), std::string::npos);
  // The part may be appended as plain text or as Base64. Twenty Base64 characters stand for
  // exactly 15 bytes, so they do not depend on what follows the opening line.
  EXPECT_TRUE(copies[0].find("password file") != std::string::npos ||
              copies[0].find(base::Base64Encode("-----BEGIN PGP MESSAGE-----").substr(0, 20)) != std::string::npos)
      << copies[0];
  auto rows = Rows(serial);
  ASSERT_EQ(rows.size(), 1u);
  auto data = store::GetQvxEmailDataByMessageId(rows[0].EmailAccountId, rows[0].MessageId).value();
  // The stored file holds the fetched bytes as they were served, whichever encoding the message
  // used.
  EXPECT_EQ(base::ReadFile(data.PasswordDataFileName).value_or(""),
            "-----BEGIN PGP MESSAGE-----\n\npassword file\n-----END PGP MESSAGE-----\n");
  // The refused address holds back only its own item: no copy is made, no delivery is reported,
  // and the other message still lands.
  EXPECT_TRUE(InInbox(plain).empty());
  EXPECT_EQ(DeliveryOf(plain), "received");
}

// The clock time is written as given and the offset is only reformatted: 22:13:20+05:30 stays
// 22:13:20 +0530 and does not become 16:43:20 +0000. Z turns into +0000, and text that is no time
// gives an empty string.
TEST(ServiceDate, KeepsTheZoneTheServiceWrote) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"2023-11-14T22:13:20Z", "Tue, 14 Nov 2023 22:13:20 +0000"},
      {"2023-11-14T22:13:20+05:30", "Tue, 14 Nov 2023 22:13:20 +0530"},
      {"2023-11-15T01:00:00-02:00", "Wed, 15 Nov 2023 01:00:00 -0200"},
      {"not a time", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceDateText(c.in), c.want) << c.in;
}

// The encrypted-mail queue's consumer runs the intake for a request that names a user, and
// skips one without.
TEST_F(IntakeTest, TheEncryptedMailQueuesConsumerRunsTheIntakeForARequestWithAUser) {
  jobs::JobRegistry registry;
  AddEncryptedMailConsumer(registry, app::SyncServicesOfRooms());
  registry.StartConsumers();
  auto& queue = jobs::Queues().PublishEncryptedEmailRequest;
  // Pushed first, so that the request without a user is ahead of the valid one in the queue. If it
  // were not skipped, the count at the end would be two.
  queue.Push({0, "ignored"});
  queue.Push({kUser, "Folder visit"});
  // Waits up to 10 seconds (500 times 20 ms) for the consumer thread to reach the service.
  for (int i = 0; i < 500 && Received("GET", "/encrypted_emails").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The consumers are stopped before the count, so that no intake still running can add a request
  // after it.
  EXPECT_TRUE(registry.StopConsumers(std::chrono::seconds(10)));
  EXPECT_EQ(Received("GET", "/encrypted_emails").size(), 1u);
}

}  // namespace
}  // namespace qvx::relay::testing

// A main of its own is needed to register the environment that W() and R() draw on. GoogleTest
// takes ownership of it and sets it up before the first suite.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new qvx::relay::testing::RelayEnvironment());
  return RUN_ALL_TESTS();
}
