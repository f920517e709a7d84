/*
 * Exercises the upgrade step that wipes mail from a store whose recorded app version is below
 * 2.1.1. One test pins how version strings are parsed and ordered, since that order decides
 * whether the wipe runs. The fixture fills a fresh database and two folders with things that must
 * go and things that must stay. Each migration test seeds a version, runs the step and counts what
 * is left, while the callback's counter tells a wipe from a run that did nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "store/conversation.hpp"
#include "store/email.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/migration.hpp"
#include "store/task.hpp"
#include "store_fixture.hpp"

namespace qvx::store {
namespace {

namespace fs = std::filesystem;

TEST(AppVersions, CompareAgainstTheThreshold) {
  auto threshold = *ParseAppVersion("2.1.1");
  struct Case {
    const char* version;
    bool older;
  } cases[] = {{"2.1.0", true},  {"2.0", true},         {"2.1.1", false}, {"2.1.1.0", false},
               {"2.2.3", false}, {"2.1.1-beta", true},  {"v2.1.0", true}, {"10.0", false}};
  for (const auto& c : cases) {
    auto v = ParseAppVersion(c.version);
    ASSERT_TRUE(v.ok()) << c.version;
    EXPECT_EQ(CompareAppVersions(*v, threshold) < 0, c.older) << c.version;
  }
  // An empty part or an empty suffix is an error, not a zero.
  for (const char* bad : {"", "abc", "2..1", "2.1.", "2.1-"}) EXPECT_FALSE(ParseAppVersion(bad).ok()) << bad;
}

class MigrationTest : public testing::StoreTest {
 protected:
  void SeedOldStore(const std::string& version) {
    ASSERT_TRUE(ExecScript("CREATE TABLE IF NOT EXISTS version (id integer PRIMARY KEY, app_version varchar(255));").ok());
    // Only the first topic belongs to the wipe; the "Other" task is the control that must survive.
    for (const char* topic : {"UploadedEmailsTask", "Other"}) {
      Task t;
      t.Topic = topic;
      ASSERT_TRUE(AddTask(t).ok());
    }
    ASSERT_TRUE(Exec("INSERT INTO version (app_version) VALUES (?)", {version}).ok());
    QvxEmail e;
    e.MessageId = "m";
    ASSERT_TRUE(AddQvxEmail(e).ok());
    EmailFolder f;
    f.Name = "INBOX";
    ASSERT_TRUE(AddEmailFolder(f).ok());
    EmailSettings s;
    // Starts signed in with a token, so that the sign-out is visible afterwards.
    s.IsAuthenticated = 1;
    s.AccessToken = "secret";
    ASSERT_TRUE(AddEmailSettings(s).ok());
    QvxEmailConversation c;
    ASSERT_TRUE(AddQvxEmailConversation(c).ok());
    mail_ = base::GetRuntimeKey("qvx_mail_dir");
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(mail_, "ABC.text.txt"), "x").ok());
    // This file lies outside the mail folder and must outlive the wipe.
    ASSERT_TRUE(base::WriteFileAtomic(base::JoinPath(base::GetRuntimeKey("qvx_signature_attachment_dir"), "sig.png"), "p").ok());
  }
  std::int64_t Count(const char* table) {
    // The table name is pasted into the SQL and the result is dereferenced unchecked, so pass only
    // the name of an existing table.
    return *QueryCount(std::string("SELECT count(*) AS total FROM ") + table);
  }
  std::string mail_;
};

TEST_F(MigrationTest, AnOldStoreIsWipedAndSignedOut) {
  SeedOldStore("2.1.0");
  int cleared = 0;
  ASSERT_TRUE(migrateToEmailConversation([&] { ++cleared; }).ok());
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(Count("email"), 0);  // dropped and made again by the schema sync
  EXPECT_EQ(Count("recipient_email"), 0);
  EXPECT_EQ(Count("folder"), 0);
  EXPECT_EQ(Count("qvx_email_conversations"), 0);
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM task WHERE topic = 'Other'"), 1);
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM task WHERE topic = 'UploadedEmailsTask'"), 0);
  auto settings = QueryRows<EmailSettings>("SELECT * FROM email_settings");
  // The settings row itself is kept; only its sign-in state and token are reset.
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ(settings->front().IsAuthenticated, 0);
  EXPECT_EQ(settings->front().AccessToken, "");
  // The mail folder must exist after the wipe, but without its old file.
  EXPECT_TRUE(fs::is_directory(mail_));
  EXPECT_FALSE(fs::exists(base::JoinPath(mail_, "ABC.text.txt")));
  EXPECT_TRUE(fs::exists(base::JoinPath(base::GetRuntimeKey("qvx_signature_attachment_dir"), "sig.png")));
  EXPECT_EQ(Count("version"), 1);
}

TEST_F(MigrationTest, CurrentStoresAndEmptyVersionTablesAreLeftAlone) {
  SeedOldStore("2.1.1");
  int cleared = 0;
  ASSERT_TRUE(migrateToEmailConversation([&] { ++cleared; }).ok());
  EXPECT_EQ(cleared, 0);
  EXPECT_EQ(Count("email"), 1);
  // Without a version row there is nothing to compare, which counts as success and wipes nothing.
  ASSERT_TRUE(Exec("DELETE FROM version").ok());
  ASSERT_TRUE(migrateToEmailConversation([&] { ++cleared; }).ok());
  EXPECT_EQ(cleared, 0);
  // An unreadable version is reported as an error, and the mail row must still be there
  // afterwards.
  ASSERT_TRUE(Exec("INSERT INTO version (app_version) VALUES ('garbage')").ok());
  EXPECT_FALSE(migrateToEmailConversation([&] { ++cleared; }).ok());
  EXPECT_EQ(Count("email"), 1);
}

}  // namespace
}  // namespace qvx::store
