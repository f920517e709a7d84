// What the views and the decryption ask of the service: the sender's key (a key, no key, an
// error status, no answer), a relayed copy's state and an account-verification code.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "actions/actions.hpp"
#include "crypto/pgp.hpp"
#include "fake_service.hpp"
#include "keys/public_key_lookup.hpp"
#include "reading/decryption.hpp"
#include "reading/message_view.hpp"
#include "relay/sync_with_api.hpp"
#include "base/fs.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/qvx_user.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "service/transport.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/oauth_access_token.hpp"
#include "support/temp_home.hpp"

namespace qvx::reading {
namespace {

// Whether the current sign-in holds a pair the service still takes: a renewal retires the
// old refresh token, so a renewed pair must be stored by whoever received it.
bool PairIsLive(test::FakeService& fake) {
  // Without a current sign-in there is no pair, so the answer is false.
  const auto token = store::GetCurrentSignin().token;
  if (!token) return false;
  return fake.WithState([&](test::FakeState& s) {
    // Both halves are looked up in the service's own state. Had the store kept the old pair after
    // a renewal, its retired refresh token would be missing there and the count would be 0.
    return s.access_tokens.count(token->ServerToken) == 1 && s.refresh_tokens.count(token->ServerRefreshToken) == 1;
  });
}

TEST(SenderPublicKey, ServiceAnswersDecideRetryLater) {
  test::TempHome home;
  ASSERT_TRUE(store::OpenDatabaseAt(home.path() + "/k.sqlite", qvx::store::DropChanges).ok());
  test::FakeService fake;
  ASSERT_TRUE(fake.Start().ok());
  // The fake service must be started first, as its address is used here. The settings apply to
  // later calls throughout the process.
  service::SetClientSettings(fake.BaseUrl(), fake.options().client_id, fake.options().client_secret);
  // Keeps the calls that get no answer short; each would otherwise wait for the ordinary timeout.
  service::SetCallTimeoutForTesting(std::chrono::seconds(2));
  const auto me = fake.AddUser("me@example.org", "pw");
  const auto dan = fake.AddUser("dan@example.org", "pw");
  // Both halves are used: the public one is what the service hands out, and the private one signs
  // the message checked further down.
  const auto key = crypto::GenerateKey(R"([{"Name":"Dan","Email":"dan@example.org"}])", "", "rsa", 2048).value();
  fake.WithState([&](test::FakeState& s) {
    test::FakeKey k;
    // The key hangs on dan's user id, so a lookup by address goes through the user registered with
    // that address.
    k.user_id = dan;
    k.record.Id = 900;
    k.record.Active = true;
    k.record.KeyType = "public";
    k.record.Purpose = "email";
    k.record.Content = key.PublicKey;
    s.keys[900] = k;
    // WithState hands back what the function returns; the value is not needed here.
    return 0;
  });
  const auto tokens = fake.IssueTokens(me);
  store::OauthAccessToken row;
  row.ResourceOwnerId = me;
  row.ServerToken = tokens.Access;
  row.ServerRefreshToken = tokens.Refresh;
  row.ClientToken = "c";
  // The lookups take their tokens from the current sign-in, so it must be set before the first of
  // them.
  store::SetCurrentOauthAccessToken(row);
  store::QvxUser user;
  user.QvxId = me;

  fake.ExpireAccessTokens();  // the lookup renews the pair
  auto found = keys::GetPublicKeyByEmail(&user, "dan@example.org");
  EXPECT_EQ(found.key, key.PublicKey);
  EXPECT_TRUE(PairIsLive(fake));
  auto none = keys::GetPublicKeyByEmail(&user, "nobody@example.org");
  EXPECT_TRUE(none.key.empty());
  // The service did answer, and its answer was that there is no key, so asking again later would
  // serve no purpose.
  EXPECT_FALSE(none.retry);

  test::FakeFault down;
  // An error status says nothing about whether a key exists. The key is empty just as for an
  // unknown address, and only the retry flag tells the two apart.
  down.status = 503;
  fake.Script(down);
  auto unavailable = keys::GetPublicKeyByEmail(&user, "dan@example.org");
  EXPECT_TRUE(unavailable.key.empty());
  EXPECT_TRUE(unavailable.retry);

  test::FakeFault silent;
  silent.kind = test::FakeFault::Kind::kNoAnswer;
  // Repeated so that the silence lasts beyond the first call and also covers the signature check;
  // ClearFaults drops what is left.
  silent.times = 10;
  fake.Script(silent);
  auto quiet = keys::GetPublicKeyByEmail(&user, "dan@example.org");
  EXPECT_TRUE(quiet.retry);
  // The clear-signature check keeps the message for later while the service is silent.
  const std::string sig = crypto::SignCleartextMessageArmored(key.PrivateKey, "", "hello", false).value();
  auto check = RetryVerifySignedMessage(user, "hello", sig, "dan@example.org");
  // Not verified and to be retried is a different result from a bad signature: without the
  // sender's key nothing has been decided.
  EXPECT_FALSE(check.verified);
  EXPECT_TRUE(check.retry_later);
  fake.ClearFaults();
  // The same text and signature now verify, so the service's silence alone was the reason for the
  // earlier result.
  EXPECT_TRUE(RetryVerifySignedMessage(user, "hello", sig, "dan@example.org").verified);

  // The sign-in is shared by the process and is cleared so that the next test doesn't start with
  // this one's tokens. The database is closed before its temporary home goes out of scope.
  store::ClearOauthAccessToken();
  fake.Stop();
  store::CloseDatabase();
}

TEST(RelayedCopy, TakesTheServicesStateAndReportsDelivery) {
  test::TempHome home;
  ASSERT_TRUE(store::OpenDatabaseAt(home.path() + "/r.sqlite", qvx::store::DropChanges).ok());
  test::FakeService fake;
  ASSERT_TRUE(fake.Start().ok());
  service::SetClientSettings(fake.BaseUrl(), fake.options().client_id, fake.options().client_secret);
  const auto me = fake.AddUser("me@example.org", "pw");
  const auto ann = fake.AddUser("ann@example.org", "pw");
  fake.WithState([&](test::FakeState& s) {
    test::FakeRelayed r;
    r.id = 1;
    // The link between the service's record and the local copy, whose QvxMessageId holds the same
    // text.
    r.serial_num = "SER1";
    r.sender_id = ann;
    r.from = "ann@example.org";
    r.subject = "Relayed";
    r.expiration_time = "2027-01-01T00:00:00Z";
    // Keyed by recipient address, which must be that of the local account for the delivery report
    // to reach this entry.
    r.delivery["me@example.org"] = "sent";
    s.relayed.push_back(r);
    return 0;
  });
  const auto tokens = fake.IssueTokens(me);
  store::OauthAccessToken row;
  row.ResourceOwnerId = me;
  row.ServerToken = tokens.Access;
  row.ServerRefreshToken = tokens.Refresh;
  row.ClientToken = "c";
  store::SetCurrentOauthAccessToken(row);
  store::EmailAccount account;
  account.EmailAccountEmail = "me@example.org";
  account.EmailAccountQvxUserId = me;
  ASSERT_TRUE(store::AddEmailAccount(account).ok());
  store::QvxEmail copy;
  // Uses the Id that AddEmailAccount filled in, so the account has to be stored before the copy.
  copy.EmailAccountId = account.Id;
  copy.QvxUserId = me;
  copy.Identifier = "relayed-copy";
  copy.QvxMessageId = "SER1";
  ASSERT_TRUE(store::AddQvxEmail(copy).ok());

  // Changes the object passed as well as the stored row, which is why both are checked below.
  ASSERT_TRUE(relay::SyncWithAPI(copy).ok());
  EXPECT_EQ(copy.SynchedWithApi, 1);
  // The expiry "2027-01-01T00:00:00Z" in seconds since 1970, read as UTC.
  EXPECT_EQ(copy.ExpiresAt, 1798761600);
  EXPECT_FALSE(copy.NonQvxStatus.empty());
  EXPECT_EQ(store::GetQvxEmailById(copy.Id)->SynchedWithApi, 1);
  // The entry began as "sent", so the sync has also reported the arrival to the service.
  EXPECT_EQ(fake.WithState([](test::FakeState& s) { return s.relayed[0].delivery["me@example.org"]; }), "delivered");

  // Changed only in memory, which is enough, as the sync takes the serial number from the object
  // it is given.
  copy.QvxMessageId = "UNKNOWN";
  auto failed = relay::SyncWithAPI(copy);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "API failure");

  store::ClearOauthAccessToken();
  fake.Stop();
  store::CloseDatabase();
}

TEST(MessageView, AnswersTheServicesVerificationCodeOnce) {
  test::TempHome home;
  ASSERT_TRUE(store::OpenDatabaseAt(home.path() + "/v.sqlite", qvx::store::DropChanges).ok());
  test::FakeService fake;
  ASSERT_TRUE(fake.Start().ok());
  service::SetClientSettings(fake.BaseUrl(), fake.options().client_id, fake.options().client_secret);
  const auto me = fake.AddUser("me@example.org", "pw");
  fake.WithState([&](test::FakeState& s) {
    // The code that the service expects from this user. The message's content record carries the
    // same text, and viewing the message sends it back.
    s.users.at(me).verification_code = "CODE-1";
    return 0;
  });
  const auto tokens = fake.IssueTokens(me);
  store::OauthAccessToken row;
  row.ResourceOwnerId = me;
  row.ServerToken = tokens.Access;
  row.ServerRefreshToken = tokens.Refresh;
  row.ClientToken = "c";
  store::SetCurrentOauthAccessToken(row);
  store::QvxUser user;
  user.QvxId = me;
  // The user needs a stored row, because the verification is recorded there and read back below as
  // IsQvxUser.
  ASSERT_TRUE(store::AddQvxUser(user).ok());
  store::EmailAccount account;
  account.EmailAccountEmail = "me@example.org";
  account.EmailAccountQvxUserId = me;
  ASSERT_TRUE(store::AddEmailAccount(account).ok());
  store::EmailFolder inbox;
  inbox.Name = inbox.FullName = inbox.Identifier = "INBOX";
  inbox.FolderEmailAccountId = account.Id;
  inbox.QvxUserId = me;
  ASSERT_TRUE(store::AddEmailFolder(inbox).ok());
  store::QvxEmailData data;
  data.EmailAccountId = account.Id;
  data.QvxUserId = me;
  data.MessageId = "<verify@x>";
  data.Identifier = "verify";
  data.QvxVerificationCode = "CODE-1";
  ASSERT_TRUE(store::AddQvxEmailData(data).ok());
  store::QvxEmail copy;
  copy.EmailAccountId = account.Id;
  copy.FolderId = inbox.Id;
  copy.QvxUserId = me;
  // Ties the copy to its content record; the view finds the verification code by way of this
  // message id.
  copy.MessageId = data.MessageId;
  copy.Identifier = "verify-copy";
  copy.IsDownloaded = 1;
  ASSERT_TRUE(store::AddQvxEmail(copy).ok());

  // The views' services as start-up builds them (no OAuth account here).
  const ReadingServices views{
      relay::SyncWithAPI,
      [](const store::EmailAccount& account, const std::vector<std::string>& identifiers, const std::string& action) {
        return actions::ReadUnreadEmails(sync::SyncServices{}, account, identifiers, action);
      }};
  // Forgets earlier requests, so the count at the end covers the two views alone.
  fake.ClearRequests();
  fake.ExpireAccessTokens();  // the verification renews the pair
  ASSERT_TRUE(FormatQvxEmailDetail(views, "", "", 0, copy).has_value());
  EXPECT_TRUE(PairIsLive(fake));
  // The outcome is checked on both sides: the local user row is marked, and the service holds the
  // user as verified.
  EXPECT_EQ(store::GetQvxUserByQvxId(me)->IsQvxUser, 1);
  EXPECT_EQ(fake.WithState([&](test::FakeState& s) { return s.users.at(me).status; }), "verified");
  // Shows the same message again. With the user already marked, the code must not be sent a second
  // time.
  ASSERT_TRUE(FormatQvxEmailDetail(views, "", "", 0, copy).has_value());
  int verifies = 0;
  // Adds 1 for each request whose path contains the verification call, whatever the service
  // answered, so a refused attempt counts too.
  for (const auto& r : fake.Requests()) verifies += r.path.find("account/verify") != std::string::npos;
  EXPECT_EQ(verifies, 2);  // refused as expired and repeated once renewed; the second view asks nothing

  store::ClearOauthAccessToken();
  fake.Stop();
  store::CloseDatabase();
}

}  // namespace
}  // namespace qvx::reading
