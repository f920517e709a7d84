// Folder synchronisation, counters and folder management against a real Dovecot, with "/" and
// "." as the hierarchy delimiter, with and without special-use attributes.
#include <algorithm>
#include <thread>

#include "net/imap_client.hpp"
#include "store/email.hpp"
#include "support/cut_proxy.hpp"
#include "sync_fixture.hpp"

namespace qvx::sync::testing {
namespace {

using net::imap::ImapClient;

// Drives folder synchronisation end to end and compares three views of one account: the mailboxes
// the server lists, the folder rows in the store, and the events a run sent. A test starts a
// server, arranges mailboxes over a direct connection from Admin, adds an account, runs the code
// under test and then checks those views. Start has to come first, because Admin asks server_ for
// its port. Recorded events pile up during a test, so event counts are running totals and back()
// is the latest entry. Tests that loop over server variants rebuild the fixture by hand between
// rounds.
class FoldersTest : public SyncTest {
 protected:
  // A direct connection for arranging the server's side.
  std::unique_ptr<ImapClient> Admin(const std::string& user = "alice", const std::string& password = "alicepw") {
    net::imap::ClientOptions o;
    o.host = "localhost";
    o.port = server_->imaps_port();
    auto c = ImapClient::Dial(o);
    // Non-fatal checks, because GoogleTest's ASSERT macros work only in functions that return
    // void. A failed dial is recorded and the caller gets a null pointer.
    EXPECT_TRUE(c.ok()) << c.error().message;
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->Login(user, password).ok());
    return std::move(*c);
  }

  std::vector<std::string> ServerMailboxes() {
    auto admin = Admin();
    std::vector<std::string> names;
    auto list = admin->List("", "*");
    EXPECT_TRUE(list.ok());
    if (list.ok()) {
      for (const auto& mb : *list) names.push_back(mb.Name);
    }
    // Sorted so that the expected lists do not depend on the order of the LIST answer. They have
    // to be written in byte order, which puts "INBOX" after "Drafts" and before "Junk".
    std::sort(names.begin(), names.end());
    return names;
  }

  // Counts events, not folders: one event is a pair of lists, added folders first and deleted ones
  // second. The recorder's mutex is held for the read.
  std::size_t FolderEvents() {
    std::lock_guard lock(events_.mu);
    return events_.folder.size();
  }
};

// Keeps the order and the duplicates of the input, so comparing with a one-element vector also
// proves that nothing else was in the list.
std::vector<std::string> Names(const std::vector<store::EmailFolder>& folders) {
  std::vector<std::string> names;
  for (const auto& f : folders) names.push_back(f.FullName);
  return names;
}

TEST_F(FoldersTest, FirstSyncWithSpecialUseAttributes) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Admin()->Create("Old").ok());
  auto account = AddAccount();
  ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
  // Drafts, Sent, Junk and Trash come marked; only the archive is missing (no \All either).
  EXPECT_EQ(ServerMailboxes(),
            (std::vector<std::string>{"Archive", "Drafts", "INBOX", "Junk", "Old", "Sent", "Trash"}));
  struct Expect {
    const char* full_name;
    const char* type;
    std::int64_t ordering;
  };
  // "Old" has no role and is left out. Ordering 3 belongs to none of these six, so the numbers go
  // from drafts at 2 to junk at 4.
  for (const Expect& e : {Expect{"INBOX", "inbox", 0}, Expect{"Sent", "sent", 1}, Expect{"Drafts", "drafts", 2},
                          Expect{"Junk", "junk", 4}, Expect{"Trash", "trash", 5}, Expect{"Archive", "archive", 6}}) {
    auto f = Folder(account, e.full_name);
    ASSERT_TRUE(f) << e.full_name;
    EXPECT_EQ(f->FolderType, e.type);
    EXPECT_EQ(f->Ordering, e.ordering);
    EXPECT_EQ(f->Visible, 0);
    EXPECT_EQ(f->Delimeter, "/");
    EXPECT_EQ(f->Identifier, FolderIdentifier(e.full_name));
  }
  ASSERT_EQ(FolderEvents(), 1u);
  const auto& [added, deleted] = events_.folder.front();
  // Seven mailboxes plus the synthetic "Encrypted" entry make 8. That entry comes last, has Id 0
  // and gets no row, which is why the table holds only 7 further down.
  ASSERT_EQ(added.size(), 8u);
  EXPECT_EQ(added.back().FullName, "Encrypted");
  EXPECT_EQ(added.back().FolderType, "encrypted");
  EXPECT_EQ(added.back().Id, 0);
  EXPECT_TRUE(deleted.empty());

  // A later run with nothing new creates nothing and tells nothing.
  ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
  EXPECT_EQ(Folders(account).size(), 7u);
  EXPECT_EQ(FolderEvents(), 1u);
  // A new mailbox shows up without the synthetic folder; a vanished one is reported.
  auto admin = Admin();
  ASSERT_TRUE(admin->Create("Work").ok());
  ASSERT_TRUE(admin->Delete("Old").ok());
  ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
  ASSERT_EQ(FolderEvents(), 2u);
  EXPECT_EQ(Names(events_.folder.back().first), std::vector<std::string>{"Work"});
  EXPECT_EQ(Names(events_.folder.back().second), std::vector<std::string>{"Old"});
  EXPECT_FALSE(Folder(account, "Old"));
}

TEST_F(FoldersTest, FirstSyncWithoutSpecialUseCreatesTheMissingRoleFolders) {
  ASSERT_TRUE(Start({"/", false}));
  // An existing mailbox whose name suits the role is taken for it: the run gives "Sent Messages"
  // the type sent and makes no separate "Sent". The expected list therefore has six names, INBOX
  // and one for each of the five roles.
  ASSERT_TRUE(Admin()->Create("Sent Messages").ok());
  auto account = AddAccount();
  ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
  EXPECT_EQ(ServerMailboxes(), (std::vector<std::string>{"Archive", "Deleted Messages", "Drafts", "INBOX", "Junk",
                                                         "Sent Messages"}));
  struct Expect {
    const char* full_name;
    const char* type;
    std::int64_t ordering;
  };
  for (const Expect& e : {Expect{"Sent Messages", "sent", 1}, Expect{"Drafts", "drafts", 2}, Expect{"Junk", "junk", 4},
                          Expect{"Deleted Messages", "trash", 5}, Expect{"Archive", "archive", 6}}) {
    auto f = Folder(account, e.full_name);
    ASSERT_TRUE(f) << e.full_name;
    EXPECT_EQ(f->FolderType, e.type);
    EXPECT_EQ(f->Ordering, e.ordering);
    EXPECT_EQ(f->Visible, 0);
  }
  EXPECT_EQ(Folder(account, "Drafts")->Extra, "[]");
  ASSERT_EQ(FolderEvents(), 1u);
  EXPECT_EQ(events_.folder.front().first.back().FullName, "Encrypted");
  // Roles stay; nothing is created twice.
  ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
  EXPECT_EQ(ServerMailboxes().size(), 6u);
}

// Courier, older Cyrus and many providers keep every folder below "INBOX." (their NAMESPACE
// answer): role folders and the user's own top-level folders go there, and the tree starts
// below the prefix.
TEST_F(FoldersTest, PersonalNamespacePrefix) {
  for (const bool archive_listed : {false, true}) {
    SCOPED_TRACE(archive_listed);
    ASSERT_TRUE(Start(qvx::testing::DovecotOptions::PersonalPrefix(archive_listed)));
    auto account = AddAccount();
    ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
    const std::vector<std::string> expected{"INBOX",       "INBOX.Archive", "INBOX.Deleted Messages",
                                            "INBOX.Drafts", "INBOX.Junk",   "INBOX.Sent"};
    EXPECT_EQ(ServerMailboxes(), expected);
    struct Expect {
      const char* full_name;
      const char* name;
      const char* type;
    };
    // Name is FullName without "INBOX.", and the parent stays 0 although an INBOX row exists: the
    // prefix is a namespace here, not a parent folder.
    for (const Expect& e : {Expect{"INBOX.Sent", "Sent", "sent"}, Expect{"INBOX.Drafts", "Drafts", "drafts"},
                            Expect{"INBOX.Junk", "Junk", "junk"}, Expect{"INBOX.Deleted Messages", "Deleted Messages", "trash"},
                            Expect{"INBOX.Archive", "Archive", "archive"}}) {
      auto f = Folder(account, e.full_name);
      ASSERT_TRUE(f) << e.full_name;
      EXPECT_EQ(f->FolderType, e.type) << e.full_name;
      EXPECT_EQ(f->Name, e.name) << e.full_name;
      EXPECT_EQ(f->Visible, 0) << e.full_name;
      EXPECT_EQ(f->ParentId, 0) << e.full_name;
      EXPECT_EQ(f->Delimeter, ".") << e.full_name;
    }
    EXPECT_EQ(store::GetEmailArchiveFolder(account.Id).FullName, "INBOX.Archive");
    // Nothing is created twice, and nothing is refused at the next run.
    ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
    EXPECT_EQ(ServerMailboxes(), expected);
    EXPECT_EQ(Folders(account).size(), expected.size());

    // A folder the user makes at the top lands below the prefix and keeps its name.
    auto reports = CreateFolder(services_, account, "Reports", nullptr);
    ASSERT_TRUE(reports.ok()) << reports.error().message;
    EXPECT_EQ(reports->FullName, "INBOX.Reports");
    EXPECT_EQ(reports->Name, "Reports");
    // The parent's FullName already carries the prefix, so it is not added a second time:
    // "INBOX.Reports" and "Q1" give "INBOX.Reports.Q1".
    auto q1 = CreateFolder(services_, account, "Q1", &*reports);
    ASSERT_TRUE(q1.ok());
    EXPECT_EQ(q1->FullName, "INBOX.Reports.Q1");
    ASSERT_TRUE(RenameFolder(services_, account, *reports, "Reviews", nullptr).ok());
    ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
    auto reviews = Folder(account, "INBOX.Reviews");
    auto child = Folder(account, "INBOX.Reviews.Q1");
    ASSERT_TRUE(reviews && child);
    EXPECT_EQ(reviews->Name, "Reviews");
    EXPECT_EQ(reviews->ParentId, 0);
    // Levels count from below the prefix: "INBOX.Reviews" is 0 and "INBOX.Reviews.Q1" is 1, though
    // the second path holds two delimiters.
    EXPECT_EQ(reviews->FolderLevel, 0);
    EXPECT_EQ(child->Name, "Q1");
    EXPECT_EQ(child->ParentId, reviews->Id);
    EXPECT_EQ(child->FolderLevel, 1);
    // GoogleTest calls SetUp once before the test body and TearDown once after it, so a loop has
    // to renew the fixture itself. The old server goes before the next Start, and the last SetUp
    // leaves a prepared fixture for GoogleTest's own closing TearDown.
    TearDown();
    server_.reset();
    SetUp();
  }
}

TEST_F(FoldersTest, ListingCutShortLeavesTheRowsAlone) {
  ASSERT_TRUE(Start());
  // The proxy stands before the unencrypted port and the account connects through it with "plain",
  // since it has to recognise the word LIST in the traffic, which TLS would hide.
  test::CutProxy proxy(server_->imap_port());
  auto account = AddAccount("alice", "alicepw", "plain", proxy.port());
  ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
  auto before = Folders(account);
  ASSERT_EQ(before.size(), 6u);
  // Every new connection now breaks off in the middle of the LIST answer.
  proxy.CutAfter(80, "LIST");
  // A pooled connection from the first run was opened before the cut was set and could still
  // deliver a whole listing, so the pools are emptied to force new connections.
  DeleteAllImapConnectionPools();
  auto st = SyncFolders(services_, account, Settings(account));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "unable to fetch imap folders");
  // One failed call costs four cut connections: the listing is tried again after a break, and the
  // error comes out only once these attempts are used up.
  EXPECT_EQ(proxy.cuts(), 4);
  auto after = Folders(account);
  ASSERT_EQ(after.size(), before.size());
  // Equal ids show that the rows were left in place. Deleting and adding them again would restore
  // the names but could give new ids.
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Id, before[i].Id);
  EXPECT_EQ(FolderEvents(), 1u);
}

TEST_F(FoldersTest, TreesUnderEitherDelimiter) {
  for (const std::string d : {"/", "."}) {
    SCOPED_TRACE(d);
    ASSERT_TRUE(Start({d, true}));
    auto admin = Admin();
    // The std::string wrappers settle the type of the braced list: its elements must all deduce to
    // one type, and a bare literal would be a const char pointer. Parents come before their
    // children.
    for (const std::string& name : {std::string("Work"), "Work" + d + "Projects", "Work" + d + "Projects" + d + "2024",
                                   "INBOX" + d + "Receipts", std::string("[Gmail]")}) {
      ASSERT_TRUE(admin->Create(name).ok()) << name;
    }
    auto account = AddAccount();
    ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
    auto work = Folder(account, "Work");
    auto projects = Folder(account, "Work" + d + "Projects");
    auto year = Folder(account, "Work" + d + "Projects" + d + "2024");
    auto receipts = Folder(account, "INBOX" + d + "Receipts");
    ASSERT_TRUE(work && projects && year && receipts);
    EXPECT_EQ(work->FolderLevel, 0);
    EXPECT_EQ(work->ParentId, 0);
    EXPECT_EQ(projects->ParentId, work->Id);
    EXPECT_EQ(projects->FolderLevel, 1);
    EXPECT_EQ(projects->Name, "Projects");
    EXPECT_EQ(year->ParentId, projects->Id);
    EXPECT_EQ(year->FolderLevel, 2);
    // A user's folder below the (system) inbox stays at the top and shows its whole path.
    EXPECT_EQ(receipts->ParentId, 0);
    EXPECT_EQ(receipts->Name, "INBOX" + d + "Receipts");
    // A selectable "[Gmail]" is kept but never shown, counted or made a parent.
    auto gmail = Folder(account, "[Gmail]");
    ASSERT_TRUE(gmail);
    EXPECT_EQ(gmail->Restricted, 1);
    const auto shown = Names(events_.folder.back().first);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "[Gmail]"), 0);
    // The event carries the adjusted values.
    for (const auto& f : events_.folder.back().first) {
      if (f.FullName == year->FullName) {
        EXPECT_EQ(f.FolderLevel, 2);
      }
    }
    TearDown();
    server_.reset();
    SetUp();
  }
}

TEST_F(FoldersTest, LighterRunHandlesManyMailboxes) {
  ASSERT_TRUE(Start());
  auto account = AddAccount();
  ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
  auto admin = Admin();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(admin->Create("Box" + std::to_string(i)).ok());
  ASSERT_TRUE(JustSyncFolders(services_, account, Settings(account)).ok());
  EXPECT_EQ(Folders(account).size(), 18u);
  ASSERT_EQ(FolderEvents(), 2u);
  EXPECT_EQ(events_.folder.back().first.size(), 12u);  // no synthetic folder
  auto box = Folder(account, "Box3");
  ASSERT_TRUE(box);
  EXPECT_EQ(box->Visible, 1);
  EXPECT_EQ(box->FolderType, "");
}

TEST_F(FoldersTest, CountersFollowTheServer) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(server_->Seed("alice", "INBOX", 3));
  ASSERT_TRUE(Admin()->Create("Gone").ok());
  auto account = AddAccount();
  ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
  auto admin = Admin();
  // UID STORE acts on the selected mailbox, so INBOX is selected first.
  ASSERT_TRUE(admin->Select("INBOX", false).ok());
  using net::imap::SeqSet;
  using net::imap::StoreMode;
  ASSERT_TRUE(admin->UidStore(SeqSet::Of({1}), StoreMode::kReplace, true, {"\\Deleted"}).ok());  // deleted, unread
  ASSERT_TRUE(admin->UidStore(SeqSet::Of({2}), StoreMode::kRemove, true, {"\\Seen"}).ok());
  const std::size_t updates_before = events_.folder_updates.size();
  auto inbox = Folder(account, "INBOX");
  ASSERT_TRUE(SyncFoldersStatusByImapSearch(services_, account, Settings(account), inbox->Identifier).ok());
  inbox = Folder(account, "INBOX");
  // Of the three seeded messages the deleted one is left out, which gives 3 - 1 = 2. Messages 2
  // and 3 are the unread ones; the deleted message is unread too, so counting it would make Unseen
  // 3.
  EXPECT_EQ(inbox->MailCount, 2u);
  EXPECT_EQ(inbox->Unseen, 2u);
  ASSERT_EQ(events_.folder_updates.size(), updates_before + 1);
  EXPECT_EQ(events_.folder_updates.back().MailCount, 2u);
  // Unchanged counts: nothing written, nothing sent.
  ASSERT_TRUE(SyncFoldersStatusByImapSearch(services_, account, Settings(account), inbox->Identifier).ok());
  EXPECT_EQ(events_.folder_updates.size(), updates_before + 1);
  // A folder the server no longer has keeps its counts.
  auto gone = Folder(account, "Gone");
  ASSERT_TRUE(gone);
  gone->MailCount = 9;
  ASSERT_TRUE(store::UpdateEmailFolderById(*gone).ok());
  ASSERT_TRUE(admin->Delete("Gone").ok());
  EXPECT_FALSE(GrabFolderStatus(services_, account, "Gone").ok());
  ASSERT_TRUE(SyncFoldersStatusByImapSearch(services_, account, Settings(account), "").ok());
  EXPECT_EQ(Folder(account, "Gone")->MailCount, 9u);
}

TEST_F(FoldersTest, CreateRenameAndRemoveUnderEitherDelimiter) {
  for (const std::string d : {"/", "."}) {
    SCOPED_TRACE(d);
    ASSERT_TRUE(Start({d, true}));
    auto account = AddAccount();
    ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());

    auto work = CreateFolder(services_, account, "Work", nullptr);
    ASSERT_TRUE(work.ok()) << work.error().message;
    EXPECT_EQ(work->Extra, "[\"\\HasNoChildren\"]");
    EXPECT_EQ(work->Delimeter, d);
    // A local row out of step with the server (its first child here): renaming leaves it for
    // the next synchronisation, and removal stops at it.
    store::EmailFolder ghost = *work;
    // The copy still carries the Id of "Work", so it is cleared to get a row of its own. The ghost
    // is added to the table alone, and before "Reports", which makes it the first child.
    ghost.Id = 0;
    ghost.Name = ghost.FullName = "Ghost";
    ghost.Identifier = FolderIdentifier("Ghost");
    ghost.ParentId = work->Id;
    ASSERT_TRUE(store::AddEmailFolder(ghost).ok());
    auto reports = CreateFolder(services_, account, "Reports", &*work);
    ASSERT_TRUE(reports.ok());
    EXPECT_EQ(reports->FullName, "Work" + d + "Reports");
    EXPECT_EQ(reports->Name, "Reports");
    EXPECT_EQ(reports->ParentId, work->Id);
    auto deep = CreateFolder(services_, account, "Deep", &*reports);
    ASSERT_TRUE(deep.ok());
    // A "/" in a name on a dotted server becomes a dot; the name stays as given.
    auto slashed = CreateFolder(services_, account, "a/b", nullptr);
    ASSERT_TRUE(slashed.ok());
    EXPECT_EQ(slashed->FullName, d == "." ? "a.b" : "a/b");
    EXPECT_EQ(slashed->Name, "a/b");

    ASSERT_TRUE(RenameFolder(services_, account, *work, "Jobs", nullptr).ok());
    EXPECT_FALSE(Folder(account, "Work"));
    auto jobs = Folder(account, "Jobs");
    ASSERT_TRUE(jobs);
    // The row is changed in place. Mail copies point at their folder by FolderId, so a new row
    // would cut them off from it.
    EXPECT_EQ(jobs->Id, work->Id);
    EXPECT_EQ(jobs->Identifier, FolderIdentifier("Jobs"));
    // No synchronisation has run since the rename, so RenameFolder itself has carried the new
    // prefix into the rows below: "Work/Reports/Deep" became "Jobs/Reports/Deep", and the
    // Identifier follows the new path.
    auto moved = Folder(account, "Jobs" + d + "Reports" + d + "Deep");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->Name, "Deep");
    EXPECT_EQ(moved->Identifier, FolderIdentifier("Jobs" + d + "Reports" + d + "Deep"));
    EXPECT_TRUE(Folder(account, "Ghost"));
    auto on_server = ServerMailboxes();
    EXPECT_TRUE(std::count(on_server.begin(), on_server.end(), "Jobs" + d + "Reports" + d + "Deep"));

    // The first child cannot be deleted on the server: nothing goes.
    auto refused = RemoveFolder(services_, account, *jobs);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "sub folder deletion failed");
    EXPECT_TRUE(Folder(account, "Jobs"));
    // "Reports" does exist on the server and could be deleted there, but it comes after the ghost,
    // so the removal has to stop before touching it.
    EXPECT_TRUE(Folder(account, "Jobs" + d + "Reports"));

    // Taking the ghost out of the table clears the obstacle, and the same removal then goes
    // through down to the deepest folder.
    ASSERT_TRUE(store::DeleteEmailFolder(*Folder(account, "Ghost"), kUser).ok());
    ASSERT_TRUE(RemoveFolder(services_, account, *Folder(account, "Jobs")).ok());
    EXPECT_FALSE(Folder(account, "Jobs"));
    EXPECT_FALSE(Folder(account, "Jobs" + d + "Reports" + d + "Deep"));
    on_server = ServerMailboxes();
    // rfind limited to position 0 is a prefix test, so "Jobs" and whatever lies below it are
    // counted under either delimiter.
    auto is_jobs = [](const std::string& n) { return n.rfind("Jobs", 0) == 0; };
    EXPECT_EQ(std::count_if(on_server.begin(), on_server.end(), is_jobs), 0);
    TearDown();
    server_.reset();
    SetUp();
  }
}


TEST_F(FoldersTest, VanishedMailboxKeepsItsRowWhileLocalOnlyMailIsInIt) {
  ASSERT_TRUE(Start());
  auto admin = Admin();
  ASSERT_TRUE(admin->Create("Old").ok());
  ASSERT_TRUE(admin->Create("Outbox").ok());
  auto account = AddAccount();
  ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
  // The uid tells the copies apart: with one, the mail came from the server; without one, it
  // exists only here. AddQvxEmail fills in copy.Id, which the lambda returns for later lookups.
  auto add_copy = [&](const std::string& folder, const std::string& uid, const std::string& message_id) {
    store::QvxEmail copy;
    copy.FolderId = Folder(account, folder)->Id;
    copy.EmailAccountId = account.Id;
    copy.QvxUserId = kUser;
    copy.UniqueIdentifier = uid;
    copy.MessageId = message_id;
    EXPECT_TRUE(store::AddQvxEmail(copy).ok());
    return copy.Id;
  };
  const auto from_server = add_copy("Outbox", "5", "a@x");
  const auto local_only = add_copy("Outbox", "", "b@x");
  const auto in_old = add_copy("Old", "7", "c@x");
  ASSERT_TRUE(admin->Delete("Old").ok());
  ASSERT_TRUE(admin->Delete("Outbox").ok());
  // Both mailboxes are gone from the server by now. "Old" loses its row and its mail, while
  // "Outbox" loses the copy with UID 5 but keeps its row for the copy without a UID, and so is not
  // reported as deleted.
  ASSERT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
  EXPECT_FALSE(Folder(account, "Old"));
  EXPECT_FALSE(store::GetQvxEmailById(in_old).ok());  // no sign-in is current here: the owner's copies go
  ASSERT_TRUE(Folder(account, "Outbox"));
  EXPECT_FALSE(store::GetQvxEmailById(from_server).ok());
  EXPECT_TRUE(store::GetQvxEmailById(local_only).ok());
  EXPECT_EQ(Names(events_.folder.back().second), std::vector<std::string>{"Old"});
}

TEST_F(FoldersTest, RunsForOneAccountTakeTurns) {
  ASSERT_TRUE(Start());
  auto admin = Admin();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(admin->Create("Box" + std::to_string(i)).ok());
  auto account = AddAccount();
  std::vector<std::thread> runs;
  // Two full runs and one lighter run compete for an account that has no rows yet, so overlapping
  // runs could each find the table empty and the archive missing. The checks are non-fatal because
  // ASSERT would only leave the lambda.
  for (int i = 0; i < 3; ++i) {
    // The counter is captured by value, since the loop goes on changing it while a thread may
    // still be reading it.
    runs.emplace_back([&, i] {
      if (i == 2) {
        EXPECT_TRUE(JustSyncFolders(services_, account, Settings(account)).ok());
      } else {
        EXPECT_TRUE(SyncFolders(services_, account, Settings(account)).ok());
      }
    });
  }
  for (auto& t : runs) t.join();
  auto names = Names(Folders(account));
  // adjacent_find compares neighbours only, so equal names have to be brought together first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a mailbox got two rows";
  // INBOX, the five role folders and the five boxes make 11, in the table as on the server.
  EXPECT_EQ(names.size(), 11u);
  EXPECT_EQ(ServerMailboxes().size(), 11u);
}

TEST_F(FoldersTest, EntryPointsReportUnauthenticatedAccountsOnce) {
  ASSERT_TRUE(Start());
  auto first = AddAccount("alice");
  auto second = AddAccount("bob", "bobpw");
  UpdateSettings(first, [](store::EmailSettings& s) { s.IsAuthenticated = 0; });
  UpdateSettings(second, [](store::EmailSettings& s) { s.IsAuthenticated = 0; });
  // With two unauthenticated accounts the folder road reports one failure for the whole call. The
  // same call with true as its last argument adds none, and the status road adds one per account,
  // which takes the total from 1 to 3.
  FetchAllEmailFolders(services_, kUser, true, false, false);
  EXPECT_EQ(events_.AuthFailures(), 1u);
  FetchAllEmailFolders(services_, kUser, true, false, true);
  EXPECT_EQ(events_.AuthFailures(), 1u);
  FetchAllEmailFoldersStatus(services_, kUser, 0, "");
  EXPECT_EQ(events_.AuthFailures(), 3u);
  // An authenticated account without rows gets its first synchronisation from either road.
  UpdateSettings(first, [](store::EmailSettings& s) { s.IsAuthenticated = 1; });
  FetchAllEmailFoldersStatus(services_, kUser, first.Id, "");
  auto inbox = Folder(first, "INBOX");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->FolderType, "inbox");
  // The synthetic folder comes only with an account's first run, so finding it here shows that the
  // status road went through the full folder synchronisation.
  EXPECT_EQ(events_.folder.front().first.back().FullName, "Encrypted");
}

}  // namespace
}  // namespace qvx::sync::testing
