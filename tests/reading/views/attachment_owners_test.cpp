// Two accounts of one user hold copies of one message, against a real Dovecot: alice's
// outgoing copy in her outbox and the copy delivered to bob's INBOX. What each account
// stores, shows, sends and removes of its attachments stays its own.
#include <gtest/gtest.h>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "mime/message_writer.hpp"
#include "net/imap_client.hpp"
#include "reading/list_items.hpp"
#include "reading/message_view.hpp"
#include "reading/services.hpp"
#include "reading/thread_view.hpp"
#include "relay/sync_with_api.hpp"
#include "sending/outbox.hpp"
#include "sending/rebuild.hpp"
#include "setup/account_setup.hpp"
#include "store/current_signin.hpp"
#include "store/email.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/qvx_user.hpp"
#include "support/local_signin.hpp"
#include "sync/messages.hpp"
#include "sync/sync_fixture.hpp"

namespace qvx::reading {
namespace {

using sync::testing::kUser;
constexpr const char* kMessageId = "report-1@example.org";

// The peer's copy as bob's server holds it: the same message, its own bytes.
const char* const kDelivered =
    "From: Alice <alice@example.org>\r\nTo: bob@example.org\r\nSubject: Quarterly report\r\n"
    "Date: Tue, 14 Nov 2023 10:00:00 +0000\r\nMessage-ID: <report-1@example.org>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee attached.\r\n"
    "--b1\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "JVBERi0xLjQgYm9iJ3MgY29weQ==\r\n--b1--\r\n";

class AttachmentOwnersTest : public sync::testing::SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    base::SetRuntimeKey("qvx_mail_dir", home_.path() + "/mail");
    test::SignInLocalUser(kUser);
    reading_.ReadUnreadEmails = [](const store::EmailAccount&, const std::vector<std::string>&,
                                   const std::string&) -> base::Status { return {}; };
    reading_.SyncWithAPI = relay::SyncWithAPI;
    reading_.sync_services = services_;
  }
  void TearDown() override {
    WaitForThreadMarkReads();
    sync::DeleteAllEmailAccountImapIdleConnection();
    store::ClearOauthAccessToken();
    sync::WaitForImapIdleThreads();
    sync::WaitForMessageTasks();
    SyncTest::TearDown();
  }

  // The account with its folder rows, made while nobody is signed in (no IDLE watch).
  store::EmailAccount Ready(const std::string& user) {
    auto a = AddAccount(user, user + "pw");
    store::ClearOauthAccessToken();
    EXPECT_TRUE(sync::JustSyncFolders(services_, a, Settings(a)).ok());
    sync::WaitForImapIdleThreads();
    test::SignInLocally(kUser);
    return a;
  }

  // Attachment rows written for one copy (the id the outbox and the download give them).
  static std::vector<store::EmailAttachment> RowsOf(const store::QvxEmail& copy) {
    return store::QueryRows<store::EmailAttachment>("SELECT * FROM email_attachment WHERE email_id = ? ORDER BY id",
                                                    {store::Value(copy.Id)})
        .value();
  }
  static std::vector<std::int64_t> Ids(const std::vector<store::EmailAttachment>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.Id);
    return ids;
  }
  static std::vector<std::int64_t> ListedIds(const nlohmann::json& item) {
    std::vector<std::int64_t> ids;
    for (const auto& a : item.at("attachments")) ids.push_back(a.at("id").get<std::int64_t>());
    return ids;
  }

  ReadingServices reading_;
};

TEST_F(AttachmentOwnersTest, AnotherAccountsDownloadLeavesTheOutgoingCopysAttachments) {
  ASSERT_TRUE(Start());
  auto alice = Ready("alice");
  auto bob = Ready("bob");

  // Alice's outgoing message in her outbox.
  mime::Message m = mime::NewMixedMessage("Quarterly report", "<p>See attached.</p>", "See attached.");
  m.From = {"Alice", "alice@example.org"};
  m.To = {"bob@example.org"};
  m.MessageId = kMessageId;
  mime::Attachment pdf;
  pdf.Filename = pdf.DisplayName = "report.pdf";
  pdf.Data = "%PDF-1.4 alice's copy";
  m.Attachments.push_back(pdf);
  sending::SendEmailRequest request;
  request.To = "bob@example.org";
  auto sent = sending::SaveEmailAsLocalDraft(alice, sending::kTypeRegular, m, request);
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  const auto alice_rows = RowsOf(*sent);
  ASSERT_EQ(alice_rows.size(), 1u);

  // The peer's copy arrives in bob's INBOX and is downloaded whole.
  {
    net::imap::ClientOptions o;
    o.host = "localhost";
    o.port = server_->imaps_port();
    auto peer = net::imap::ImapClient::Dial(o);
    ASSERT_TRUE(peer.ok()) << peer.error().message;
    ASSERT_TRUE((*peer)->Login("bob", "bobpw").ok());
    ASSERT_TRUE((*peer)->Append("INBOX", {}, std::nullopt, kDelivered).ok());
  }
  auto inbox = Folder(bob, "INBOX");
  ASSERT_TRUE(inbox.has_value());
  ASSERT_TRUE(sync::SyncEmails(services_, bob, Settings(bob), {*inbox}, {}).ok());
  sync::WaitForMessageTasks();
  auto received = store::GetQvxEmailByMessageId(bob.Id, kMessageId);
  ASSERT_TRUE(received.ok());
  ASSERT_EQ(received->IsDownloaded, 1);
  const auto bob_rows = RowsOf(*received);
  ASSERT_EQ(bob_rows.size(), 1u);
  EXPECT_EQ(bob_rows[0].FileName, "report.pdf");

  // Alice's rows are untouched, and the message she files in Sent still carries the file.
  EXPECT_EQ(Ids(RowsOf(*sent)), Ids(alice_rows));
  auto meta = store::GetQvxEmailMetaByEmailId(sent->Id);
  auto content = store::GetQvxEmailDataByMessageId(alice.Id, kMessageId);
  ASSERT_TRUE(meta.ok() && content.ok());
  auto rebuilt = sending::BuildMailMessage(*sent, *meta, *content);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message;
  ASSERT_EQ(rebuilt->message.Attachments.size(), 1u);
  EXPECT_EQ(rebuilt->message.Attachments[0].Data, pdf.Data);

  // Each account's views list its own row only.
  auto alice_view = FormatQvxEmailDetail(reading_, "", "", 0, *sent);
  auto bob_view = FormatQvxEmailDetail(reading_, "", "", 0, *received);
  ASSERT_TRUE(alice_view && bob_view);
  EXPECT_EQ(ListedIds(*alice_view), Ids(alice_rows));
  EXPECT_EQ(ListedIds(*bob_view), Ids(bob_rows));
  auto drafts = store::GetEmailFolderById(sent->FolderId);
  ASSERT_TRUE(drafts.ok());
  EXPECT_EQ(ListedIds(FormatQvxEmail(*sent, *drafts)), Ids(alice_rows));
  EXPECT_EQ(ListedIds(FormatQvxEmail(*received, *inbox)), Ids(bob_rows));

  // Removing bob's account takes his rows and leaves alice's.
  setup::api::RemoveAccountData(bob);
  EXPECT_TRUE(RowsOf(*received).empty());
  EXPECT_EQ(*store::QueryCount("SELECT count(*) AS total FROM email_attachment"), 1);
  EXPECT_EQ(Ids(RowsOf(*sent)), Ids(alice_rows));
}

}  // namespace
}  // namespace qvx::reading
