// Removing an account: the rows of every table (its mail, its signature images, its server
// settings and the account row) go, or, when one delete fails, none do.
#include <gtest/gtest.h>

#include <string>

#include "setup/account_setup.hpp"
#include "store/conversation.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/signature_attachment.hpp"
#include "store/store_fixture.hpp"

namespace qvx::setup {
namespace {

class AccountRemovalTest : public store::testing::StoreTest {
 protected:
  // One account with a folder, a copy, its content record, an attachment row, a conversation
  // and the conversation's folder row.
  store::EmailAccount SeedAccount(const std::string& address) {
    store::EmailAccount a;
    a.EmailAccountEmail = address;
    a.EmailAccountQvxUserId = 7;
    a.Id = *store::AddEmailAccount(a);
    store::EmailFolder f;
    f.Name = f.FullName = f.Identifier = "INBOX-" + address;
    f.FolderEmailAccountId = a.Id;
    const std::int64_t folder = *store::AddEmailFolder(f);
    store::QvxEmailConversation c;
    c.EmailAccountId = a.Id;
    c.ConversationID = "conv-" + address;
    const std::int64_t conversation = *store::AddQvxEmailConversation(c);
    store::QvxEmailConversationFolder cf;
    cf.ConversationID = conversation;
    cf.EmailAccountId = a.Id;
    cf.FolderId = folder;
    (void)*store::AddQvxEmailConversationFolder(cf);
    store::QvxEmailData d;
    d.EmailAccountId = a.Id;
    d.MessageId = "<m@" + address + ">";
    (void)*store::AddQvxEmailData(d);
    store::EmailAttachment at;
    at.EmailAccountId = a.Id;
    at.MessageId = d.MessageId;
    at.FileName = "a.pdf";
    (void)*store::AddEmailAttachment(at);
    store::QvxEmail e;
    e.Identifier = "e-" + address;
    e.FolderId = folder;
    e.EmailAccountId = a.Id;
    e.MessageId = d.MessageId;
    e.ConversationID = conversation;
    (void)*store::AddQvxEmail(e);
    store::SignatureAttachment sig;
    sig.EmailAccountId = a.Id;
    sig.FileName = "logo.png";
    sig.QvxUserId = 7;
    (void)*store::AddSignatureAttachment(sig);
    store::EmailSettings settings;
    settings.EmailAccountId = a.Id;
    settings.EmailAddress = address;
    (void)*store::AddEmailSettings(settings);
    return a;
  }

  // The account's rows in each of the nine tables, in the order the removal deletes them.
  std::string Rows(std::int64_t account) {
    std::string out;
    for (const char* sql : {"SELECT COUNT(*) AS total FROM qvx_email_conversation_folders WHERE email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM qvx_email_conversations WHERE email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM qvx_email_data WHERE email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM email_attachment WHERE email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM email WHERE email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM folder WHERE folder_email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM signature_attachment WHERE email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM email_settings WHERE email_account_id = ?",
                            "SELECT COUNT(*) AS total FROM email_account WHERE id = ?"}) {
      out += std::to_string(store::QueryCount(sql, {account}).value_or(-1));
    }
    return out;
  }
};

TEST_F(AccountRemovalTest, AFailingDeleteLeavesTheWholeAccountAndARetryRemovesIt) {
  const auto gone = SeedAccount("gone@example.org");
  const auto kept = SeedAccount("kept@example.org");
  ASSERT_EQ(Rows(gone.Id), "111111111");
  // The mail's last table refuses: the rows deleted before it must come back, and the account's
  // other rows stay.
  ASSERT_TRUE(store::ExecScript("CREATE TRIGGER refuse_folder_delete BEFORE DELETE ON folder "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());
  api::RemoveAccountData(gone);
  EXPECT_EQ(Rows(gone.Id), "111111111");
  // So does a refusal of the account row itself, the last one deleted.
  ASSERT_TRUE(store::ExecScript("DROP TRIGGER refuse_folder_delete;"
                                "CREATE TRIGGER refuse_account_delete BEFORE DELETE ON email_account "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());
  api::RemoveAccountData(gone);
  EXPECT_EQ(Rows(gone.Id), "111111111");

  ASSERT_TRUE(store::ExecScript("DROP TRIGGER refuse_account_delete;").ok());
  api::RemoveAccountData(gone);
  EXPECT_EQ(Rows(gone.Id), "000000000");
  EXPECT_EQ(Rows(kept.Id), "111111111");
}

}  // namespace
}  // namespace qvx::setup
