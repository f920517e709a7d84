// How a move reaches the server: MOVE where offered, else COPY, \Deleted and UID EXPUNGE of
// exactly the moved UIDs, else COPY and \Deleted only; and the actions on a server that
// keeps every folder below the inbox (personal namespace "INBOX.").
#include <map>

#include "actions_fixture.hpp"

namespace qvx::actions::testing {
namespace {

// Dovecot's capabilities after login, less MOVE (and UIDPLUS).
constexpr const char* kWithoutMove = "IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE NAMESPACE CHILDREN SPECIAL-USE UIDPLUS";
constexpr const char* kWithoutMoveAndUidPlus = "IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE NAMESPACE CHILDREN SPECIAL-USE";

struct ServerKind {
  const char* name;
  const char* capabilities;  // "" for Dovecot's own (with MOVE)
  bool source_loses_message;
  friend void PrintTo(const ServerKind& kind, std::ostream* os) { *os << kind.name; }
};

class ServerMoveTest : public ActionsTest, public ::testing::WithParamInterface<ServerKind> {
 protected:
  qvx::testing::DovecotOptions ServerOptions() const override {
    qvx::testing::DovecotOptions o;
    o.capabilities = GetParam().capabilities;
    return o;
  }
  // The stored message count of a folder: a synchronisation of the folder sets it to the
  // server's.
  std::uint32_t StoredCount(const std::string& mailbox) { return store::GetEmailFolderById(Folder(mailbox).Id)->MailCount; }

  std::uint32_t ServerUid(const std::string& mailbox, const std::string& message_id) {
    EXPECT_TRUE(peer_->Select(mailbox, true).ok());
    net::imap::SearchCriteria c;
    c.Header.emplace_back("Message-ID", message_id);
    auto uids = peer_->UidSearch(c);
    EXPECT_TRUE(uids.ok() && uids->size() == 1u) << mailbox << " " << message_id;
    return uids.ok() && uids->size() == 1u ? uids->front() : 0;
  }

  // Another session marks a message of the inbox \Deleted without expunging it.
  void MarkedByAnotherSession(const store::QvxEmail& row) {
    auto other = Peer("alice", "alicepw");
    ASSERT_TRUE(other->Select("INBOX", false).ok());
    ASSERT_TRUE(other->UidStore(net::imap::SeqSet::Of({static_cast<std::uint32_t>(std::stoul(row.UniqueIdentifier))}),
                                net::imap::StoreMode::kAdd, true, {"\\Deleted"})
                    .ok());
  }

  void ExpectLeftSource(const std::string& message_id) {
    auto left = Copies("INBOX", message_id);
    if (GetParam().source_loses_message) {
      EXPECT_TRUE(left.empty()) << message_id;
    } else {
      ASSERT_EQ(left.size(), 1u) << message_id;
      EXPECT_TRUE(Has(left[0], "\\Deleted")) << message_id;
    }
  }
};

TEST_P(ServerMoveTest, MoveDeleteAndArchiveLeaveTheSourceAndKeepTheServersUids) {
  // Destinations are not synchronised: a move whose new UIDs the server told needs none.
  const std::map<std::string, std::uint32_t> counts = {
      {"Sent", StoredCount("Sent")}, {"Junk", StoredCount("Junk")}, {"Trash", StoredCount("Trash")}};
  auto theirs = AddMessage("INBOX", "theirs@x");
  MarkedByAnotherSession(theirs);
  auto moved = AddMessage("INBOX", "moved@x");
  auto spam = AddMessage("INBOX", "spam@x");
  auto deleted = AddMessage("INBOX", "deleted@x");
  auto archived = AddMessage("INBOX", "archived@x");

  ASSERT_TRUE(MoveEmails(sync_services_, account_, {moved.Identifier}, Folder("INBOX"), Folder("Sent")).ok());
  ASSERT_TRUE(MoveEmails(sync_services_, account_, {spam.Identifier}, Folder("INBOX"), Folder("Junk")).ok());
  auto removed = RemoveEmails(sync_services_, account_, {deleted.Identifier});
  ASSERT_TRUE(removed.status.ok()) << removed.status.error().message;
  ASSERT_TRUE(ArchiveEmails(sync_services_, account_, {archived.Identifier}).ok());

  for (const char* id : {"moved@x", "spam@x", "deleted@x", "archived@x"}) ExpectLeftSource(id);
  // The message another session marked \Deleted is not ours to expunge.
  auto still = Copies("INBOX", "theirs@x");
  ASSERT_EQ(still.size(), 1u);
  EXPECT_TRUE(Has(still[0], "\\Deleted"));

  // The moved rows carry the UIDs of their copies, as the server reported them.
  for (const auto& [row, mailbox] : {std::pair{moved, "Sent"}, std::pair{spam, "Junk"}, std::pair{deleted, "Trash"}}) {
    auto now = store::GetQvxEmailById(row.Id);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->FolderId, Folder(mailbox).Id);
    EXPECT_EQ(now->UniqueIdentifier, std::to_string(ServerUid(mailbox, row.MessageId))) << mailbox;
    EXPECT_EQ(StoredCount(mailbox), counts.at(mailbox)) << mailbox;
  }
  EXPECT_EQ(Copies("Archive", "archived@x").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerMoveTest,
                         ::testing::Values(ServerKind{"Move", "", true},
                                           ServerKind{"UidPlus", kWithoutMove, true},
                                           ServerKind{"Plain", kWithoutMoveAndUidPlus, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Courier, older Cyrus and many providers keep every folder below "INBOX.".
class PersonalPrefixTest : public ActionsTest {
 protected:
  qvx::testing::DovecotOptions ServerOptions() const override {
    return qvx::testing::DovecotOptions::PersonalPrefix(/*archive=*/true);
  }
};

TEST_F(PersonalPrefixTest, RoleFoldersAndTheArchiveWork) {
  // The archive is known by its \Archive attribute; junk and trash were created below the prefix.
  EXPECT_EQ(store::GetEmailArchiveFolder(account_.Id).FullName, "INBOX.Archive");
  EXPECT_EQ(store::GetEmailSpamFolder(account_.Id).FullName, "INBOX.Junk");
  EXPECT_EQ(store::GetEmailTrashFolder(account_.Id).FullName, "INBOX.Deleted Messages");

  auto archived = AddMessage("INBOX", "pa@x");
  ASSERT_TRUE(ArchiveEmails(sync_services_, account_, {archived.Identifier}).ok());
  EXPECT_EQ(Copies("INBOX.Archive", "pa@x").size(), 1u);
  EXPECT_TRUE(Copies("INBOX", "pa@x").empty());

  auto spam = AddMessage("INBOX", "ps@x");
  ASSERT_TRUE(
      MoveEmails(sync_services_, account_, {spam.Identifier}, Folder("INBOX"), store::GetEmailSpamFolder(account_.Id))
          .ok());
  EXPECT_EQ(Copies("INBOX.Junk", "ps@x").size(), 1u);
  auto deleted = AddMessage("INBOX", "pd@x");
  ASSERT_TRUE(RemoveEmails(sync_services_, account_, {deleted.Identifier}).status.ok());
  EXPECT_EQ(Copies("INBOX.Deleted Messages", "pd@x").size(), 1u);
}

}  // namespace
}  // namespace qvx::actions::testing
