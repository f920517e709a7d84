// Registration of an account's servers with the service, against a real IMAP server whose
// login fails while the registration waits for the service.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_service.hpp"
#include "service/transport.hpp"
#include "setup/email_server_registration.hpp"
#include "store/database.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/oauth_access_token.hpp"
#include "store/current_signin.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "support/fake_users.hpp"
#include "support/event_hub_runner.hpp"
#include "support/temp_home.hpp"
#include "sync/sync.hpp"

namespace qvx::setup {
namespace {

// Holds what a registration needs: an open database with one account and one settings row, a
// running IMAP server, and a fake service with a signed-in user. SetUp must add the account before
// the settings, because the settings row refers to the account's id.
class RegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::OpenDatabaseAt(home_.path() + "/test.sqlite", qvx::store::DropChanges).ok());
    std::string error;
    server_ = qvx::testing::DovecotServer::Start(&error);
    ASSERT_NE(server_, nullptr) << error;
    // Connection pools outlive a fixture object, so they are dropped here and again in TearDown; a
    // connection from another test could otherwise be borrowed in place of a fresh login.
    sync::DeleteAllImapConnectionPools();
    test::KeepEventHubRunning();  // a refused login is told to the interface, which nobody reads here
    ASSERT_TRUE(fake_.Start().ok());
    service::SetClientSettings(fake_.BaseUrl(), fake_.options().client_id, fake_.options().client_secret);
    const auto alice = test::SignInServiceUser(fake_, {.address = "alice@example.org", .password = "pw"});
    tokens_ = {alice.signin.ServerToken, alice.signin.ServerRefreshToken};

    account_.EmailAccountEmail = "alice@example.org";
    account_.EmailAccountQvxUserId = alice.id;
    account_.EmailAccountEnabled = 1;
    ASSERT_TRUE(store::AddEmailAccount(account_).ok());
    settings_.EmailAccountId = account_.Id;
    settings_.EmailAddress = account_.EmailAccountEmail;
    settings_.IncomingUsername = "alice";
    // Wrong on purpose: the login that the test starts from the service hook has to be refused.
    settings_.IncomingPassword = "not alice's password";
    settings_.IncomingServerType = "imap";
    settings_.IncomingServerHost = "localhost";
    settings_.IncomingServerPort = server_->imap_port();
    settings_.IncomingSecurityType = "None";
    settings_.OutgoingServerType = "smtp";
    settings_.OutgoingServerHost = "localhost";
    settings_.OutgoingServerPort = 465;
    settings_.IsAuthenticated = 1;
    ASSERT_TRUE(store::AddEmailSettings(settings_).ok());
  }
  void TearDown() override {
    sync::DeleteAllImapConnectionPools();
    store::ClearOauthAccessToken();
    store::CloseDatabase();
  }

  test::TempHome home_;
  std::unique_ptr<qvx::testing::DovecotServer> server_;
  test::FakeService fake_;
  service::TokenPair tokens_;
  store::EmailAccount account_;
  store::EmailSettings settings_;
};

// While the service takes the first registration, the IMAP login fails and counts itself in
// the settings row; saving the new record ids keeps that count.
TEST_F(RegistrationTest, NewRecordIdsKeepAFailedLoginCountedMeanwhile) {
  std::atomic<int> logins{0};
  fake_.SetAfterRequest([&](test::FakeState&, const test::RecordedRequest& r) {
    // logins++ runs last in the condition, so it counts POSTs to email_servers and nothing else.
    // The first one sees 0 and goes on to the login; the second sees 1 and returns, leaving the
    // counter at 2.
    if (r.method != "POST" || r.path.find("email_servers") == std::string::npos || logins++ > 0) return;
    EXPECT_FALSE(sync::BorrowImapConnection(sync::SyncServices{}, "registration test", account_.Id).ok());
  });
  // Registers the incoming and the outgoing server; the hook above fires inside this call, so the
  // failed login is stored before the new ids are.
  SetEmailSettingsIncomingOutgoingId(settings_.Id, account_.EmailAccountEmail, tokens_, {});
  EXPECT_EQ(logins, 2);
  auto row = store::GetEmailSettingsById(settings_.Id);
  ASSERT_TRUE(row.ok());
  EXPECT_GT(row->QvxIncomingId, 0);
  EXPECT_GT(row->QvxOutgoingId, 0);
  // A save that wrote back a whole row read before the login would undo this count.
  EXPECT_EQ(row->FailedLoginAttempt, 1);
  EXPECT_EQ(row->IncomingPassword, "not alice's password");
}

}  // namespace
}  // namespace qvx::setup
