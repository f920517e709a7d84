/*
 * Checks that an account's incoming and outgoing mail servers are registered with the service and
 * that the returned ids are kept in the settings row. The fixture runs a fake service, points the
 * client at it and stores one settings row whose Id the tests pass on. Results are read from two
 * places: the row in the database and the requests the fake recorded. A last test, without the
 * fixture, covers the display names given to older server data.
 */
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "service/transport.hpp"
#include "session/user_sync.hpp"
#include "setup/email_server_registration.hpp"
#include "store/email_settings.hpp"
#include "store_fixture.hpp"

namespace qvx::store {
namespace {

class ServerRegistrationTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base opens the database, which the insert at the end of this method needs.
    StoreTest::SetUp();
    ASSERT_TRUE(fake_.Start().ok());
    service::SetClientSettings(fake_.BaseUrl(), fake_.options().client_id, fake_.options().client_secret);
    user_ = fake_.AddUser("me@example.com", "pw");
    tokens_ = fake_.IssueTokens(user_);
    settings_.EmailAccountId = 1;
    settings_.IncomingServerType = "imap";
    settings_.IncomingServerHost = "imap.example.com";
    settings_.IncomingServerPort = 993;
    settings_.IncomingSecurityType = "SSL/TLS";
    settings_.OutgoingServerType = "smtp";
    settings_.OutgoingServerHost = "smtp.example.com";
    settings_.OutgoingServerPort = 465;
    ASSERT_TRUE(AddEmailSettings(settings_).ok());
  }
  int Count(const std::string& method) {
    int n = 0;
    // Adds 1 for each request that matches both conditions. The path is matched by substring, so
    // creating and updating a server are both found.
    for (const auto& r : fake_.Requests()) n += r.method == method && r.path.find("email_servers") != std::string::npos;
    return n;
  }
  test::FakeService fake_;
  std::int64_t user_ = 0;
  service::TokenPair tokens_;
  EmailSettings settings_;
};

TEST_F(ServerRegistrationTest, RegistersBothSidesOnceThenUpdates) {
  setup::SetEmailSettingsIncomingOutgoingId(settings_.Id, "me@example.com", tokens_, {});
  auto row = GetEmailSettingsById(settings_.Id);
  ASSERT_TRUE(row.ok());
  EXPECT_GT(row->QvxIncomingId, 0);
  EXPECT_GT(row->QvxOutgoingId, 0);
  EXPECT_NE(row->QvxIncomingId, row->QvxOutgoingId);
  EXPECT_EQ(Count("POST"), 2);

  // Forgets the first run's two POSTs, so the counts below cover the second run alone.
  fake_.ClearRequests();
  setup::SetEmailSettingsIncomingOutgoingId(settings_.Id, "me@example.com", tokens_, {});
  // Both ids are now non-zero, so each side is updated in place and keeps its id.
  EXPECT_EQ(Count("PUT"), 2);
  EXPECT_EQ(Count("POST"), 0);
  EXPECT_EQ(GetEmailSettingsById(settings_.Id)->QvxIncomingId, row->QvxIncomingId);
}

TEST_F(ServerRegistrationTest, AFailedRegistrationKeepsZeroAndARenewedPairIsStored) {
  fake_.Script({.method = "POST", .path = "email_servers", .status = 500});
  // The pair in tokens_ is now out of date, so the run has to renew it and hand the new one to the
  // callback.
  fake_.ExpireAccessTokens();
  int stored = 0;
  setup::SetEmailSettingsIncomingOutgoingId(settings_.Id, "me@example.com", tokens_,
                                            [&](const service::AccessToken& t) {
                                              ++stored;
                                              EXPECT_FALSE(t.AccessToken.empty());
                                            });
  // The number of renewals is left open; at least one must be passed on.
  EXPECT_GE(stored, 1);
  // The sum below counts the sides still at 0, so 1 means exactly one failed, whichever it was.
  auto row = GetEmailSettingsById(settings_.Id);
  // One side failed (left at 0 for the next run), the other was registered.
  EXPECT_EQ((row->QvxIncomingId == 0) + (row->QvxOutgoingId == 0), 1);
}

TEST(LegacyServerData, DisplayNames) {
  auto e = session::FixEmailServerLegacyData(4, "me@example.com", "IMAP", "h", "starttls_accept_all", 143, "u");
  EXPECT_EQ(e.ServerType, "Incoming");
  EXPECT_EQ(e.SslLevel, "STARTTLS (Accept all certificates)");
  // A level without a display name of its own comes back unchanged, even with the other fields
  // empty.
  EXPECT_EQ(session::FixEmailServerLegacyData(4, "", "smtp", "", "SSL", 0, "").SslLevel, "SSL");
}

}  // namespace
}  // namespace qvx::store
