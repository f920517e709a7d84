// Accounts whose server host is the one that needs an expunge after a move to the trash
// (pointed at Dovecot here): the operation's own messages are expunged, nobody else's.
#include <cstdlib>

#include "actions_fixture.hpp"

namespace qvx::actions::testing {
namespace {

// Before anything reads the provider hosts.
const int kHost = (::setenv("QVX_OUTLOOK_IMAP_HOST", "localhost", 1), 0);

TEST_F(ActionsTest, DeleteToTrashExpungesOnlyItsOwnMessages) {
  (void)kHost;
  auto settings = store::GetEmailSettingsByEmailAccountId(account_.Id);
  ASSERT_TRUE(settings.ok());
  ASSERT_TRUE(settings->ForceExpunge());
  auto mine = AddMessage("INBOX", "x1@x");
  auto theirs = AddMessage("INBOX", "x2@x", false);
  ASSERT_TRUE(peer_->Select("INBOX", false).ok());
  net::imap::SearchCriteria c;
  c.Header.emplace_back("Message-ID", "x2@x");
  auto uids = peer_->UidSearch(c);
  ASSERT_TRUE(uids.ok() && uids->size() == 1u);
  ASSERT_TRUE(peer_->UidStore(net::imap::SeqSet::Of(*uids), net::imap::StoreMode::kAdd, true, {"\\Deleted"}).ok());

  auto r = RemoveEmails(sync_services_, account_, {mine.Identifier});
  ASSERT_TRUE(r.status.ok()) << r.status.error().message;
  EXPECT_TRUE(Copies("INBOX", "x1@x").empty());
  EXPECT_EQ(Copies("Trash", "x1@x").size(), 1u);
  auto other = Copies("INBOX", "x2@x");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(Has(other[0], "\\Deleted"));
  (void)theirs;
}

}  // namespace
}  // namespace qvx::actions::testing
