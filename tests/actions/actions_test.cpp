// Mailbox actions against Dovecot; every outcome on the server read from a second session.
#include <algorithm>
#include <thread>

#include "actions_fixture.hpp"
#include "base/ids.hpp"
#include "reading/events.hpp"
#include "store/conversation.hpp"
#include "store/db_watch.hpp"
#include "store/email_actions.hpp"
#include "store/group_flags.hpp"
#include "support/cut_proxy.hpp"

namespace qvx::actions::testing {
namespace {


TEST_F(ActionsTest, MoveTouchesEachFolderOwnMessagesAndNoOtherAccount) {
  auto in = AddMessage("INBOX", "m1@x");
  auto sent = AddMessage("Sent", "m2@x");
  // bob's account of another user: its row named in the same request stays untouched.
  auto bob_peer = Peer("bob", "bobpw");
  auto bob = AddAccount("bob", kOtherUser, server_->imaps_port(), "SSL/TLS");
  ASSERT_TRUE(sync::JustSyncFolders(sync_services_, bob, *store::GetEmailSettingsByEmailAccountId(bob.Id)).ok());
  auto foreign = AddMessage("INBOX", "m3@x", true, 0, bob_peer.get(), &bob);

  auto junk = Folder("Junk");
  ASSERT_TRUE(MoveEmails(sync_services_, account_, {in.Identifier, sent.Identifier, foreign.Identifier, in.Identifier},
                         Folder("INBOX"), junk)
                  .ok());

  for (const auto& [mailbox, id] : {std::pair{"INBOX", "m1@x"}, std::pair{"Sent", "m2@x"}}) {
    EXPECT_TRUE(Copies(mailbox, id).empty()) << mailbox;  // moved, not left behind
    auto dst = Copies("Junk", id);
    ASSERT_EQ(dst.size(), 1u) << id;
    EXPECT_FALSE(Has(dst[0], "\\Deleted"));
  }
  // Neither folder got the other's UID: the inbox holds one message, Sent one.
  EXPECT_EQ(Copies("INBOX", "m2@x").size(), 0u);
  auto bob_copy = Copies("INBOX", "m3@x", bob_peer.get());
  ASSERT_EQ(bob_copy.size(), 1u);
  EXPECT_FALSE(Has(bob_copy[0], "\\Deleted"));
  EXPECT_TRUE(Copies("Junk", "m3@x", bob_peer.get()).empty());

  auto moved = store::GetQvxEmailById(in.Id);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->FolderId, junk.Id);
  EXPECT_NE(moved->Identifier, in.Identifier);
  // The row carries the UID its copy got there.
  ASSERT_TRUE(peer_->Select("Junk", true).ok());
  net::imap::SearchCriteria m1;
  m1.Header.emplace_back("Message-ID", "m1@x");
  auto junk_uid = peer_->UidSearch(m1);
  ASSERT_TRUE(junk_uid.ok() && junk_uid->size() == 1u);
  EXPECT_EQ(moved->UniqueIdentifier, std::to_string(junk_uid->front()));
  EXPECT_EQ(store::GetQvxEmailById(foreign.Id)->FolderId, foreign.FolderId);
  auto ev = Events();
  auto at = std::find(ev.begin(), ev.end(), "EMAIL_REMOVE " + in.Identifier);
  ASSERT_NE(at, ev.end());
  ASSERT_NE(at + 1, ev.end());
  EXPECT_EQ(*(at + 1), "EMAIL " + moved->Identifier);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "EMAIL_REMOVE " + in.Identifier), 1);
}

TEST_F(ActionsTest, InterruptedMoveLeavesTheRowWhereItWas) {
  test::CutProxy proxy(server_->imap_port());
  auto cut = AddAccount("carol", kUser, proxy.port(), "None");
  auto carol_peer = Peer("carol", "carolpw");
  ASSERT_TRUE(sync::JustSyncFolders(sync_services_, cut, *store::GetEmailSettingsByEmailAccountId(cut.Id)).ok());
  auto row = AddMessage("INBOX", "cut@x", true, 0, carol_peer.get(), &cut);
  sync::DeleteAllImapConnectionPools();
  proxy.CutAfter(4, "UID MOVE");  // the answer to the MOVE never arrives whole
  auto st = MoveEmails(sync_services_, cut, {row.Identifier}, Folder("INBOX", &cut), Folder("Trash", &cut));
  EXPECT_FALSE(st.ok());
  // The server moved it; the next synchronisations of both folders tell the store.
  EXPECT_TRUE(Copies("INBOX", "cut@x", carol_peer.get()).empty());
  auto there = Copies("Trash", "cut@x", carol_peer.get());
  ASSERT_EQ(there.size(), 1u);
  EXPECT_FALSE(Has(there[0], "\\Deleted"));
  // The row stays where it was.
  EXPECT_EQ(store::GetQvxEmailById(row.Id)->FolderId, row.FolderId);
}

TEST_F(ActionsTest, DirectDeleteLeavesAnotherSessionsDeletedMessage) {
  auto mine = AddMessage("Trash", "t1@x");
  auto theirs = AddMessage("Trash", "t2@x");
  ASSERT_TRUE(peer_->Select("Trash", false).ok());
  ASSERT_TRUE(peer_->UidStore(net::imap::SeqSet::Of({static_cast<std::uint32_t>(std::stoul(theirs.UniqueIdentifier))}),
                              net::imap::StoreMode::kAdd, true, {"\\Deleted"})
                  .ok());
  auto r = RemoveEmails(sync_services_, account_, {mine.Identifier});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_TRUE(r.trashed.empty());
  EXPECT_TRUE(Copies("Trash", "t1@x").empty());
  auto other = Copies("Trash", "t2@x");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(Has(other[0], "\\Deleted"));
  EXPECT_FALSE(store::GetQvxEmailById(mine.Id).ok());
}

TEST_F(ActionsTest, DeleteFromInboxMovesToTrashAndLowersOnlyItsFolder) {
  auto a = AddMessage("INBOX", "d1@x");
  auto b = AddMessage("Sent", "d2@x");
  // A local outbox copy of the same message (no UID) must survive the sibling clean-up.
  store::QvxEmail outbox = a;
  outbox.Id = 0;
  outbox.Identifier = base::NewUniqueId();
  outbox.UniqueIdentifier.clear();
  outbox.IsLocal = true;
  outbox.FolderId = Folder("Drafts").Id;
  ASSERT_TRUE(store::AddQvxEmail(outbox).ok());
  auto inbox = Folder("INBOX");
  inbox.MailCount = 5;
  ASSERT_TRUE(store::UpdateEmailFolderById(inbox).ok());
  auto sent = Folder("Sent");
  sent.MailCount = 0;
  ASSERT_TRUE(store::UpdateEmailFolderById(sent).ok());

  auto r = RemoveEmails(sync_services_, account_, {a.Identifier, b.Identifier});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_EQ(r.trashed.size(), 2u);
  EXPECT_EQ(Copies("Trash", "d1@x").size(), 1u);
  EXPECT_EQ(Copies("Trash", "d2@x").size(), 1u);
  EXPECT_TRUE(Copies("INBOX", "d1@x").empty());
  EXPECT_EQ(store::GetEmailFolderById(inbox.Id)->MailCount, 4u);
  EXPECT_EQ(store::GetEmailFolderById(sent.Id)->MailCount, 0u);
  EXPECT_TRUE(store::GetQvxEmailById(outbox.Id).ok());
  EXPECT_EQ(store::GetQvxEmailById(a.Id)->FolderId, Folder("Trash").Id);
}

TEST_F(ActionsTest, NothingIsCopiedOntoItself) {
  auto in = AddMessage("INBOX", "s1@x");
  ASSERT_TRUE(MoveEmails(sync_services_, account_, {in.Identifier}, Folder("INBOX"), Folder("INBOX")).ok());
  auto arch = AddMessage("Archive", "s2@x");
  ASSERT_TRUE(ArchiveEmails(sync_services_, account_, {arch.Identifier}).ok());
  for (const auto& [box, id] : {std::pair{"INBOX", "s1@x"}, std::pair{"Archive", "s2@x"}}) {
    auto c = Copies(box, id);
    ASSERT_EQ(c.size(), 1u) << box;
    EXPECT_FALSE(Has(c[0], "\\Deleted")) << box;
  }
  EXPECT_EQ(store::GetQvxEmailById(in.Id)->Identifier, in.Identifier);
  EXPECT_TRUE(store::GetQvxEmailById(arch.Id).ok());
}

TEST_F(ActionsTest, ArchiveConversationFromTwoFoldersAndMarks) {
  store::QvxEmailConversation c;
  c.EmailAccountId = account_.Id;
  c.ConversationID = store::NewConversationKey();
  ASSERT_TRUE(store::AddQvxEmailConversation(c).ok());
  auto a = AddMessage("INBOX", "c1@x", true, c.Id);
  auto b = AddMessage("Sent", "c2@x", true, c.Id);
  // On the server but not synchronised yet: the thread actions synchronise Sent first.
  auto unsynced = AddMessage("Sent", "c3@x", false, c.Id);

  // Flag the thread: one STORE per folder, and every copy in the store.
  ASSERT_TRUE(FlagUnflagConversations(sync_services_, account_, {c.ConversationID}, "add").ok());
  EXPECT_TRUE(Has(Copies("INBOX", "c1@x").at(0), "\\Flagged"));
  EXPECT_TRUE(Has(Copies("Sent", "c2@x").at(0), "\\Flagged"));
  EXPECT_EQ(store::GetQvxEmailById(unsynced.Id)->IsFlagged, 1);
  // "Read" with a capital letter clears the mark.
  ASSERT_TRUE(ReadUnreadConversations(sync_services_, account_, {c.ConversationID}, "read").ok());
  EXPECT_TRUE(Has(Copies("Sent", "c2@x").at(0), "\\Seen"));
  ASSERT_TRUE(ReadUnreadConversations(sync_services_, account_, {c.ConversationID}, "Read").ok());
  EXPECT_FALSE(Has(Copies("Sent", "c2@x").at(0), "\\Seen"));
  EXPECT_EQ(store::GetQvxEmailById(a.Id)->IsRead, 0);
  EXPECT_EQ(ReadUnreadConversations(sync_services_, account_, {c.ConversationID, "missing-1"}, "read").error().message,
            "conversation does not exists");

  ASSERT_TRUE(ArchiveConversations(sync_services_, account_, {c.ConversationID}).ok());
  EXPECT_EQ(Copies("Archive", "c1@x").size(), 1u);
  EXPECT_EQ(Copies("Archive", "c2@x").size(), 1u);
  EXPECT_TRUE(Copies("INBOX", "c1@x").empty());
  EXPECT_FALSE(store::GetQvxEmailById(a.Id).ok());
  EXPECT_FALSE(store::GetQvxEmailById(b.Id).ok());
  EXPECT_EQ(Copies("Archive", "c3@x").size(), 1u);
  EXPECT_TRUE(Copies("Sent", "c3@x").empty());
  EXPECT_FALSE(store::GetQvxEmailById(unsynced.Id).ok());
}

TEST_F(ActionsTest, ReadMarkOutsideInboxRefreshesCountersLater) {
  auto i = AddMessage("INBOX", "r2@x");
  ASSERT_TRUE(ReadUnreadEmails(sync_services_, account_, {i.Identifier}, "read").ok());
  auto s = AddMessage("Sent", "r1@x");
  ASSERT_TRUE(ReadUnreadEmails(sync_services_, account_, {s.Identifier}, "read").ok());
  // The stored counters, from before the messages came, are counted again on the server a few
  // seconds later: the sent folder's, not the inbox's.
  const auto sent = Folder("Sent").Id, inbox = Folder("INBOX").Id;
  ASSERT_EQ(store::GetEmailFolderById(sent)->MailCount, 0u);
  for (int n = 0; n < 2000 && store::GetEmailFolderById(sent)->MailCount == 0; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(store::GetEmailFolderById(sent)->MailCount, 1u);
  EXPECT_EQ(store::GetEmailFolderById(sent)->Unseen, 0u);
  EXPECT_EQ(store::GetEmailFolderById(inbox)->MailCount, 0u);
}

TEST_F(ActionsTest, UnauthenticatedSettingsChangeNothing) {
  auto in = AddMessage("INBOX", "u1@x");
  auto settings = *store::GetEmailSettingsByEmailAccountId(account_.Id);
  settings.IsAuthenticated = 0;
  ASSERT_TRUE(store::UpdateEmailSettingsById(settings).ok());
  EXPECT_EQ(MoveEmails(sync_services_, account_, {in.Identifier}, Folder("INBOX"), Folder("Junk")).error().message,
            "Invalid Email Settings");
  EXPECT_EQ(RemoveEmails(sync_services_, account_, {in.Identifier}).status.error().message, "Invalid Email Settings");
  EXPECT_EQ(ArchiveEmails(sync_services_, account_, {in.Identifier}).error().message, "Invalid Email Settings");
  EXPECT_EQ(ReadUnreadEmails(sync_services_, account_, {in.Identifier}, "read").error().message,
            "Invalid Email Settings");
  EXPECT_FALSE(Has(Copies("INBOX", "u1@x").at(0), "\\Deleted"));
}

TEST_F(ActionsTest, RemoveEmailDeletesADraftOnTheServerAndALocalCopyInTheStoreOnly) {
  auto draft = AddMessage("Drafts", "rm1@x");
  auto local = AddMessage("Drafts", "rm2@x", false);
  ASSERT_TRUE(RemoveEmail(sync_services_, account_, draft).ok());
  EXPECT_TRUE(Copies("Drafts", "rm1@x").empty());
  EXPECT_FALSE(store::GetQvxEmailById(draft.Id).ok());
  ASSERT_TRUE(RemoveEmail(sync_services_, account_, local).ok());
  EXPECT_FALSE(store::GetQvxEmailById(local.Id).ok());
  EXPECT_EQ(Copies("Drafts", "rm2@x").size(), 1u);  // no UID: the server is not asked
  EXPECT_TRUE(HasEvent("EMAIL_REMOVE " + draft.Identifier));
}

// A removal whose conversation cannot be tidied removes the copy but tells the interface
// nothing: neither the conversation nor "EMAIL_REMOVE".
TEST_F(ActionsTest, ARemovalWhoseConversationCannotBeTidiedSendsNoEvent) {
  store::QvxEmailConversation thread;
  thread.EmailAccountId = account_.Id;
  thread.ConversationID = store::NewConversationKey();
  auto thread_id = store::AddQvxEmailConversation(thread);
  ASSERT_TRUE(thread_id.ok());
  auto local = AddMessage("Drafts", "stuck@x", false, *thread_id);
  store::QvxEmailConversationFolder shown;
  shown.ConversationID = *thread_id;
  shown.EmailAccountId = account_.Id;
  shown.FolderId = local.FolderId;
  ASSERT_TRUE(store::CreateOrUpdateQvxEmailConversationFolder(shown).ok());
  ASSERT_TRUE(store::Exec("CREATE TEMP TRIGGER keep_folders BEFORE DELETE ON qvx_email_conversation_folders "
                          "BEGIN SELECT RAISE(FAIL, 'kept'); END")
                  .ok());
  ASSERT_TRUE(RemoveEmail(sync_services_, account_, local).ok());
  ASSERT_TRUE(store::Exec("DROP TRIGGER keep_folders").ok());
  EXPECT_FALSE(store::GetQvxEmailById(local.Id).ok());  // the copy is gone all the same
  for (const auto& line : Events()) {
    EXPECT_EQ(line.find("EMAIL_REMOVE"), std::string::npos) << line;
    EXPECT_EQ(line.find("CONVERSATION_"), std::string::npos) << line;
  }
}

TEST_F(ActionsTest, AFolderWhoseUidValidityChangedIsLeftUntouched) {
  auto in = AddMessage("INBOX", "v1@x");
  // The column arrives with message synchronisation; add it here when it is not there yet.
  (void)store::Exec("ALTER TABLE folder ADD COLUMN uid_validity INTEGER NOT NULL DEFAULT 0");
  ASSERT_TRUE(store::Exec("UPDATE folder SET uid_validity = 1 WHERE id = ?", {store::Value(in.FolderId)}).ok());
  auto st = MoveEmails(sync_services_, account_, {in.Identifier}, Folder("INBOX"), Folder("Junk"));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("UIDVALIDITY"), std::string::npos);
  EXPECT_FALSE(Has(Copies("INBOX", "v1@x").at(0), "\\Deleted"));
  EXPECT_TRUE(Copies("Junk", "v1@x").empty());
  EXPECT_EQ(store::GetQvxEmailById(in.Id)->FolderId, in.FolderId);
}

TEST_F(ActionsTest, EmptyTrashExpungesEverythingAndDeletesRows) {
  auto a = AddMessage("Trash", "e1@x");
  auto b = AddMessage("Trash", "e2@x", false);
  ASSERT_TRUE(EmptyTrashFolder(sync_services_, account_, Folder("Trash"), {}).ok());
  EXPECT_TRUE(Copies("Trash", "e1@x").empty());
  EXPECT_FALSE(store::GetQvxEmailById(a.Id).ok());
  EXPECT_FALSE(store::GetQvxEmailById(b.Id).ok());
}

// The copies of the acting account in one folder that lists and later actions still see.
std::vector<store::QvxEmail> Visible(std::int64_t folder_id) {
  auto rows = store::QueryRows<store::QvxEmail>("SELECT * FROM email WHERE folder_id = ? AND is_deleted = 0",
                                                {store::Value(folder_id)});
  EXPECT_TRUE(rows.ok());
  return rows.ok() ? *rows : std::vector<store::QvxEmail>{};
}

class MoveTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    ASSERT_TRUE(peer_->Create("Projects").ok());
    // A new folder restarts the account's IDLE watches of a signed-in user: add it signed out.
    store::ClearOauthAccessToken();
    ASSERT_TRUE(
        sync::JustSyncFolders(sync_services_, account_, *store::GetEmailSettingsByEmailAccountId(account_.Id)).ok());
    store::OauthAccessToken t;
    t.Id = 1;
    t.ResourceOwnerId = kUser;
    t.ExpiresIn = 1LL << 40;
    store::SetCurrentOauthAccessToken(t);
  }
  store::QvxEmailConversation Conversation() {
    store::QvxEmailConversation c;
    c.EmailAccountId = account_.Id;
    c.ConversationID = store::NewConversationKey();
    EXPECT_TRUE(store::AddQvxEmailConversation(c).ok());
    return c;
  }
};

// The server keeps \Deleted messages until someone expunges them: the moved rows must leave
// the source's list at once, and moving the same conversation again must copy nothing.
TEST_F(MoveTest, AMovedConversationLeavesItsFolderAndASecondMoveCopiesNothing) {
  auto c = Conversation();
  const auto inbox = Folder("INBOX"), projects = Folder("Projects");
  std::vector<store::QvxEmail> rows;
  for (const char* id : {"p1@x", "p2@x", "p3@x"}) rows.push_back(AddMessage("INBOX", id, true, c.Id));
  store::QvxEmailConversationFolder cf;
  cf.ConversationID = c.Id;
  cf.EmailAccountId = account_.Id;
  cf.FolderId = inbox.Id;
  ASSERT_TRUE(store::CreateOrUpdateQvxEmailConversationFolder(cf).ok());

  ASSERT_TRUE(MoveConversations(sync_services_, account_, {c.ConversationID}, inbox, projects).ok());
  EXPECT_TRUE(Visible(inbox.Id).empty());
  EXPECT_FALSE(store::GetQvxEmailConversationFolderByConversationIdFolderId(account_.Id, c.Id, inbox.Id).ok());
  for (const auto& r : rows) EXPECT_TRUE(HasEvent("EMAIL_REMOVE " + r.Identifier)) << r.MessageId;
  // The destination was synchronised: its copies are there with their UIDs.
  auto there = Visible(projects.Id);
  ASSERT_EQ(there.size(), 3u);
  for (const auto& r : there) EXPECT_FALSE(r.UniqueIdentifier.empty()) << r.MessageId;

  ASSERT_TRUE(MoveConversations(sync_services_, account_, {c.ConversationID}, inbox, projects).ok());
  for (const char* id : {"p1@x", "p2@x", "p3@x"}) {
    auto copies = Copies("Projects", id);
    ASSERT_EQ(copies.size(), 1u) << id;
    EXPECT_FALSE(Has(copies[0], "\\Deleted")) << id;
    EXPECT_TRUE(Copies("INBOX", id).empty()) << id;
  }
  EXPECT_EQ(Visible(projects.Id).size(), 3u);
}

// A moved message gets its UID in the destination at once, so moving it back moves it on the
// server too, and it can be deleted afterwards.
TEST_F(MoveTest, AMessageMovedThereAndBackIsMovedOnTheServerBothTimes) {
  auto row = AddMessage("INBOX", "b1@x");
  const auto inbox = Folder("INBOX"), projects = Folder("Projects");
  ASSERT_TRUE(MoveEmails(sync_services_, account_, {row.Identifier}, inbox, projects).ok());
  auto moved = store::GetQvxEmailById(row.Id);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->FolderId, projects.Id);
  EXPECT_FALSE(moved->UniqueIdentifier.empty());

  ASSERT_TRUE(MoveEmails(sync_services_, account_, {moved->Identifier}, projects, inbox).ok());
  EXPECT_TRUE(Copies("Projects", "b1@x").empty());
  auto back = Copies("INBOX", "b1@x");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_FALSE(Has(back[0], "\\Deleted"));
  auto home = store::GetQvxEmailById(row.Id);
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home->FolderId, inbox.Id);
  EXPECT_FALSE(home->UniqueIdentifier.empty());
  EXPECT_TRUE(RemoveEmails(sync_services_, account_, {home->Identifier}).status.ok());
}

// A row without a UID whose message is on the server is synchronised before it is moved; one
// whose message cannot be found is refused, and nothing changes.
TEST_F(MoveTest, ARowWithoutUidIsSynchronisedFirstOrRefused) {
  const auto inbox = Folder("INBOX"), projects = Folder("Projects");
  auto unsynced = AddMessage("INBOX", "n1@x", false);
  ASSERT_TRUE(MoveEmails(sync_services_, account_, {unsynced.Identifier}, inbox, projects).ok());
  EXPECT_TRUE(Copies("INBOX", "n1@x").empty());
  EXPECT_EQ(Copies("Projects", "n1@x").size(), 1u);

  auto gone = AddMessage("INBOX", "n2@x", false);
  ASSERT_TRUE(peer_->Select("INBOX", false).ok());
  net::imap::SearchCriteria c;
  c.Header.emplace_back("Message-ID", "n2@x");
  auto uids = peer_->UidSearch(c);
  ASSERT_TRUE(uids.ok() && uids->size() == 1u);
  ASSERT_TRUE(peer_->UidStore(net::imap::SeqSet::Of(*uids), net::imap::StoreMode::kAdd, true, {"\\Deleted"}).ok());
  ASSERT_TRUE(peer_->Expunge().ok());
  for (const auto& st : {MoveEmails(sync_services_, account_, {gone.Identifier}, inbox, projects),
                         RemoveEmails(sync_services_, account_, {gone.Identifier}).status,
                         ArchiveEmails(sync_services_, account_, {gone.Identifier})}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "email UID isn't synced yet");
  }
  auto still = store::GetQvxEmailById(gone.Id);
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still->FolderId, inbox.Id);
  EXPECT_EQ(still->Identifier, gone.Identifier);
}

// Delete to the trash and archive synchronise the folder that received the copies.
TEST_F(MoveTest, DeleteAndArchiveShowTheirCopiesWithUidsAtOnce) {
  auto trashed = AddMessage("INBOX", "t9@x");
  auto r = RemoveEmails(sync_services_, account_, {trashed.Identifier});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  auto in_trash = store::GetQvxEmailById(trashed.Id);
  ASSERT_TRUE(in_trash.ok());
  EXPECT_EQ(in_trash->FolderId, Folder("Trash").Id);
  EXPECT_FALSE(in_trash->UniqueIdentifier.empty());

  auto archived = AddMessage("INBOX", "a9@x");
  ASSERT_TRUE(ArchiveEmails(sync_services_, account_, {archived.Identifier}).ok());
  auto there = Visible(Folder("Archive").Id);
  ASSERT_EQ(there.size(), 1u);
  EXPECT_EQ(there[0].MessageId, "a9@x");
  EXPECT_FALSE(there[0].UniqueIdentifier.empty());
}

// Marks stored while a move waits for the server are kept: the move writes only the columns
// it changes.
TEST_F(ActionsTest, AMoveKeepsMarksStoredWhileItRan) {
  test::CutProxy proxy(server_->imap_port());
  auto carol = AddAccount("carol", kUser, proxy.port(), "None");
  auto carol_peer = Peer("carol", "carolpw");
  ASSERT_TRUE(sync::JustSyncFolders(sync_services_, carol, *store::GetEmailSettingsByEmailAccountId(carol.Id)).ok());
  auto row = AddMessage("INBOX", "w1@x", true, 0, carol_peer.get(), &carol);
  proxy.HoldAfter("UID MOVE");
  base::Status moved;
  std::thread mover([&] {
    moved = MoveEmails(sync_services_, carol, {row.Identifier}, Folder("INBOX", &carol), Folder("Junk", &carol));
  });
  while (!proxy.held()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(store::SetEmailFlagged(row.Id, 1).ok());
  proxy.Hold(false);
  mover.join();
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  auto after = store::GetQvxEmailById(row.Id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->FolderId, Folder("Junk", &carol).Id);
  EXPECT_EQ(after->IsFlagged, 1);
}

// Carol's account goes through a proxy that notes the longest command line. The rows are
// read in batches: the mark takes a few statements, the move one write per row beside them.
TEST_F(ActionsTest, TenThousandMessagesMarkedAndMovedInOneRequest) {
  ASSERT_TRUE(server_->Seed("carol", "INBOX", 15000));
  test::CutProxy proxy(server_->imap_port());
  auto carol = AddAccount("carol", kUser, proxy.port(), "None");
  ASSERT_TRUE(sync::JustSyncFolders(sync_services_, carol, *store::GetEmailSettingsByEmailAccountId(carol.Id)).ok());
  auto peer = Peer("carol", "carolpw");
  ASSERT_TRUE(peer->Select("INBOX", false).ok());
  net::imap::SearchCriteria all;
  all.All = true;
  auto uids = peer->UidSearch(all);
  ASSERT_TRUE(uids.ok());
  ASSERT_EQ(uids->size(), 15000u);
  // Every third UID left out, so the sets do not compact.
  std::vector<std::string> ids;
  const auto inbox = Folder("INBOX", &carol);
  ASSERT_TRUE(store::InTransaction([&]() -> base::Status {
                for (std::size_t i = 0; i < uids->size(); ++i) {
                  if (i % 3 == 2) continue;
                  store::QvxEmail e;
                  e.Identifier = base::NewUniqueId();
                  e.UniqueIdentifier = std::to_string((*uids)[i]);
                  e.FolderId = inbox.Id;
                  e.EmailAccountId = carol.Id;
                  e.QvxUserId = kUser;
                  e.MessageId = "bulk" + std::to_string(i) + "@x";
                  e.IsRead = 1;
                  if (auto id = store::AddQvxEmail(e); !id) return id.error();
                  // Its content record: a copy without one has no list item and no "EMAIL".
                  store::QvxEmailData d;
                  d.EmailAccountId = carol.Id;
                  d.QvxUserId = kUser;
                  d.MessageId = e.MessageId;
                  d.Identifier = base::NewUniqueId();
                  if (auto id = store::AddQvxEmailData(d); !id) return id.error();
                  ids.push_back(e.Identifier);
                }
                return {};
              }).ok());
  ASSERT_EQ(ids.size(), 10000u);
  auto before = store::StatementsStartedOnThisThread();
  ASSERT_TRUE(ReadUnreadEmails(sync_services_, carol, ids, "unread").ok());
  const auto marking = store::StatementsStartedOnThisThread() - before;
  net::imap::SearchCriteria unseen;
  unseen.WithoutFlags = {"\\Seen"};
  ASSERT_TRUE(peer->Select("INBOX", true).ok());
  EXPECT_EQ(peer->UidSearch(unseen)->size(), 10000u);
  EXPECT_EQ(store::GetQvxEmailByIdentifier(ids.back())->IsRead, 0);

  // The server names the new UIDs, so the destination needs no synchronisation (which would
  // count its messages into the stored folder).
  const auto junk_id = Folder("Junk", &carol).Id;
  const auto junk_count = store::GetEmailFolderById(junk_id)->MailCount;
  before = store::StatementsStartedOnThisThread();
  ASSERT_TRUE(MoveEmails(sync_services_, carol, ids, inbox, Folder("Junk", &carol)).ok());
  const auto moving = store::StatementsStartedOnThisThread() - before;
  auto junk = peer->Select("Junk", true);
  ASSERT_TRUE(junk.ok());
  EXPECT_EQ(junk->Messages, 10000u);
  auto left = peer->Select("INBOX", true);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->Messages, 5000u);
  // Every moved row took its copy's UID from the answer.
  auto without_uid = store::GetAllQvxEmailTotal(
      {{"FolderId", store::Value(Folder("Junk", &carol).Id)}, {"UniqueIdentifier", store::Value("")}});
  ASSERT_TRUE(without_uid.ok());
  EXPECT_EQ(*without_uid, 0);

  EXPECT_GT(proxy.longest_client_line(), 1000u);  // the sets did travel through the proxy
  EXPECT_LE(proxy.longest_client_line(), 8192u);
  std::size_t announced = 0;
  for (const auto& line : Events()) announced += line.rfind("EMAIL ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(announced, 10000u);
  EXPECT_EQ(store::GetEmailFolderById(junk_id)->MailCount, junk_count);
  EXPECT_LT(marking, 100u);
  // Each moved copy's "EMAIL" is built from stored rows on this thread too; those statements
  // are the event's, not the move's.
  std::uint64_t per_event = 0;
  const auto in_junk = store::GetFolderEmails(kUser, junk_id);
  ASSERT_EQ(in_junk.size(), ids.size());
  for (const auto* row : {&in_junk.front(), &in_junk[in_junk.size() / 2], &in_junk.back()}) {
    const auto start = store::StatementsStartedOnThisThread();
    reading::BroadcastSingleEmail(row->Id);
    per_event = std::max<std::uint64_t>(per_event, store::StatementsStartedOnThisThread() - start);
  }
  EXPECT_LT(moving, ids.size() * (1 + per_event) + 100u);
}

}  // namespace
}  // namespace qvx::actions::testing
