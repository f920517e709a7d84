/*
 * Runs the account, settings and folder calls of the store against a test database and checks the
 * rows and JSON they give back. Accounts come from NewAccount and folders from FolderTest::Make,
 * which store a row and return it with its new id for later comparison. The predicate test on
 * EmailSettings works on a plain object and needs no database. In the listing tests, rows are
 * added in another order than the expected one, so insertion order cannot pass for sorting.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "store/conversation.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/signature_attachment.hpp"
#include "store_fixture.hpp"

namespace qvx::store {
namespace {

using testing::StoreTest;

// Uses EXPECT, since ASSERT needs a function that returns void; a failed insert is reported and
// the test goes on with the returned account.
EmailAccount NewAccount(std::int64_t user, const std::string& email, int primary) {
  EmailAccount a;
  a.EmailAccountQvxUserId = user;
  a.EmailAccountEmail = email;
  a.EmailAccountIsPrimary = primary;
  a.EmailAccountEnabled = 1;
  EXPECT_TRUE(AddEmailAccount(a).ok());
  return a;
}

TEST_F(StoreTest, AccountListingsPutThePrimaryFirstAndFillDefaults) {
  auto first = NewAccount(7, "one@example.com", 0);
  auto second = NewAccount(7, "two@gmail.com", 1);
  NewAccount(8, "other@example.com", 1);
  EmailSettings s;
  s.EmailAccountId = second.Id;
  s.IsAuthenticated = 1;
  s.OauthServiceProvider = "google";
  ASSERT_TRUE(AddEmailSettings(s).ok());

  auto all = GetAllEmailAccountWithDetails(7, "");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Id, second.Id);
  EXPECT_EQ(all[0].Domain, "gmail");
  EXPECT_EQ(all[0].IsAuthenticated, 1);
  EXPECT_EQ(all[1].IsAuthenticated, 0);
  EXPECT_EQ(all[1].ComposeEmailFontFamily, kDefaultComposeFont);
  EXPECT_EQ(all[1].MessageViewFontSettings, kDefaultListFont);
  EXPECT_TRUE(all[1].ToJson()["signature_attachments"].is_array());
  EXPECT_EQ(GetEmailAccountById(first.Id)->ComposeEmailFontFamily, "");  // the row keeps its empty field

  auto one = GetAllEmailAccountWithDetails(7, "one@example.com");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(GetAllEmailAccountWithDetails(7, "ONE@example.com").empty());

  auto primary = GetPrimaryEmailAccount(7);
  ASSERT_TRUE(primary.ok());
  EXPECT_EQ(primary->Id, second.Id);

  auto addresses = GetAllEmailAccountAddressesByQvxId(7, std::string("two@gmail.com"));
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[0].at("email_address"), "two@gmail.com");
  EXPECT_EQ(addresses[1].at("email_address"), "one@example.com");
  EXPECT_TRUE(GetAllEmailAccountAddressesByQvxId(7, std::nullopt).empty());
}

TEST_F(StoreTest, AccountViewsAndFolderName) {
  auto a = NewAccount(7, "Me@Example.com", 1);
  auto b = NewAccount(7, "me@example.com", 0);
  // The two addresses differ only in case and still get separate directories; the name has 32
  // characters, taken from the upper-case hex digits.
  EXPECT_NE(a.GetEmailDir(), b.GetEmailDir());
  EXPECT_EQ(a.GetEmailDir().size(), 32u);
  EXPECT_EQ(a.GetEmailDir().find_first_not_of("0123456789ABCDEF"), std::string::npos);

  auto full = a.GetJson();
  EXPECT_EQ(full["conversation_view_enabled"], 1);
  // With no settings row the nested object is still there: its id is the string "0" and the port
  // is an empty string, not the number 0.
  EXPECT_EQ(full["settings"]["id"], "0");
  EXPECT_EQ(full["settings"]["incoming_server_port"], "");
  EXPECT_EQ(full["settings"]["use_oauth"], 0);
  EXPECT_EQ(a.GetSimpleJson()["conversation_view_enabled"], true);
  EXPECT_FALSE(a.GetSimpleJson().contains("email_provider"));

  EmailSettings s;
  s.EmailAccountId = a.Id;
  s.IncomingServerPort = 993;
  ASSERT_TRUE(AddEmailSettings(s).ok());
  // The hook is asked with an empty provider name because the stored settings have none, and its
  // texts end up in the settings part of the JSON.
  SetProviderSetupTextsHook([](const std::string& name, const std::string& address) {
    EXPECT_EQ(name, "");
    EXPECT_EQ(address, "Me@Example.com");
    return std::optional<ProviderSetupTexts>({"Example", "in", "out"});
  });
  full = a.GetJson();
  // The hook is shared by the whole process, so it is taken out before the remaining checks; the
  // later "Example" values come from what GetJson stored.
  SetProviderSetupTextsHook({});
  EXPECT_EQ(full["settings"]["incoming_server_port"], 993);
  EXPECT_EQ(full["settings"]["email_provider"], "Example");
  EXPECT_EQ(full["settings"]["incoming_server_type_info"], "in");
  EXPECT_EQ(GetEmailSettingsByEmailAccountId(a.Id)->EmailProvider, "Example");  // written back
  EXPECT_EQ(a.GetSimpleJson()["email_provider"], "Example");

  ASSERT_TRUE(DeleteEmailAccount(a.Id).ok());
  EXPECT_FALSE(GetEmailSettingsByEmailAccountId(a.Id).ok());
  EXPECT_FALSE(DeleteEmailAccount(a.Id).ok());
}

TEST(EmailSettingsRules, PredicatesAndLegacyNames) {
  const auto& p = Providers();
  EmailSettings s;
  struct SecurityCase {
    const char* type;
    bool tls, skip;
  } security[] = {{"None", false, false},
                  {"PLAIN", false, false},
                  {"SSL/TLS", true, false},
                  {"", true, false},
                  {"STARTTLS (Accept all certificates)", true, true},
                  {"STARTTLS (ACCEPT ALL CERTIFICATES)", true, true},
                  {"ssl_accept_all", true, false}};
  // "None" and "PLAIN" mean no TLS, while an empty type counts as TLS. Verification is skipped for
  // the long STARTTLS label in either case of letters, but not for "ssl_accept_all".
  for (const auto& c : security) {
    s.IncomingSecurityType = c.type;
    EXPECT_EQ(s.UseTlsDialer(), c.tls) << c.type;
    EXPECT_EQ(s.SkipVerification(), c.skip) << c.type;
  }
  s.IncomingServerHost = "mail.example.com";
  EXPECT_TRUE(s.CopyEmailToSentFolder());
  // The same object is changed step by step, so a check also depends on fields set earlier: the
  // AOL host stays in place while EmailProvider goes through its values, which shows that
  // GetOauthProvider follows the provider name.
  s.IncomingServerHost = p.AolImapHost;
  EXPECT_FALSE(s.CopyEmailToSentFolder());
  EXPECT_TRUE(s.ForceTLS12());
  EXPECT_TRUE(s.IsYahoo());
  s.EmailProvider = p.GoogleProviderName;
  EXPECT_FALSE(s.CopyEmailToSentFolder());
  EXPECT_EQ(s.GetOauthProvider(), "google");
  s.EmailProvider = p.HotmailProviderName;
  EXPECT_EQ(s.GetOauthProvider(), "microsoft");
  s.EmailProvider = "";
  EXPECT_EQ(s.GetOauthProvider(), "");
  s.IncomingServerHost = p.Microsoft365ImapHost;
  EXPECT_TRUE(s.IsOutlook());
  EXPECT_TRUE(s.ForceExpunge());
  EXPECT_EQ(s.GetInboxFolderName(), "INBOX");

  EXPECT_EQ(LegacyServerTypeName("IMAP"), "Incoming");
  EXPECT_EQ(LegacyServerTypeName("smtp"), "Outgoing");
  EXPECT_EQ(LegacyServerTypeName("Other"), "Other");
  EXPECT_EQ(LegacySecurityLevelName("SSL"), "SSL");
  EXPECT_EQ(LegacySecurityLevelName("starttls_accept_all"), "STARTTLS (Accept all certificates)");
  EXPECT_EQ(LegacySecurityLevelName("plain"), "None");
}

class FolderTest : public StoreTest {
 protected:
  // Stores a folder and returns it with its id. The defaults give a top-level folder of account 1
  // with ordering 6; no account row is needed for this.
  EmailFolder Make(const std::string& name, const std::string& full, const std::string& type,
                   std::int64_t parent = 0, std::int64_t account = 1, std::int64_t ordering = 6) {
    EmailFolder f;
    f.Name = name;
    f.FullName = full;
    f.FolderType = type;
    f.ParentId = parent;
    f.FolderEmailAccountId = account;
    f.QvxUserId = 7;
    f.Ordering = ordering;
    EXPECT_TRUE(AddEmailFolder(f).ok());
    return f;
  }
};

TEST_F(FolderTest, SpecialFoldersByRoleThenFullNameThenName) {
  Make("Sent Mail", "[Gmail]/Sent Mail", "unknown");
  auto drafts_by_name = Make("Drafts", "INBOX.Drafts", "unknown");
  Make("Trash", "Trash", "unknown");
  Make("x", "x", "archive");
  // The folder of type "all" wins over "x", although "x" has the type "archive" and was added
  // first.
  auto all = Make("All", "[Gmail]/All Mail", "all");
  EXPECT_EQ(GetEmailSentFolder(1).FullName, "[Gmail]/Sent Mail");
  EXPECT_EQ(GetEmailDraftFolder(1).Id, drafts_by_name.Id);
  EXPECT_EQ(GetEmailTrashFolder(1).FullName, "Trash");
  EXPECT_EQ(GetEmailArchiveFolder(1).Id, all.Id);
  // A role without a folder yields a folder with id 0, not an error, so callers have to test the
  // id.
  EXPECT_EQ(GetEmailSpamFolder(1).Id, 0);
  EXPECT_EQ(GetEmailSentFolder(2).Id, 0);
  auto role = Make("Entwürfe", "Entwürfe", "drafts");
  EXPECT_EQ(GetEmailDraftFolder(1).Id, role.Id);
  Make("Draft", "Draft", "unknown", 0, 3);
  EXPECT_EQ(GetEmailDraftFolder(3).FullName, "Draft");
  Make("Sent", "Sent Items", "unknown", 0, 4);
  EXPECT_EQ(GetEmailSentFolder(4).Name, "Sent");

  EmailFolder inbox;
  inbox.FolderType = "INBOX";
  EXPECT_FALSE(inbox.IsInbox());
}

TEST_F(FolderTest, OrderingTreeAndUserOrder) {
  ASSERT_EQ(NewAccount(7, "me@example.com", 1).Id, 1);  // the tree only lists folders of an existing account
  auto b = Make("Bravo", "Bravo", "unknown");
  auto a = Make("alpha", "alpha", "unknown");
  // Ordering 0 puts the inbox ahead of the others, which share 6 and are therefore sorted by name;
  // a1 has a parent and is left out of the list of three.
  auto inbox = Make("INBOX", "INBOX", "inbox", 0, 1, 0);
  auto a1 = Make("a1", "alpha/a1", "unknown", a.Id);
  auto list = GetAllEmailFoldersWithOrdering(7, 1, "", true);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Id, inbox.Id);
  EXPECT_EQ(list[1].Id, a.Id);  // "alpha" before "Bravo" without regard to case
  EXPECT_EQ(list[2].Id, b.Id);

  auto nested = GetNestedEmailFolders(1, 0);
  std::vector<std::int64_t> ids;
  for (const auto& f : nested) ids.push_back(f.Id);
  // Each folder directly followed by its descendants.
  auto pos_a = std::find(ids.begin(), ids.end(), a.Id);
  ASSERT_NE(pos_a, ids.end());
  EXPECT_EQ(*(pos_a + 1), a1.Id);
  EXPECT_TRUE(GetNestedEmailFolders(1, a.Id).size() == 1);

  // A corrupt parent chain (a cycle) ends.
  auto x = Make("x", "x", "unknown", a1.Id);
  // Closes the loop alpha, a1, x, alpha. Walking down from alpha gives a1 and x and stops on
  // reaching alpha again, hence 2.
  a.ParentId = x.Id;
  ASSERT_TRUE(UpdateEmailFolderById(a).ok());
  EXPECT_EQ(GetNestedEmailFolders(1, a.Id).size(), 2u);

  // Numbering starts at 6, and "abc" uses up no number: Bravo gets 6 and a1 gets 7, not 8. The id
  // 99999 matches no folder.
  SaveEmailFoldersOrdering(7, 1, {std::to_string(b.Id), "abc", std::to_string(a1.Id), "99999"});
  EXPECT_EQ(GetEmailFolderById(b.Id)->Ordering, 6);
  EXPECT_EQ(GetEmailFolderById(a1.Id)->Ordering, 7);
}

TEST_F(FolderTest, DeletingAFolderRemovesEveryCopy) {
  auto account = NewAccount(7, "me@example.com", 1);
  auto f = Make("Big", "Big", "unknown", 0, account.Id);
  auto other = Make("Other", "Other", "unknown", 0, account.Id);
  ASSERT_TRUE(InTransaction([&]() -> Status {
    // A list query can stop at 1000 rows (see mapper_test.cpp), so 1500 copies show that the
    // delete does not end after one such batch. One transaction spares a commit per row.
    for (int i = 0; i < 1500; ++i) {
      QvxEmail e;
      e.FolderId = f.Id;
      e.EmailAccountId = account.Id;
      e.QvxUserId = 7;
      e.MessageId = "m" + std::to_string(i);
      if (auto id = AddQvxEmail(e); !id) return id.error();
    }
    QvxEmail keep;
    keep.FolderId = other.Id;
    keep.EmailAccountId = account.Id;
    keep.QvxUserId = 7;
    keep.MessageId = "keep";
    return AddQvxEmail(keep).ok() ? Status() : base::MakeError("add");
  }).ok());
  QvxEmailConversationFolder cf;
  cf.FolderId = f.Id;
  cf.EmailAccountId = account.Id;
  cf.ConversationID = 1;
  ASSERT_TRUE(AddQvxEmailConversationFolder(cf).ok());

  ASSERT_TRUE(DeleteEmailFolder(f, 7).ok());
  EXPECT_EQ(*GetAllQvxEmailTotal({{"FolderId", f.Id}}), 0);
  EXPECT_EQ(*GetAllQvxEmailTotal({{"FolderId", other.Id}}), 1);
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM qvx_email_conversation_folders"), 0);
  EXPECT_FALSE(DeleteEmailFolder(f, 7).ok());
}

}  // namespace
}  // namespace qvx::store
