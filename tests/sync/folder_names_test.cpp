// Folder display names, roles and sort positions of listed mailboxes.
#include <gtest/gtest.h>

#include "sync/sync.hpp"

namespace qvx::sync {
namespace {

// Takes the name first, unlike the struct's own member order, so that most rows need only a name.
net::imap::MailboxInfo Mailbox(std::string name, std::string delimiter = "/",
                               std::vector<std::string> attributes = {}) {
  return {std::move(attributes), std::move(delimiter), std::move(name)};
}

TEST(FolderNames, DisplayNamesByProvider) {
  const auto& p = store::Providers();
  struct Case {
    std::string provider;
    net::imap::MailboxInfo mailbox;
    const char* name;
  };
  // The provider decides some names: "Junk" shows as "Spam" for Outlook but stays "Junk" for
  // "Other", and "Deleted" becomes "Trash" for Outlook but not for Yahoo. In "Old Junk Junk" just
  // the first match is replaced.
  const Case cases[] = {
      {"", Mailbox("[Gmail]/Sent Mail"), "Sent"},
      {"", Mailbox("INBOX.Sent", "."), "Sent"},
      {"", Mailbox("Work/ Projects ", ""), "Projects"},  // no delimiter: split at "/"
      {p.OutlookProviderName, Mailbox("Junk"), "Spam"},
      {p.OutlookProviderName, Mailbox("Deleted"), "Trash"},
      {p.OutlookProviderName, Mailbox("Old Junk Junk"), "Old Spam Junk"},
      {"Other", Mailbox("Junk"), "Junk"},
      {p.YahooProviderName, Mailbox("Bulk Mail"), "Spam"},
      {p.YahooProviderName, Mailbox("Deleted"), "Deleted"},
      {"", Mailbox("Bulk Mail"), "Bulk Mail"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetNormalizedFolderName(c.provider, c.mailbox), c.name) << c.mailbox.Name;
}

TEST(FolderNames, RolesFromAttributesThenName) {
  struct Case {
    net::imap::MailboxInfo mailbox;
    const char* type;
    std::int64_t ordering;
    std::int64_t visible;
  };
  // A role attribute counts even behind one that names no role, and wins over the name: "Bin" is
  // trash. "\\Flagged" gives no role. Archive and unknown share position 6, so the position alone
  // doesn't identify the role; of these rows, the unknown ones are visible.
  const Case cases[] = {
      {Mailbox("Bin", "/", {"\\HasNoChildren", "\\Trash"}), "trash", 5, 0},
      {Mailbox("X", "/", {"\\Junk", "\\Trash"}), "junk", 4, 0},
      {Mailbox("All", "/", {"\\All"}), "all", 3, 0},
      {Mailbox("INBOX.Archive", ".", {"\\HasNoChildren", "\\Archive"}), "archive", 6, 0},
      {Mailbox("Starred", "/", {"\\Flagged"}), "unknown", 6, 1},
      {Mailbox(" inbox "), "inbox", 0, 0},
      {Mailbox("Work"), "unknown", 6, 1},
  };
  for (const auto& c : cases) {
    auto role = GetFolderTypeAndOrderingVisibility(c.mailbox);
    EXPECT_EQ(role.FolderType, c.type) << c.mailbox.Name;
    EXPECT_EQ(role.Ordering, c.ordering) << c.mailbox.Name;
    EXPECT_EQ(role.Visible, c.visible) << c.mailbox.Name;
  }
}

TEST(FolderNames, OrderingAndNameLists) {
  const auto& p = store::Providers();
  // Here the position comes from the provider and name alone, with no attributes. "Bulk Mail" is 4
  // for Yahoo and 6, the position of an ordinary folder, without a provider.
  EXPECT_EQ(GetFolderOrdering("", "[Gmail]/Sent Mail"), 1);
  EXPECT_EQ(GetFolderOrdering("", "INBOX.Drafts"), 2);
  EXPECT_EQ(GetFolderOrdering(p.YahooProviderName, "Bulk Mail"), 4);
  EXPECT_EQ(GetFolderOrdering("", "Bulk Mail"), 6);
  EXPECT_EQ(GetFolderOrdering(p.OutlookProviderName, "Junk"), 4);
  EXPECT_EQ(GetFolderOrdering("", "Junk"), 6);
  EXPECT_EQ(GetFolderOrdering("", "Work"), 6);
  EXPECT_TRUE(ProbablySentFolder("[Gmail]/Sent Mail"));
  EXPECT_TRUE(ProbablySentFolder("Sent Messages"));
  // These checks take no provider, so "Bulk Mail" and "Junk" both count as spam, although the
  // ordering above needs the provider to place them.
  EXPECT_TRUE(ProbablySpamFolder("Bulk Mail"));
  EXPECT_TRUE(ProbablySpamFolder("Junk"));
  EXPECT_TRUE(ProbablyTrashFolder("Deleted Messages"));
  EXPECT_TRUE(ProbablyDraftsFolder("INBOX.Drafts"));
  // A drafts folder below INBOX is recognised, one below an ordinary folder is not.
  EXPECT_FALSE(ProbablyDraftsFolder("Work/Drafts"));
  // Pins the exact identifier, so a change in how it is derived from the name fails here.
  EXPECT_EQ(FolderIdentifier("Work"), "0f9263536b9fc61ada745644735bfd8f");
}

}  // namespace
}  // namespace qvx::sync
