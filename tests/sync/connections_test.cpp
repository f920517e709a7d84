// Account connections against a real Dovecot: security types, password and XOAUTH2 logins,
// the failed-login count and its event, the pool's limit and the hosts never reused.
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "keys/stored_secret.hpp"
#include "support/local_signin.hpp"
#include "sync/internal.hpp"
#include "sync_fixture.hpp"

namespace qvx::sync::testing {
namespace {

using namespace std::chrono_literals;

// Connections to this host are never kept (read once, before the first look-up).
const bool kNeverReuseHostSet = (::setenv("QVX_QVX_IMAP_HOST", "127.0.0.1", 1), true);

class ConnectionsTest : public SyncTest {};

TEST_F(ConnectionsTest, SecurityTypesChooseTheTransport) {
  ASSERT_TRUE(Start());
  struct Case {
    const char* security;
    bool implicit_port;
    bool tls;
  };
  const Case cases[] = {
      {"SSL/TLS", true, true},     {"ssl", true, true},        {"STARTTLS", false, true},
      {"starttls", false, true},   {"plain", false, false},    {"NONE", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security);
    const int port = c.implicit_port ? server_->imaps_port() : server_->imap_port();
    auto account = AddAccount("alice", "alicepw", c.security, port);
    auto conn = BorrowImapConnection(services_, "test", account.Id);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    EXPECT_EQ((*conn)->IsTls(), c.tls);
    EXPECT_EQ((*conn)->State(), net::imap::ConnState::kAuthenticated);
  }
}

TEST_F(ConnectionsTest, UntrustedCertificateRefusedUnlessTheTypeAcceptsAll) {
  ASSERT_TRUE(Start());
  ::unsetenv("QVX_EXTRA_CA_FILE");  // the test CA is now unknown
  struct Case {
    const char* security;
    bool implicit_port;
    bool ok;
  };
  const Case cases[] = {
      {"SSL/TLS", true, false},
      {"STARTTLS", false, false},
      {"SSL/TLS (Accept all certificates)", true, true},
      {"STARTTLS (Accept all certificates)", false, true},
      {"ssl_accept_all", true, true},
      {"starttls_accept_all", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security);
    auto st = ValidateImapServer(c.implicit_port ? server_->imaps_port() : server_->imap_port(), "localhost",
                                 c.security, "alice", "alicepw");
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message);
    if (!st.ok()) {
      EXPECT_EQ(st.error().message, "Invalid incoming server.");
    }
  }
  ::setenv("QVX_EXTRA_CA_FILE", server_->ca_file().c_str(), 1);
  auto refused = ValidateImapServer(server_->imaps_port(), "localhost", "SSL/TLS", "alice", "wrong");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message, "Invalid incoming server.");  // the server's own answer
}

TEST_F(ConnectionsTest, FailedLoginsAreCountedAndEachRefusalReported) {
  ASSERT_TRUE(Start());
  auto account = AddAccount("bob", "not-bobs-password");
  EXPECT_FALSE(BorrowImapConnection(services_, "test", account.Id).ok());
  EXPECT_EQ(Settings(account).FailedLoginAttempt, 1);
  ASSERT_EQ(events_.AuthFailures(), 1u);
  EXPECT_FALSE(events_.LastFailureUsedOauth());
  // A password that cannot be decrypted fails without counting.
  UpdateSettings(account, [](store::EmailSettings& s) {
    s.IncomingPassword = "-----BEGIN PGP MESSAGE-----\n\nbm90IGEgbWVzc2FnZQ==\n-----END PGP MESSAGE-----\n";
  });
  EXPECT_FALSE(BorrowImapConnection(services_, "test", account.Id).ok());
  EXPECT_EQ(Settings(account).FailedLoginAttempt, 1);
  // A success resets the count; the user's other settings are left as they are.
  UpdateSettings(account, [](store::EmailSettings& s) {
    s.IncomingPassword = "bobpw";
    s.OutgoingServerHost = "smtp.example.org";
  });
  {
    auto conn = BorrowImapConnection(services_, "test", account.Id);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
  }
  EXPECT_EQ(Settings(account).FailedLoginAttempt, 0);
  EXPECT_EQ(Settings(account).OutgoingServerHost, "smtp.example.org");
  // Unauthenticated settings are refused on every call, also with a pool in place.
  UpdateSettings(account, [](store::EmailSettings& s) { s.IsAuthenticated = 0; });
  auto refused = BorrowImapConnection(services_, "test", account.Id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Invalid Email Settings");
}

// The server stops taking the stored password (changed elsewhere). Every folder's counter
// refresh borrows a connection of its own: without a pause each would log in and fail again.
TEST_F(ConnectionsTest, ARefusedPasswordIsTriedOncePerPauseAndThePauseDoubles) {
  ASSERT_TRUE(Start());
  StepLoginClockByHand();
  auto account = AddAccount("alice");
  ASSERT_TRUE(JustSyncFolders(services_, account, Settings(account)).ok());
  ASSERT_GE(Folders(account).size(), 5u);
  // The password changes on the server; the connections logged in before are gone.
  const std::string users = server_->root() + "/users";
  std::string text;
  {
    std::ifstream in(users);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string before = "alice:{PLAIN}alicepw:";
  ASSERT_NE(text.find(before), std::string::npos);
  text.replace(text.find(before), before.size(), "alice:{PLAIN}changed-pw:");
  std::ofstream(users, std::ios::trunc) << text;
  // The server reads its user file again at most once a second.
  bool taken = false;
  for (int i = 0; i < 100 && !taken; ++i) {
    taken = ValidateImapServer(server_->imaps_port(), "localhost", "SSL/TLS", "alice", "changed-pw").ok();
    if (!taken) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(taken);
  DeleteImapConnectionPool(account.Id);

  struct Step {
    int advance;      // seconds the clock moves before the checks
    int checks;       // mail checks of all folders
    int failed;       // refused logins so far
  };
  const Step steps[] = {
      {0, 4, 1},   // the first refusal holds the stored password back
      {59, 2, 1},  // ... for a minute
      {1, 3, 2},   // then one try, refused: the pause doubles
      {60, 1, 2},
      {60, 2, 3},
  };
  for (const auto& step : steps) {
    login_seconds_ += step.advance;
    SCOPED_TRACE(login_seconds_.load());
    for (int i = 0; i < step.checks; ++i) FetchAllEmailFoldersStatus(services_, kUser, account.Id, "");
    EXPECT_EQ(Settings(account).FailedLoginAttempt, step.failed);
    // One event per refusal, none for the borrowers held back.
    EXPECT_EQ(events_.AuthFailures(), static_cast<std::size_t>(step.failed));
  }
  // New settings are tried at once.
  UpdateSettings(account, [](store::EmailSettings& s) { s.IncomingPassword = "changed-pw"; });
  {
    auto conn = BorrowImapConnection(services_, "test", account.Id);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
  }
  EXPECT_EQ(Settings(account).FailedLoginAttempt, 0);
  EXPECT_EQ(events_.AuthFailures(), 3u);

  // Borrowers that log in at the same time and are all refused make one refusal: one event,
  // and the pause after it is the first one.
  UpdateSettings(account, [](store::EmailSettings& s) { s.IncomingPassword = "wrong-again"; });
  DeleteImapConnectionPool(account.Id);
  const auto borrow_together = [&] {
    std::vector<std::thread> borrowers;
    for (int i = 0; i < 5; ++i)
      borrowers.emplace_back([&] { (void)BorrowImapConnection(services_, "test", account.Id); });
    for (auto& t : borrowers) t.join();
  };
  borrow_together();
  EXPECT_EQ(events_.AuthFailures(), 4u);
  const auto failed = Settings(account).FailedLoginAttempt;
  login_seconds_ += 60;
  borrow_together();
  EXPECT_EQ(Settings(account).FailedLoginAttempt, failed + 1);
  EXPECT_EQ(events_.AuthFailures(), 5u);
}

TEST_F(ConnectionsTest, ExpiredOauthTokenIsRenewedOnce) {
  ASSERT_TRUE(Start());
  test::SignInLocalUser(kUser);  // the owner whose password key pair keeps the tokens
  StepLoginClockByHand();
  auto account = AddAccount("alice");
  UpdateSettings(account, [](store::EmailSettings& s) {
    s.UseOauth = 1;
    s.AccessToken = "expired-token";
    s.RefreshToken = "refresh-1";
    s.EmailProvider = store::Providers().GoogleProviderName;
    s.FailedLoginAttempt = 2;
  });
  // The renewal fails: the first refusal is returned and counted.
  auto refused = BorrowImapConnection(services_, "test", account.Id);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(Settings(account).FailedLoginAttempt, 3);
  EXPECT_EQ(events_.AuthFailures(), 1u);
  EXPECT_TRUE(events_.LastFailureUsedOauth());

  // The refused token is tried again once the pause after the refusal is over.
  renewed_token_ = OauthToken{"test-access-token-alice", "refresh-2", 1900000000};
  EXPECT_FALSE(BorrowImapConnection(services_, "test", account.Id).ok());
  EXPECT_EQ(renewals_.size(), 1u);
  login_seconds_ += 60;
  auto conn = BorrowImapConnection(services_, "test", account.Id);
  ASSERT_TRUE(conn.ok()) << conn.error().message;
  EXPECT_EQ((*conn)->State(), net::imap::ConnState::kAuthenticated);
  ASSERT_EQ(renewals_.size(), 2u);
  EXPECT_EQ(renewals_.back(), "google|refresh-1");
  auto s = Settings(account);
  // Stored encrypted for the account's owner.
  EXPECT_EQ(s.AccessToken.rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);
  EXPECT_EQ(keys::ReadStoredSecret(kUser, s.AccessToken).value_or(""), "test-access-token-alice");
  EXPECT_EQ(keys::ReadStoredSecret(kUser, s.RefreshToken).value_or(""), "refresh-2");
  EXPECT_EQ(s.TokenExpiresAt, 1900000000);
  EXPECT_EQ(s.FailedLoginAttempt, 0);
}

TEST_F(ConnectionsTest, SixthBorrowerWaitsForOneOfFive) {
  ASSERT_TRUE(Start());
  auto account = AddAccount("carol", "carolpw");
  std::vector<ImapConnection> held;
  for (int i = 0; i < 5; ++i) {
    auto conn = BorrowImapConnection(services_, "test", account.Id);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    held.push_back(std::move(*conn));
  }
  std::atomic<bool> got{false};
  std::thread sixth([&] {
    auto conn = BorrowImapConnection(services_, "test", account.Id);
    got = conn.ok();
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(got);
  auto pool = GetImapConnection(services_, account.Id);
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ((*pool)->ActiveCount(), 5);
  (void)held.back().Close();
  sixth.join();
  EXPECT_TRUE(got);
  EXPECT_LE((*pool)->ActiveCount(), 5);
}

TEST_F(ConnectionsTest, NeverReuseHostsAndDroppedPoolsKeepNothing) {
  ASSERT_TRUE(Start());
  auto account = AddAccount("alice");
  UpdateSettings(account, [](store::EmailSettings& s) { s.IncomingServerHost = "127.0.0.1"; });
  auto pool = GetImapConnection(services_, account.Id);
  ASSERT_TRUE(pool.ok());
  for (int i = 0; i < 2; ++i) {
    auto conn = BorrowImapConnection(services_, "test", account.Id);
    ASSERT_TRUE(conn.ok()) << conn.error().message;
    (void)conn->Close();
    EXPECT_EQ((*pool)->IdleCount(), 0);
    EXPECT_EQ((*pool)->ActiveCount(), 0);
  }

  auto other = AddAccount("carol", "carolpw");
  auto idle = BorrowImapConnection(services_, "test", other.Id);
  auto borrowed = BorrowImapConnection(services_, "test", other.Id);
  ASSERT_TRUE(idle.ok() && borrowed.ok());
  (void)idle->Close();
  auto old_pool = borrowed->P();
  ASSERT_EQ(old_pool->IdleCount(), 1);
  DeleteImapConnectionPool(other.Id);
  EXPECT_EQ(old_pool->IdleCount(), 0);  // closed at once
  EXPECT_EQ(old_pool->ActiveCount(), 1);
  (void)borrowed->Close();  // comes back to a dropped pool: not kept
  EXPECT_EQ(old_pool->IdleCount(), 0);
  EXPECT_EQ(old_pool->ActiveCount(), 0);
  auto fresh = GetImapConnection(services_, other.Id);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->get(), old_pool.get());
}

TEST(ConnectionOptions, SecurityTypesAndPorts) {
  using net::imap::Security;
  struct Case {
    const char* type;
    std::int64_t port;
    Security security;
    bool accept_any;
  };
  const Case cases[] = {
      {"STARTTLS", 143, Security::kStartTls, false},
      {"STARTTLS", 993, Security::kTls, false},  // the implicit-TLS port stays implicit
      {"starttls_accept_all", 587, Security::kStartTls, true},
      {"STARTTLS (Accept all certificates)", 143, Security::kStartTls, true},
      {"SSL/TLS", 993, Security::kTls, false},
      {"ssl_accept_all", 993, Security::kTls, true},
      {"SSL/TLS (Accept all certificates)", 993, Security::kTls, true},
      {"plain", 143, Security::kPlain, false},
      {"NONE", 143, Security::kPlain, false},
      {"", 993, Security::kTls, false},
  };
  for (const auto& c : cases) {
    auto o = internal::ImapClientOptions("imap.example.org", c.port, c.type, false);
    EXPECT_EQ(o.security, c.security) << c.type << " " << c.port;
    EXPECT_EQ(o.tls.accept_any_certificate, c.accept_any) << c.type;
    EXPECT_EQ(o.tls.min_version, net::TlsVersion::kDefault);
  }
  auto pinned = internal::ImapClientOptions("imap.example.org", 993, "SSL/TLS", true);
  EXPECT_EQ(pinned.tls.min_version, net::TlsVersion::kTls1_2);
  EXPECT_EQ(pinned.tls.max_version, net::TlsVersion::kTls1_2);
}

TEST(ConnectionHelpers, AddressesAndReadStatus) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
  };
  const Case cases[] = {
      {"Ann Lee <ann@example.org>", "Ann Lee", "ann@example.org"},
      {"  ann@example.org ", "ann@example.org", "ann@example.org"},
      {"<ann@example.org>", "ann@example.org", "ann@example.org"},
      {"\"A <b>\" <ann@example.org>", "\"A <b>\"", "ann@example.org"},
  };
  for (const auto& c : cases) {
    auto [name, address] = ParseImapEmailAddress(c.text);
    EXPECT_EQ(name, c.name) << c.text;
    EXPECT_EQ(address, c.address) << c.text;
  }
  EXPECT_EQ(GetEmailReadStatus({"\\Answered", "\\SEEN"}), 1);
  EXPECT_EQ(GetEmailReadStatus({"\\Flagged"}), 0);
  EXPECT_EQ(GetEmailReadStatus({}), 0);
}

}  // namespace
}  // namespace qvx::sync::testing
