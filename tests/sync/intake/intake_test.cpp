// Received messages of every fixture shape through the intake into the store and part files.
#include "sync/intake.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "mime/header_text.hpp"
#include "store/database.hpp"
#include "store/email.hpp"
#include "store/folder.hpp"
#include "store/recipient.hpp"
#include "support/temp_home.hpp"

namespace qvx::sync {
namespace {

namespace fs = std::filesystem;

// Takes fixture mails from raw bytes to stored records and checks the stages: header fields into a
// content record, address lists into participant rows, bodies and attachments into part files.
// Fixture loads the bytes unchanged and gives an empty string for a file that cannot be opened;
// Parse turns them into the message that the functions under test receive. The Intake class gives
// a test its own home directory with a database inside it, so the home's folders are set up first
// and the database is closed before home_ is destroyed.
std::string Fixture(const std::string& name) {
  std::ifstream in(qvx::test::SourceDir() + "/tests/sync/intake/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The marker text keeps an unreadable file apart from an empty one, so a failed read shows up in
// the comparison.
std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or("<missing>"); }

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.SetUpUserFolders();
    ASSERT_TRUE(store::OpenDatabaseAt(home_.path() + "/test.sqlite", qvx::store::DropChanges).ok());
  }
  void TearDown() override { store::CloseDatabase(); }

  // Records a failure with the fixture's name and goes on with an empty message, because ASSERT
  // cannot be used in a function that returns a value.
  mime::ParsedMessage Parse(const std::string& name) {
    auto m = ReadEnvelopeWithRetry(Fixture(name));
    EXPECT_TRUE(m.ok()) << name;
    return m.ok() ? std::move(m).value() : mime::ParsedMessage{};
  }

  qvx::test::TempHome home_;
  const std::string dir_ = "0123456789ABCDEF0123456789ABCDEF";
};

TEST_F(Intake, HeaderToContentRecord) {
  const auto m = Parse("alternative.eml");
  // The user comes first and the account second; 7 and 3 differ so that a mix-up shows in the two
  // fields.
  const store::QvxEmailData d = NewQvxEmailDataWithEmailHeader(7, 3, m, "alt-1@example.org");
  EXPECT_EQ(d.Identifier.size(), 20u);
  EXPECT_EQ(d.EmailAccountId, 3);
  EXPECT_EQ(d.QvxUserId, 7);
  EXPECT_EQ(d.MessageId, "alt-1@example.org");
  EXPECT_EQ(d.FromEmailAddress, "ann@example.org");
  EXPECT_EQ(d.FromPersonalString, "Smith, Ann");
  EXPECT_EQ(d.ToEmailAddress, "bob@example.net,jane@example.net");  // a quoted comma splits nothing
  EXPECT_EQ(d.Subject, "Caf\xC3\xA9 menu");
  EXPECT_EQ(d.InReplyToMessageId, "prev-0@example.org");
  // The ids keep their angle brackets and the two spaces between them, whereas InReplyToMessageId
  // is stored without brackets.
  EXPECT_EQ(d.References, "<prev-0@example.org>  <older@example.org>");
  EXPECT_EQ(d.ContentType, "multipart/alternative; boundary=\"b1\"");
  // Unix seconds for 2023-03-14 08:30:00 UTC.
  EXPECT_EQ(d.TimeSent, 1678782600);
  EXPECT_EQ(d.QvxMessageId, "qvx-42");
  EXPECT_EQ(d.HasAttachments, 0);
  // Only the header has been used so far; the body files get their names later, in
  // ProcessEmailParts.
  EXPECT_EQ(d.PlainTextMessageFileName, "");

  // Nothing in the header: empty fields and no time.
  const auto bare = NewQvxEmailDataWithEmailHeader(7, 3, Parse("broken.eml"), "x");
  EXPECT_EQ(bare.FromEmailAddress, "");
  EXPECT_EQ(bare.ToEmailAddress, "");
  EXPECT_EQ(bare.Subject, "");
  EXPECT_EQ(bare.TimeSent, 0);
  // A bare address is its own display name.
  EXPECT_EQ(NewQvxEmailDataWithEmailHeader(1, 1, Parse("related.eml"), "r").FromPersonalString, "news@shop.example");
}

TEST_F(Intake, SenderOfRealWorldFromValues) {
  struct Case {
    const char* fixture;
    const char* address;
    const char* name;
  };
  const Case cases[] = {
      {"comment_sender.eml", "bbb@ddd.com", "John X. Doe"},
      // A nameless sender is named by the address, whose quoted local part stays whole.
      {"quoted_local_part.eml", "\"System Administrator\"@example.com", "\"System Administrator\"@example.com"},
      {"latin1_sender.eml", "francois@example.fr", "Fran\xC3\xA7ois Dupont"},
      {"no_header_block.eml", "", ""},
  };
  for (const auto& c : cases) {
    const auto d = NewQvxEmailDataWithEmailHeader(1, 1, Parse(c.fixture), "m");
    EXPECT_EQ(d.FromEmailAddress, c.address) << c.fixture;
    EXPECT_EQ(d.FromPersonalString, c.name) << c.fixture;
  }
}

TEST_F(Intake, ParticipantsFromAddressLists) {
  const auto m = Parse("alternative.eml");
  ASSERT_TRUE(StoreEmailRecipientsFromEmailHeader("alt-1@example.org", m, "[t]").ok());
  ASSERT_TRUE(StoreEmailRecipientsFromEmailHeader("alt-1@example.org", m, "[t]").ok());  // no duplicates
  const auto rows = store::GetEmailRecipientsByMessageId("alt-1@example.org");
  std::vector<std::string> seen;
  // Each row becomes one "type:address:name" string, sorted because the order of the rows is not
  // part of the check. A participant without a name, like carl, has the address in its place.
  for (const auto& r : rows) seen.push_back(r.RecipientType + ":" + r.EmailAddress + ":" + r.EmailUserPersonalString);
  std::sort(seen.begin(), seen.end());
  const std::vector<std::string> expected = {
      "Cc:carl@example.com:carl@example.com", "From:ann@example.org:Smith, Ann", "Reply-To:reply@example.org:Ann",
      "To:bob@example.net:bob@example.net",   "To:jane@example.net:Doe, Jane"};
  EXPECT_EQ(seen, expected);
  // A participant already known keeps its stored name.
  auto again = store::FirstOrCreateEmailUser(0, "jane@example.net", "Other Name");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->EmailUserPersonalString, "Doe, Jane");
}

TEST_F(Intake, PartFilesOfRelatedMessage) {
  const auto m = Parse("related.eml");
  const auto r = ProcessEmailParts(m, dir_, "c0ffee0000000000000a", "[t]");
  EXPECT_EQ(Slurp(r.TextFilePath), "Sale");  // only HTML: the text file holds its text
  EXPECT_TRUE(r.HtmlFilePath.ends_with("/" + dir_ + "/c0ffee0000000000000a.html.txt")) << r.HtmlFilePath;
  EXPECT_EQ(Slurp(r.HtmlFilePath), m.html);
  EXPECT_EQ(r.TextBody, "Sale");
  ASSERT_EQ(r.Attachments.size(), 3u);
  // Inline parts come before ordinary attachments, here 1 + 2 = 3. The image's content id
  // "<logo@shop>" is stored without its brackets, and the missing file name becomes "noname".
  EXPECT_EQ(r.Attachments[0].Inline, 1);
  EXPECT_EQ(r.Attachments[0].XAttachmentId, "logo@shop");
  EXPECT_EQ(r.Attachments[0].FileName, "noname");
  EXPECT_EQ(r.Attachments[1].FileName, "../x.pdf");
  // FileName keeps what the sender wrote, but the path uses only its last component: "../x.pdf" is
  // written as "x.pdf" in the folder named after the message's identifier, not one level higher.
  EXPECT_EQ(fs::path(r.Attachments[1].AttachmentPath).filename(), "x.pdf");
  EXPECT_EQ(fs::path(r.Attachments[1].AttachmentPath).parent_path().filename(), "c0ffee0000000000000a");
  EXPECT_EQ(r.Attachments[1].XAttachmentId, "f_abc");
  EXPECT_EQ(fs::path(r.Attachments[2].AttachmentPath).filename(), "y.txt");
  EXPECT_EQ(Slurp(r.Attachments[1].AttachmentPath), "%PDF-1.4\n");
  struct stat st {};
  ASSERT_EQ(stat(r.Attachments[1].AttachmentPath.c_str(), &st), 0);
  // The mask drops the file type bits; what remains is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(r.EncryptedFilePath.empty());

  // A second download rewrites the same names instead of adding copies.
  const auto again = ProcessEmailParts(m, dir_, "c0ffee0000000000000a", "[t]");
  // Names are made unique among the parts of one message, but a repeated run for the same
  // identifier has to arrive at the same path, or each download would leave another set of files.
  EXPECT_EQ(again.Attachments[1].AttachmentPath, r.Attachments[1].AttachmentPath);
}

TEST_F(Intake, EncryptedSignedAndPlainAttachments) {
  const auto enc = ProcessEmailParts(Parse("pgpmime.eml"), dir_, "e0000000000000000001", "[t]");
  EXPECT_TRUE(enc.EncryptedFilePath.ends_with("/attachment/e0000000000000000001/encrypted.asc"));
  EXPECT_TRUE(enc.PasswordFilePath.ends_with("/message2.enc"));
  EXPECT_EQ(Slurp(enc.PasswordFilePath), "password part");
  // The parser lists both parts of this mail as attachments. The intake sends them by role to the
  // payload and password files, so none is left as an ordinary attachment.
  EXPECT_TRUE(enc.Attachments.empty());
  EXPECT_EQ(enc.TextFilePath, "");  // neither body: no files
  EXPECT_EQ(enc.HtmlFilePath, "");

  const auto sig = ProcessEmailParts(Parse("signed.eml"), dir_, "s0000000000000000001", "[t]");
  EXPECT_TRUE(sig.SignatureFilePath.ends_with("/signature.asc"));
  EXPECT_NE(sig.SignatureText.find("-----BEGIN PGP SIGNATURE-----"), std::string::npos);
  EXPECT_EQ(Slurp(sig.TextFilePath), "Signed text");
  ASSERT_EQ(sig.Attachments.size(), 1u);  // the armor-mentioning note stays an attachment
  EXPECT_EQ(sig.Attachments[0].FileName, "armor-notes.txt");

  const auto two = ProcessEmailParts(Parse("attachments_only.eml"), dir_, "n0000000000000000001", "[t]");
  ASSERT_EQ(two.Attachments.size(), 2u);
  EXPECT_NE(two.Attachments[0].AttachmentPath, two.Attachments[1].AttachmentPath);  // names stay unique
  EXPECT_EQ(Slurp(two.Attachments[0].AttachmentPath), "first");
  EXPECT_EQ(Slurp(two.Attachments[1].AttachmentPath), "second");

  const auto html = ProcessEmailParts(Parse("html_only.eml"), dir_, "h0000000000000000001", "[t]");
  EXPECT_EQ(Slurp(html.TextFilePath), "Only HTML here");

  const auto fwd = ProcessEmailParts(Parse("forward.eml"), dir_, "f0000000000000000001", "[t]");
  ASSERT_EQ(fwd.Attachments.size(), 1u);
  EXPECT_EQ(fwd.Attachments[0].FileName, "lunch.eml");
}

TEST_F(Intake, DecryptedPayloadParts) {
  QvxEmailParts parts;
  const std::string payload =
      "Content-Type: multipart/mixed; boundary=\"p\"\n\n--p\nContent-Type: text/plain\n\nHi\n"
      "--p\nContent-Type: application/pgp-signature; name=\"OpenPGP_signature\"\n"
      "Content-Disposition: attachment; filename=\"OpenPGP_signature\"\n\nsig\n"
      "--p\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"a/b.txt\"\n"
      "Content-ID: <id1>\n\nsecret\n--p--\n";
  // The payload has three parts: a text, a signature and a file. The text becomes the body and the
  // signature is dropped, so one attachment remains.
  ASSERT_TRUE(ExtractNestedMailPartsByParser(parts, payload).ok());
  // The plain text is stored in its HTML rendering, while HtmlMessage stays empty because the
  // payload has no HTML part.
  EXPECT_EQ(parts.PlainTextMessage, mime::GetHtmlEmailFromPlainText("Hi"));
  EXPECT_EQ(parts.HtmlMessage, "");
  ASSERT_EQ(parts.Attachments.size(), 1u);
  EXPECT_EQ(parts.Attachments[0].FileName, "a/b.txt");
  EXPECT_EQ(parts.Attachments[0].XAttachmentId, "id1");
  const fs::path tmp = parts.Attachments[0].AttachmentPath;
  // Only the start of the name is compared, which leaves room for a suffix. As with received
  // parts, the directory in "a/b.txt" is cut off for the path and kept in FileName.
  EXPECT_TRUE(tmp.filename().string().starts_with("b.txt")) << tmp;
  EXPECT_EQ(Slurp(tmp), "secret");
  struct stat st {};
  ASSERT_EQ(stat(tmp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(tmp.parent_path(), fs::path(*base::PrivateTempDir()) / "decrypted");
}

TEST_F(Intake, DraftCheck) {
  store::EmailFolder drafts;
  drafts.Name = "Drafts";
  drafts.FolderType = "drafts";
  drafts.FolderEmailAccountId = 3;
  ASSERT_TRUE(store::AddEmailFolder(drafts).ok());
  store::EmailFolder inbox = drafts;
  // Adding the drafts row has filled in its Id, and the copy took it along; it is cleared so that
  // the inbox gets its own row. The second mail copy below needs the same.
  inbox.Id = 0;
  inbox.Name = "INBOX";
  inbox.FolderType = "inbox";
  ASSERT_TRUE(store::AddEmailFolder(inbox).ok());
  store::QvxEmail copy;
  copy.Identifier = base::NewUniqueId();
  copy.FolderId = drafts.Id;
  copy.EmailAccountId = 3;
  copy.QvxUserId = 7;
  copy.MessageId = "d-1";
  ASSERT_TRUE(store::AddQvxEmail(copy).ok());
  store::QvxEmail other = copy;
  other.Id = 0;
  other.Identifier = base::NewUniqueId();
  other.FolderId = inbox.Id;
  other.MessageId = "i-1";
  ASSERT_TRUE(store::AddQvxEmail(other).ok());
  // One hit and three near misses: each of the others differs in a single point, first the
  // folder's type, then the account, then the user.
  EXPECT_TRUE(CheckDraftEmailExistsByMessageId(3, 7, "d-1"));
  EXPECT_FALSE(CheckDraftEmailExistsByMessageId(3, 7, "i-1"));
  EXPECT_FALSE(CheckDraftEmailExistsByMessageId(4, 7, "d-1"));
  EXPECT_FALSE(CheckDraftEmailExistsByMessageId(3, 8, "d-1"));
}

}  // namespace
}  // namespace qvx::sync
