// The plain queries behind the summaries and the clean-up, on a fresh database.
#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "contacts/trusted_contacts.hpp"
#include "session/services.hpp"
#include "session/signin.hpp"
#include "session/user_sync.hpp"
#include "setup/session_work.hpp"
#include "reading/unread_count.hpp"
#include "store/account_settings.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/email_settings.hpp"
#include "store/entities.hpp"
#include "store/friendship.hpp"
#include "store/installation.hpp"
#include "store/notification.hpp"
#include "store/qvx_user.hpp"
#include "store/recipient.hpp"
#include "store/social_media.hpp"
#include "support/temp_home.hpp"

namespace qvx::store {
namespace {

// Starts each test on a new database with three users, of whom one is a friend of me_ and one is
// not. The row counts in the tests build on these three users, their three accounts and the single
// friendship.
class UserStoreTest : public ::testing::Test {
 protected:
  // The tables have to exist before the first user is added, so entities and schema come ahead of
  // the rows. Users come before the friendship, which stores their row ids.
  void SetUp() override {
    home_.SetUpUserFolders();
    ASSERT_TRUE(OpenDatabaseAt(home_.path() + "/t.sqlite", qvx::store::DropChanges).ok());
    RegisterStoreEntities();
    ASSERT_TRUE(SyncSchema().ok());
    me_ = User(10, "Ada", "Lovelace", "ada@example.org");
    friend_ = User(20, "Grace", "Hopper", "grace@example.org");
    stranger_ = User(30, "Alan", "Turing", "alan@example.org");
    Befriend(me_, friend_, "full");
  }
  // The access token is held outside the database, so closing that would not remove it; a test
  // that signs in would otherwise leave the next one signed in.
  void TearDown() override {
    ClearOauthAccessToken();
    CloseDatabase();
  }
  // Adds a user together with one enabled account. Nothing here sets Id, so the returned copy
  // relies on AddQvxUser writing the new row id into its argument; Befriend and the deletion test
  // depend on that.
  QvxUser User(std::int64_t qvx_id, const std::string& first, const std::string& last, const std::string& address) {
    QvxUser u;
    u.QvxId = qvx_id;
    u.FirstName = first;
    u.LastName = last;
    u.PrimaryEmailAddress = address;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles in void
    // functions alone.
    EXPECT_TRUE(AddQvxUser(u).ok());
    Account(qvx_id, address);
    return u;
  }
  EmailAccount Account(std::int64_t qvx_id, const std::string& address) {
    EmailAccount a;
    a.EmailAccountQvxUserId = qvx_id;
    a.EmailAccountEmail = address;
    a.EmailAccountEnabled = 1;
    EXPECT_TRUE(AddEmailAccount(a).ok());
    return a;
  }
  // Writes one direction: the owner gains a friend, the other user gets no row. FriendUserId is
  // the local row id, while ServerFriendUserId is the service's id, and the two must not be
  // swapped.
  void Befriend(const QvxUser& owner, const QvxUser& other, const std::string& trust) {
    Friendship f;
    f.UserId = owner.Id;
    f.FriendUserId = other.Id;
    f.ServerFriendUserId = other.QvxId;
    f.TrustLevel = trust;
    f.FriendshipStatus = "friend";
    EXPECT_TRUE(AddFriendship(f).ok());
  }
  // The table name is joined into the SQL text, so pass fixed names. A failed query gives -1,
  // which no expected count can equal.
  std::int64_t Rows(const std::string& table) {
    return QueryCount("SELECT COUNT(*) AS total FROM " + table).value_or(-1);
  }
  test::TempHome home_;
  QvxUser me_, friend_, stranger_;
};

TEST_F(UserStoreTest, LookupFindsOnlyTheUserAndItsFriends) {
  // A second account for the friend shows that the lookup goes by account addresses and not just
  // by the primary one.
  Account(friend_.QvxId, "grace.alias@example.org");
  struct Case {
    const char* address;
    std::int64_t qvx_id;  // 0: nobody
  } cases[] = {{"ada@example.org", 10}, {"  grace.alias@example.org ", 20}, {"alan@example.org", 0}, {"x@y.z", 0}};
  // The padded address must be trimmed to match. The stranger has a user row and an account, yet
  // the answer is nobody, since no friendship links him to me_. Nobody is a successful, empty
  // result, not an error.
  for (const auto& c : cases) {
    auto found = LookupQvxUserByEmail(me_, c.address);
    ASSERT_TRUE(found.ok()) << c.address;
    EXPECT_EQ(found->has_value() ? (*found)->QvxId : 0, c.qvx_id) << c.address;
  }
}

TEST_F(UserStoreTest, TrustTotalsFollowTheFilter) {
  // Now me_ has one full and one partial contact, so a count of 2 would mean that the trust level
  // was ignored.
  Befriend(me_, stranger_, "partial");
  std::map<std::string, std::string> filter{{"user_id", std::to_string(me_.Id)}};
  EXPECT_EQ(contacts::GetTrustedContactsTotal(filter, "full"), 1);
  EXPECT_EQ(filter["trust_level"], "full");  // left in the caller's filter
  // The filter still holds "full" from the call before, so this passes only if the argument
  // overwrites the stored level.
  EXPECT_EQ(contacts::GetTrustedContactsTotal(filter, "partial"), 1);
  // The search text matches part of a last name here and part of an address further down.
  filter["q"] = "Hopp";
  EXPECT_EQ(contacts::GetTrustedContactsTotal(filter, "full"), 1);
  filter["q"] = "alan@";
  EXPECT_EQ(contacts::GetTrustedContactsTotal(filter, "partial"), 1);
  filter["q"] = "%";  // matches itself, not everything
  // Taken as a wildcard, the percent sign would match the one full contact and give 1.
  EXPECT_EQ(contacts::GetTrustedContactsTotal(filter, "full"), 0);
  // The friendship is stored for me_ as owner, so seen from the friend's side there is no contact.
  std::map<std::string, std::string> other{{"user_id", std::to_string(friend_.Id)}};
  EXPECT_EQ(contacts::GetTrustedContactsTotal(other, "full"), 0);
}

TEST_F(UserStoreTest, UnreadCountsEachMessageOnce) {
  EXPECT_TRUE(reading::GetUnreadEmailCount().empty());  // nobody signed in
  OauthAccessToken t;
  t.ResourceOwnerId = me_.QvxId;
  t.ClientToken = "c";
  SetCurrentOauthAccessToken(t);
  const auto account = GetAllEmailAccountWithDetails(me_.QvxId, "").front();
  // Stores a message's content once and one email row per copy, each copy in a folder of its own,
  // as when a message is filed in several folders. An ASSERT in here leaves just the lambda, not
  // the test.
  auto message = [&](const std::string& id, std::int64_t sent, const std::string& from, const std::string& to,
                     int copies, int read) {
    QvxEmailData d;
    d.EmailAccountId = account.Id;
    d.MessageId = id;
    d.FromEmailAddress = from;
    d.ToEmailAddress = to;
    ASSERT_TRUE(AddQvxEmailData(d).ok());
    for (int i = 0; i < copies; ++i) {
      QvxEmail e;
      e.EmailAccountId = account.Id;
      e.QvxUserId = me_.QvxId;
      e.MessageId = id;
      e.TimeSent = sent;
      e.IsRead = read;
      e.FolderId = i + 1;
      e.Identifier = id + std::to_string(i);
      ASSERT_TRUE(AddQvxEmail(e).ok());
    }
  };
  message("<a>", 100, "x@example.org", "ada@example.org", 2, 0);  // two folders: once
  message("<b>", 100, "x@example.org", "ada@example.org", 1, 0);  // same sender and second: its own
  message("<c>", 200, "y@example.org", "bob@example.org, ada@example.org", 1, 0);  // a second recipient
  message("<d>", 300, "y@example.org", "ADA@example.org", 1, 0);  // the address in another case
  message("<e>", 400, "y@example.org", "ada@example.org", 1, 1);  // read
  message("<f>", 500, "y@example.org", "bob@example.org", 1, 0);  // not to the account
  auto counts = reading::GetUnreadEmailCount();
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].EmailAccountId, account.Id);
  // Six unread rows were stored. The two copies of the first message count once and the one
  // addressed to somebody else drops out, which leaves 4. Counting by sender and time would merge
  // the first two messages and give 3.
  EXPECT_EQ(counts[0].Total, 4);
}

TEST_F(UserStoreTest, AfterDeleteRemovesOnlyTheUsersRows) {
  const auto mine = GetAllEmailAccountWithDetails(me_.QvxId, "").front();
  const auto theirs = GetAllEmailAccountWithDetails(friend_.QvxId, "").front();
  // Gives both users the same set of rows, so that what is left afterwards shows whether the
  // clean-up kept to one user.
  for (const auto& [account, owner, id] : {std::tuple{mine.Id, me_.QvxId, "<m>"}, std::tuple{theirs.Id, friend_.QvxId, "<f>"}}) {
    EmailSettings s;
    s.EmailAccountId = account;
    ASSERT_TRUE(AddEmailSettings(s).ok());
    QvxEmail e;
    e.EmailAccountId = account;
    e.QvxUserId = owner;
    e.MessageId = id;
    e.Identifier = id;
    ASSERT_TRUE(AddQvxEmail(e).ok());
    QvxEmailData d;
    d.EmailAccountId = account;
    d.MessageId = id;
    ASSERT_TRUE(AddQvxEmailData(d).ok());
    // A recipient row gets no owner or account here, so the clean-up can tie it to the user
    // through the message id alone.
    RecipientEmail r;
    r.MessageId = id;
    ASSERT_TRUE(Add(r).ok());
    EmailAttachment att;
    att.QvxUserId = owner;
    att.MessageId = id;
    ASSERT_TRUE(Add(att).ok());
    AccountSettings settings;
    settings.QvxAccountId = owner;
    ASSERT_TRUE(AddAccountSettings(settings).ok());
    // The link ids come from the owner, 1000 and 2000, so the two users' links do not collide.
    SyncSocialMedias(owner, {{owner * 100, "twitter", "https://example.org/" + std::to_string(owner)}});
  }
  // This notification is about the user and names no receiver, so it has to be found by resource
  // type and id.
  QvxNotification about_me;
  about_me.ResourceType = "QvxUser";
  about_me.ResourceId = me_.QvxId;
  ASSERT_TRUE(AddQvxNotification(about_me).ok());

  ASSERT_TRUE(DeleteQvxUser(me_.Id).ok());
  // The user row is already gone at this point and cannot be looked up, which is why the clean-up
  // is handed both the local id and the service's id.
  AfterDeleteQvxUser(me_.Id, me_.QvxId);
  EXPECT_EQ(Rows("email_account"), 2);  // the friend's and the stranger's
  for (const char* table : {"email_settings", "email", "recipient_email", "email_attachment",
                            "account_settings", "social_media"}) {
    EXPECT_EQ(Rows(table), 1) << table;  // the friend's row alone
  }
  EXPECT_EQ(Rows("qvx_email_data"), 2);  // shared content stays
  // The single friendship belonged to the deleted user; the friend's own user row must survive, as
  // the last line checks.
  EXPECT_EQ(Rows("friendship"), 0);
  EXPECT_EQ(Rows("notifications"), 0);
  EXPECT_TRUE(GetQvxUserByQvxId(friend_.QvxId).ok());
}

TEST_F(UserStoreTest, SmallSettingsRecords) {
  // Social links: an unlisted link goes, a listed one is rewritten in place.
  SyncSocialMedias(10, {{1, "twitter", "a"}, {2, "linkedin", "b"}});
  // Link 1 is missing from the second list and is deleted; link 2 is listed again and changes from
  // "b" to "c".
  SyncSocialMedias(10, {{2, "linkedin", "c"}});
  ListQuery q;
  q.query = {{"QvxUserId", std::int64_t{10}}};
  q.limit = -1;
  auto links = GetAllSocialMedia(q);
  ASSERT_TRUE(links.ok());
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].ProfileUrl, "c");

  // General settings: one row, whatever id the argument carries.
  EXPECT_FALSE(GetGeneralSettings()->has_value());
  ASSERT_TRUE(CreateOrUpdateGeneralSettings({0, 1}).ok());
  // Id 77 matches no row, yet the existing one is updated instead of a second being added, and the
  // stored permission goes from 1 to 0.
  ASSERT_TRUE(CreateOrUpdateGeneralSettings({77, 0}).ok());
  EXPECT_EQ(Rows("general_settings"), 1);
  auto g = GetGeneralSettings()->value();
  EXPECT_TRUE(g.UserDeniedContactPermission());
  // The permission has more than two states: 0 is denied, while 2 is neither denied nor allowed,
  // so one test cannot stand in for the negation of the other.
  g.ContactPermissionAllowed = 2;
  EXPECT_FALSE(g.UserDeniedContactPermission());
  EXPECT_FALSE(g.UserAllowedContactPermission());

  // Notification totals with an operator suffix.
  for (int status : {-1, 0, 0, 1}) {
    QvxNotification n;
    n.QvxUserId = 10;
    n.Status = status;
    ASSERT_TRUE(AddQvxNotification(n).ok());
  }
  // Of the statuses -1, 0, 0 and 1, two equal 0 and three are greater than -1. The filter takes
  // values as numbers and as text.
  EXPECT_EQ(GetAllQvxNotificationTotal({{"Status", std::int64_t{0}}, {"QvxUserId", "10"}}).value_or(-1), 2);
  EXPECT_EQ(GetAllQvxNotificationTotal({{"Status__gt", "-1"}, {"QvxUserId", "10"}}).value_or(-1), 3);

  // Installation rows: the user's own, else the one made before any sign-in.
  Installation before;
  before.DeviceId = "d0";
  ASSERT_TRUE(AddInstallation(before).ok());
  // User 10 has no installation yet, so the row without a user is returned. Once there is a row of
  // the user's own it wins, although the older one is still stored.
  EXPECT_EQ(GetCurrentInstallation(10)->DeviceId, "d0");
  Installation mine;
  mine.QvxUserId = 10;
  mine.DeviceId = "d10";
  ASSERT_TRUE(AddInstallation(mine).ok());
  EXPECT_EQ(GetCurrentInstallation(10)->DeviceId, "d10");
}

TEST_F(UserStoreTest, ContactRecordsSyncWithoutSettingsOrServers) {
  service::QvxUser record;
  record.Id = 40;
  record.FirstName = "Mary";
  record.PrimaryEmailAddress = "mary@example.org";
  record.AvatarUrls.Medium = "m1";
  record.AvatarUrls.Original = "o1";
  // The record does carry an IMAP server, so the missing settings further down come from the
  // contact not being the signed-in user and not from a lack of data.
  record.Emails = {{401, true, "mary@example.org", "Mary", {{7, "", "imap", "imap.example.org", "ssl", 993, "mary"}}}};
  record.VerificationLinks = {{9, "twitter", "https://example.org/mary"}};
  auto added = session::InsertOrUpdateQvxUser(record, setup::UserSyncOfSetup());
  ASSERT_TRUE(added.ok());
  EXPECT_FALSE(added->changed);  // a new row
  const auto accounts = GetAllEmailAccountWithDetails(40, "");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_FALSE(GetEmailSettingsByEmailAccountId(accounts[0].Id).ok());  // servers only for the signed-in user
  EXPECT_FALSE(GetAccountSettingsByQvxUserId(40).ok());
  EXPECT_EQ(Rows("social_media"), 1);

  record.AvatarUrls.Original = "o2";  // the original-size picture is not compared
  auto same = session::InsertOrUpdateQvxUser(record, setup::UserSyncOfSetup());
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->changed);
  // The new picture is stored even though the result says unchanged: the flag tells about the
  // compared fields, not about whether the row was written.
  EXPECT_EQ(GetQvxUserByQvxId(40)->AvatarUrl, "o2");
  record.PrimaryEmailAddress = "";  // an empty primary address keeps the stored one
  ASSERT_TRUE(session::InsertOrUpdateQvxUser(record, setup::UserSyncOfSetup()).ok());
  EXPECT_EQ(GetQvxUserByQvxId(40)->PrimaryEmailAddress, "mary@example.org");
  record.AvatarUrls.Medium = "m2";
  record.PrimaryEmailAddress = "mary@example.org";
  // The address equals the stored one again, so the medium-size picture is what sets the flag.
  EXPECT_TRUE(session::InsertOrUpdateQvxUser(record, setup::UserSyncOfSetup())->changed);
  // Three users from the set-up plus this contact; four syncs of the same service id have not
  // added a second row.
  EXPECT_EQ(Rows("qvx_user"), 4);  // still one row for the contact
}

TEST_F(UserStoreTest, StartUpWiresTheSessionServices) {
  EXPECT_TRUE(app::WireSession(app::SyncServicesOfRooms()).ok());
  // An empty member is named, and start-up fails with that error.
  session::Services services = app::SessionServicesOfApp(app::SyncServicesOfRooms());
  // Two members are emptied to show that the check gathers the missing ones into one message
  // instead of stopping at the first.
  services.seal.Open = nullptr;
  services.on_change = nullptr;
  const auto st = services.Check();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "session services missing: seal.Open, on_change");
  // Without a settings row the interval is -1, so callers must treat that as "not set" and not as
  // a length of time. Once the row exists its value is returned.
  EXPECT_EQ(session::CheckForNewEmailInterval(me_.QvxId), -1);  // no settings yet
  AccountSettings s;
  s.QvxAccountId = me_.QvxId;
  s.CheckForNewEmailInterval = 7;
  ASSERT_TRUE(AddAccountSettings(s).ok());
  EXPECT_EQ(session::CheckForNewEmailInterval(me_.QvxId), 7);
}

}  // namespace
}  // namespace qvx::store
