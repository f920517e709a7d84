// Previous and next of messages and threads, in ordinary folders and in the encrypted
// virtual folder, on a small store.
#include <gtest/gtest.h>

#include "reading/neighbours.hpp"
#include "store/conversation.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "support/temp_home.hpp"

namespace qvx::reading {
namespace {

// Each test fills a small temporary store with three folders and a few messages or threads, then
// asks for the neighbours of one of them and compares identifiers. "Previous" is the newer side
// and "next" the older, so the newest item has no previous and the oldest no next. Plain and
// Encrypted look up the content record by message id, so the message must come from Copy first.
// Thread questions are asked with the folder row that Thread kept in rows_, while the encrypted
// thread questions take a time and a user directly.
constexpr std::int64_t kUser = 9;
constexpr std::int64_t kAccount = 3;

class NeighboursTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running. Every test has its own fixture
    // object, so it starts with an empty store in its own home.
    ASSERT_TRUE(store::OpenDatabaseAt(home_.path() + "/n.sqlite", qvx::store::DropChanges).ok());
    inbox_ = AddFolder("INBOX", "inbox");
    archive_ = AddFolder("Archive", "unknown");
    trash_ = AddFolder("Trash", "trash");
  }
  // Runs before the members are destroyed, so the database is closed while home_ still exists.
  void TearDown() override { store::CloseDatabase(); }

  std::int64_t AddFolder(const std::string& name, const std::string& type) {
    store::EmailFolder f;
    f.Name = f.FullName = f.Identifier = name;
    f.FolderEmailAccountId = kAccount;
    f.QvxUserId = kUser;
    f.FolderType = type;
    EXPECT_TRUE(store::AddEmailFolder(f).ok());
    // The id is read after the add, which fills it in on the object passed.
    return f.Id;
  }
  // A copy with its content record (encrypted when asked), in a thread when given.
  store::QvxEmail Copy(const std::string& id, std::int64_t folder, std::int64_t time, const std::string& subject,
                       bool encrypted = false, const std::string& message_id = "", std::int64_t thread = 0,
                       std::int64_t deleted = 0, std::int64_t user = kUser) {
    store::QvxEmail e;
    e.Identifier = id;
    e.FolderId = folder;
    e.EmailAccountId = kAccount;
    e.TimeSent = time;
    e.Subject = subject;
    e.QvxUserId = user;
    // By default the message id follows from the identifier, "m1" giving "<m1@x>". Passing the
    // same id twice makes two copies of one message, as the encrypted folder test does with
    // "<shared@x>".
    e.MessageId = message_id.empty() ? "<" + id + "@x>" : message_id;
    e.ConversationID = thread;
    e.IsDeleted = deleted;
    // The address carries the identifier, so a search for "sender-c1" can find exactly one copy.
    e.FromEmailAddress = "sender-" + id + "@x";
    EXPECT_TRUE(store::AddQvxEmail(e).ok());
    // Copies with the same message id share one content record, made by the first of them. For a
    // later copy the encrypted argument therefore changes nothing.
    if (!store::GetQvxEmailDataByMessageId(kAccount, e.MessageId).ok()) {
      store::QvxEmailData d;
      d.EmailAccountId = kAccount;
      d.MessageId = e.MessageId;
      d.Identifier = "data-" + id;
      d.TimeSent = time;
      d.QvxUserId = user;
      // A content record counts as encrypted through this name alone; no file is written here.
      if (encrypted) d.EncryptedDataFileName = "/tmp/x.asc";
      EXPECT_TRUE(store::AddQvxEmailData(d).ok());
    }
    return e;
  }
  // Needs a message made by Copy, which makes sure that the content record exists before value()
  // is called.
  store::QvxEmailData Data(const store::QvxEmail& e) { return store::GetQvxEmailDataByMessageId(kAccount, e.MessageId).value(); }
  NeighbourIds Plain(const store::QvxEmail& e, const std::string& search = "") {
    return GetNextPreviousId(e, search, Data(e));
  }
  NeighbourIds Encrypted(const store::QvxEmail& e, const std::string& search = "") {
    return GetNextPreviousIdForEncryptedFolder(e, search, kAccount, Data(e));
  }
  // The key is the text by which results name a thread. Folder rows and messages refer to it by
  // the numeric Id that the add fills in, so Copy is given t1.Id and not "t1".
  store::QvxEmailConversation Thread(const std::string& key, const std::string& subject,
                                     const std::vector<std::pair<std::int64_t, std::int64_t>>& folder_times) {
    store::QvxEmailConversation c;
    c.EmailAccountId = kAccount;
    c.ConversationID = key;
    c.Subject = subject;
    EXPECT_TRUE(store::AddQvxEmailConversation(c).ok());
    for (auto [folder, time] : folder_times) {
      store::QvxEmailConversationFolder f;
      f.ConversationID = c.Id;
      f.EmailAccountId = kAccount;
      f.FolderId = folder;
      f.LatestTimeSent = time;
      EXPECT_TRUE(store::AddQvxEmailConversationFolder(f).ok());
      // Kept after the add, so the row holds whatever the store filled in.
      rows_[{c.Id, folder}] = f;
    }
    return c;
  }

  test::TempHome home_;
  std::int64_t inbox_ = 0, archive_ = 0, trash_ = 0;
  // Keyed by thread Id and folder. Reading a pair that Thread was not given would silently insert
  // an empty row, so tests ask only for folders they listed.
  std::map<std::pair<std::int64_t, std::int64_t>, store::QvxEmailConversationFolder> rows_;
};

using Ids = std::pair<std::optional<std::string>, std::optional<std::string>>;
// Puts previous first and next second, so one comparison checks both sides.
Ids Of(const NeighbourIds& n) { return {n.previous, n.next}; }
const std::optional<std::string> kNone;

TEST_F(NeighboursTest, MessagesOfAFolderStepByTimeWithTiesBothWays) {
  auto oldest = Copy("m1", inbox_, 100, "alpha");
  auto middle = Copy("m2", inbox_, 200, "beta 100%");
  auto twin = Copy("m3", inbox_, 200, "gamma");
  auto newest = Copy("m4", inbox_, 300, "alpha");
  // This and the following two copies must be passed over. If counted, the deleted one at 250
  // would be the next of m4 at 300, nearer than the twins at 200, and either copy at 150 would be
  // the previous of m1.
  Copy("deleted", inbox_, 250, "alpha", false, "", 0, 1);
  Copy("other-user", inbox_, 150, "alpha", false, "", 0, 0, kUser + 1);
  Copy("elsewhere", archive_, 150, "alpha");

  // m2 and m3 tie: no further key decides between them.
  const auto from_newest = Plain(newest);
  EXPECT_EQ(from_newest.previous, kNone);
  EXPECT_TRUE(from_newest.next == "m2" || from_newest.next == "m3");
  const auto from_oldest = Plain(oldest);
  EXPECT_TRUE(from_oldest.previous == "m2" || from_oldest.previous == "m3");
  EXPECT_EQ(from_oldest.next, kNone);
  // The twins are each other's previous and next.
  EXPECT_EQ(Of(Plain(middle)), Ids("m3", "m3"));
  EXPECT_EQ(Of(Plain(twin)), Ids("m2", "m2"));
  // Search on the subject; "%" and "_" match only themselves.
  EXPECT_EQ(Of(Plain(newest, "alp")), Ids(kNone, "m1"));
  EXPECT_EQ(Of(Plain(oldest, "0%")), Ids("m2", kNone));
  EXPECT_EQ(Of(Plain(oldest, "%")), Ids("m2", kNone));
  // Read as a wildcard, "a_p" would fit the "alp" of "alpha" and give m4 as previous.
  EXPECT_EQ(Of(Plain(oldest, "a_p")), Ids(kNone, kNone));
  // Alone in its folder.
  auto alone = Copy("only", trash_, 10, "x");
  EXPECT_EQ(Of(Plain(alone)), Ids(kNone, kNone));
}

TEST_F(NeighboursTest, EncryptedFolderSkipsTheMessagesOtherCopiesAndSpecialFolders) {
  auto a = Copy("e1", inbox_, 100, "one", true, "<shared@x>");
  Copy("e1-archive", archive_, 100, "one", true, "<shared@x>");  // the same message elsewhere
  Copy("plain", inbox_, 150, "two");
  Copy("in-trash", trash_, 120, "three", true);
  Copy("e2", archive_, 200, "four", true);
  // The virtual folder spans ordinary folders, so e2 in the archive is a neighbour of e1 in the
  // inbox. The unencrypted message at 150 and the one in the trash at 120 are nearer in time but
  // don't belong to it.
  EXPECT_EQ(Of(Encrypted(a)), Ids("e2", kNone));
  EXPECT_EQ(Of(Encrypted(a, "fo")), Ids("e2", kNone));
  EXPECT_EQ(Of(Encrypted(a, "zz")), Ids(kNone, kNone));
}

TEST_F(NeighboursTest, ThreadsStepByTheirFolderRowAndSearchSendersToo) {
  auto t1 = Thread("t1", "lunch", {{inbox_, 100}});
  auto t2 = Thread("t2", "report", {{inbox_, 200}});
  // Has one row per folder, each with its own time, so its place depends on the folder from which
  // it is seen.
  auto t3 = Thread("t3", "report", {{inbox_, 200}, {archive_, 400}});
  auto t4 = Thread("t4", "news", {{archive_, 300}});
  Copy("c1", inbox_, 100, "lunch", false, "", t1.Id);
  Copy("c2", inbox_, 200, "report", false, "", t2.Id);
  Copy("c3", inbox_, 200, "report", false, "", t3.Id);

  // Only the older side is checked, because t2 and t3 tie at 200 and either may be the previous.
  EXPECT_EQ(Of(GetNextPreviousConversationId(t1, "", rows_[{t1.Id, inbox_}])).second, kNone);
  EXPECT_EQ(Of(GetNextPreviousConversationId(t2, "", rows_[{t2.Id, inbox_}])), Ids("t3", "t3"));
  // Through a sender address beginning with the term.
  EXPECT_EQ(Of(GetNextPreviousConversationId(t2, "sender-c1", rows_[{t2.Id, inbox_}])), Ids(kNone, "t1"));
  // In the archive t3 stands at 400 and t4 at 300. The inbox rows, t3's 200 among them, play no
  // part.
  EXPECT_EQ(Of(GetNextPreviousConversationId(t4, "", rows_[{t4.Id, archive_}])), Ids("t3", kNone));
}

TEST_F(NeighboursTest, EncryptedThreadsCountOnlyTheUsersEncryptedNewestCopies) {
  auto t1 = Thread("t1", "a", {{inbox_, 100}});
  auto t2 = Thread("t2", "b", {{inbox_, 200}});
  auto t3 = Thread("t3", "c", {{inbox_, 300}});
  auto t4 = Thread("t4", "d 50%", {{inbox_, 400}});
  Copy("c1", inbox_, 100, "a", true, "", t1.Id);
  Copy("c2", inbox_, 200, "b", false, "", t2.Id);                     // not encrypted
  Copy("c3", inbox_, 300, "c", true, "", t3.Id, 0, kUser + 1);        // another user's copy
  Copy("c4", inbox_, 400, "d 50%", true, "", t4.Id);
  // From 100 the step passes t2 at 200 and t3 at 300, and lands on t4 at 400.
  EXPECT_EQ(Of(GetNextPreviousIdForEncryptedFolderConversation(t1, "", 100, kUser)), Ids("t4", kNone));
  EXPECT_EQ(Of(GetNextPreviousIdForEncryptedFolderConversation(t4, "", 400, kUser)), Ids(kNone, "t1"));
  EXPECT_EQ(Of(GetNextPreviousIdForEncryptedFolderConversation(t1, "0%", 100, kUser)), Ids("t4", kNone));
  // No subject or sender contains a literal "%x". As a wildcard it would fit sender addresses,
  // which end in "@x".
  EXPECT_EQ(Of(GetNextPreviousIdForEncryptedFolderConversation(t1, "%x", 100, kUser)), Ids(kNone, kNone));
}

}  // namespace
}  // namespace qvx::reading
