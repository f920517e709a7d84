/*
 * Exercises the mail store against a test database: message copies, per-account content rows,
 * attachments, participants, conversations and part files on disk. A message is stored as one copy
 * per folder, while its content row is per account and its participants hang on the message id
 * alone, so many tests check which of these survive when a copy goes. Tests build rows through the
 * fixture's small helpers, call the store functions, then read back through lookups or plain
 * counting queries. The threading tests add a second step: they ask for a conversation id first
 * and store the message under it afterwards, because the next lookup depends on what is already
 * stored.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "store/conversation.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/recipient.hpp"
#include "store/removal.hpp"
#include "store/threading.hpp"
#include "store_fixture.hpp"

namespace qvx::store {
namespace {

namespace fs = std::filesystem;

// The helpers report a failed insert themselves, so a test can use the returned row at once.
// Message ids are passed bare, without angle brackets, while References keep theirs.
class MessageTest : public testing::StoreTest {
 protected:
  // Returns the object that was handed to AddQvxEmail, and callers rely on its Id being filled in
  // by that call. The user is fixed at 7, which the list test filters on. A non-void function
  // cannot use ASSERT, hence EXPECT.
  QvxEmail Copy(std::int64_t account, std::int64_t folder, const std::string& message_id, const std::string& uid = "",
                std::int64_t conversation = 0, std::int64_t time_sent = 0, const std::string& subject = "") {
    QvxEmail e;
    e.EmailAccountId = account;
    e.FolderId = folder;
    e.MessageId = message_id;
    e.UniqueIdentifier = uid;
    e.ConversationID = conversation;
    e.TimeSent = time_sent;
    e.Subject = subject;
    e.QvxUserId = 7;
    EXPECT_TRUE(AddQvxEmail(e).ok());
    return e;
  }
  // The Identifier joins account and message id, so account 1 and "m" give "content1m" and two
  // accounts holding the same message get different ones. The part file test passes it on to build
  // its paths.
  QvxEmailData Content(std::int64_t account, const std::string& message_id, const std::string& references = "") {
    QvxEmailData d;
    d.EmailAccountId = account;
    d.MessageId = message_id;
    d.Identifier = "content" + std::to_string(account) + message_id;
    d.References = references;
    EXPECT_TRUE(AddQvxEmailData(d).ok());
    return d;
  }
  // Takes no account: the row is tied to the message id and the address only. A failing ASSERT
  // leaves just this helper, and the calling test carries on.
  void Participant(const std::string& message_id, const std::string& address, const std::string& role) {
    auto u = FirstOrCreateEmailUser(0, address, address);
    ASSERT_TRUE(u.ok());
    RecipientEmail r;
    r.MessageId = message_id;
    r.EmailUserId = u->Id;
    r.RecipientType = role;
    ASSERT_TRUE(FirstOrCreateRecipientEmail(r).ok());
  }
};

TEST_F(MessageTest, MaxUidAndLookups) {
  // A folder with no copies yields 0 rather than an error.
  EXPECT_EQ(GetQvxEmailMaxUid(1, 1), 0u);
  Copy(1, 1, "a", "9");
  Copy(1, 1, "b", "10");
  // A copy without a UID must not disturb the maximum, and the 99 below lies in another folder, so
  // it must not count either.
  Copy(1, 1, "c", "");
  Copy(1, 2, "d", "99");
  EXPECT_EQ(GetQvxEmailMaxUid(1, 1), 10u);  // compared as numbers, not texts
  EXPECT_EQ(GetQvxEmailByUquieuId(1, "10", 1)->MessageId, "b");
  EXPECT_FALSE(GetQvxEmailByMessageId(2, "a").ok());
  // Here a miss is a success holding an empty optional, unlike the single-id lookup above, which
  // reports a miss as an error. Callers have to test both levels.
  auto none = GetQvxEmailByMessageIds(1, {"x", "y"});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(MessageTest, ReferencesLookupFollowsTheThreadRules) {
  Copy(1, 1, "s1");
  Content(1, "s1", "<a>");
  Copy(1, 1, "s2");
  Content(1, "s2", "<p> <q>");
  // Bait for the "x_y" case: were "_" taken as a wildcard, this "<x1y>" would match.
  Copy(1, 1, "t");
  Content(1, "t", "<x1y>");
  // Bait for the empty own id: a pattern made from nothing between the brackets would be "<>" and
  // hit this row.
  Copy(1, 1, "e");
  Content(1, "e", "<>");
  Copy(1, 1, "l");
  Content(1, "l", " <root>");
  Copy(2, 1, "o");  // another account's copy naming "n"
  Content(2, "o", "<n>");
  struct Case {
    std::vector<std::string> references;
    std::string own;
    std::string found;  // empty: nothing
  };
  // Whether the reference list is empty changes how the own id is searched. Own id "q" with no
  // list finds nothing, since "<p> <q>" does not begin with it, but with {"zz"} the same id may
  // stand anywhere and finds s2. The "q%" case would also hit s2's "<q>" if "%" were not escaped.
  const Case cases[] = {
      {{"a", "zz"}, "m", "s1"},  // the first id of the list has its pattern too
      {{"zz", "q"}, "m", "s2"},
      // No References: stored copies whose References begin with the own id, also after the
      // blank of a reply written here.
      {{}, "a", "s1"},
      {{}, "p", "s2"},
      {{}, "root", "l"},
      {{}, "q", ""},  // named later only: found by the References of an answer that has some
      {{"zz"}, "q", "s2"},
      {{"zz"}, "m", ""},
      {{}, "x_y", ""},  // "%" and "_" in outside ids are not wildcards
      {{"q%"}, "m", ""},
      {{}, "n", ""},  // only the account's own copies
      {{}, "", ""},   // an empty id names nothing
  };
  for (const auto& c : cases) {
    auto found = GetQvxEmailByMessageIdsOrReferences(1, c.references, c.own);
    // Finding nothing still has to be a successful call; only the optional inside is empty.
    ASSERT_TRUE(found.ok()) << c.own;
    EXPECT_EQ(found->has_value() ? (*found)->MessageId : "", c.found) << c.own << " " << c.references.size();
  }
  // A direct hit on a referenced Message-ID wins over the patterns.
  auto direct = Copy(1, 1, "a");
  Content(1, "a");
  // The References of "s1" still name "a" and match the pattern, so comparing Ids proves that the
  // copy itself was chosen.
  EXPECT_EQ((*GetQvxEmailByMessageIdsOrReferences(1, {"a", "zz"}, "m"))->Id, direct.Id);
  // Own id alone.
  auto own = Copy(1, 1, "m2");
  Content(1, "m2");
  EXPECT_EQ((*GetQvxEmailByMessageIdsOrReferences(1, {}, "m2"))->Id, own.Id);
}

TEST_F(MessageTest, ListsCountsAndEscapedSearch) {
  Copy(1, 1, "a", "", 0, 0, "100% sure");
  Copy(1, 1, "b", "", 0, 0, "1000 sure");
  Copy(1, 2, "c", "", 0, 0, "100% sure");
  ListQuery q;
  q.query = {{"FolderId", 1}, {"QvxUserId", 7}};
  // Unescaped, the "%" in the search text would act as a wildcard and "1000 sure" would match too.
  // Escaped, only "100% sure" in folder 1 remains, as the copy in folder 2 is dropped by the
  // FolderId filter.
  auto cond = LikeContains("subject", "100%");
  q.where = cond.sql;
  q.where_args = cond.args;
  auto rows = GetAllQvxEmail(q);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().MessageId, "a");
  // The total is given the folder filter but not the search condition, so it counts both copies in
  // folder 1.
  EXPECT_EQ(*GetAllQvxEmailTotal({{"FolderId", 1}}), 2);
  ListQuery grouped;
  // Grouping takes the column name while sorting takes the field name. The three copies have three
  // different message ids, so grouping merges none of them.
  grouped.group_by = {"message_id"};
  grouped.sortby = {"MessageId"};
  grouped.order = {"asc"};
  EXPECT_EQ(GetAllQvxEmail(grouped)->size(), 3u);
}

TEST_F(MessageTest, ExtraConditionsNameOnlyTheTablesOwnColumns) {
  Copy(1, 1, "a", "", 0, 0, "hello");
  Copy(1, 1, "b", "", 0, 0, "other");
  // Each case pairs a condition with its arguments and tells whether the list call must succeed. A
  // refusal has to come back as an error, not as an empty list.
  struct Case {
    std::string where;
    Values args;
    bool accepted;
  } cases[] = {
      {LikeContains("subject", "ell").sql, {"%ell%"}, true},
      {LikePrefix("from_email_address", "x").sql, {"x%"}, true},
      {"email.subject = ? OR (\"is_read\" = 0 AND message_id IN (?, ?))", {"none", "a", "zz"}, true},
      {"folder_id BETWEEN 1 AND 2 AND time_sent >= ? AND subject IS NOT NULL", {0}, true},
      // A foreign column, through LIKE or plainly, and anything that is not a plain condition.
      {LikeContains("password", "x").sql, {"%x%"}, false},
      {LikeContains("subject\" LIKE ? OR \"1", "x").sql, {"%x%"}, false},
      {"access_token = ?", {"t"}, false},
      {"folder.name = ?", {"Inbox"}, false},
      {"subject = 'hello'", {}, false},
      {"subject = ?) OR (1 = 1", {"x"}, false},
      {"subject = ?; DROP TABLE email", {"x"}, false},
      {"id IN (SELECT id FROM email_settings)", {}, false},
      {"qvx_fold(subject) = ?", {"x"}, false},
      {"subject = ? -- comment", {"x"}, false},
      {"subject = ?1", {"x"}, false},
  };
  for (const auto& c : cases) {
    ListQuery q;
    q.where = c.where;
    q.where_args = c.args;
    auto rows = GetAllQvxEmail(q);
    EXPECT_EQ(rows.ok(), c.accepted) << c.where << (rows.ok() ? "" : ": " + rows.error().message);
  }
  // The table above checks only acceptance; this run checks that an accepted condition really
  // filters: "ell" is in "hello" but not in "other".
  ListQuery q;
  auto like = LikeContains("subject", "ell");
  q.where = like.sql;
  q.where_args = like.args;
  auto rows = GetAllQvxEmail(q);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().MessageId, "a");
}

// Attachment rows belong to one account's content; participant rows are shared by all.
TEST_F(MessageTest, AttachmentRowsGoWithTheAccountsLastCopyParticipantsWithTheLastAnywhere) {
  // Account 1 holds the message in two folders and account 2 in one, so there is a copy to delete
  // that is not the account's last, one that is, and one that is the last anywhere.
  auto mine = Copy(1, 1, "shared");
  auto mine_too = Copy(1, 2, "shared");
  auto theirs = Copy(2, 5, "shared");
  auto attach = [](const QvxEmail& copy) {
    EmailAttachment att;
    att.EmailId = copy.Id;
    att.MessageId = copy.MessageId;
    att.EmailAccountId = copy.EmailAccountId;
    att.QvxUserId = copy.QvxUserId;
    EXPECT_TRUE(AddEmailAttachment(att).ok());
  };
  // The second copy of account 1 gets no row of its own. The row left for its deletion carries the
  // first copy's EmailId, which shows that cleanup goes by account and message, not by the id of
  // the deleted copy.
  attach(mine);
  attach(theirs);
  Participant("shared", "a@example.com", "From");
  auto rows_of = [](std::int64_t account) {
    return *QueryCount("SELECT count(*) AS total FROM email_attachment WHERE email_account_id = ?", {account});
  };

  // Another copy in the account keeps the account's rows.
  ASSERT_TRUE(DeleteQvxEmail(mine).ok());
  EXPECT_FALSE(GetQvxEmailById(mine.Id).ok());
  EXPECT_EQ(rows_of(1), 1);
  // The account's last copy takes its rows; the other account's stay, and so do the
  // participants it still shares.
  ASSERT_TRUE(DeleteQvxEmail(mine_too).ok());
  EXPECT_EQ(rows_of(1), 0);
  EXPECT_EQ(rows_of(2), 1);
  // Participants have no account, so account 2's remaining copy still needs them.
  EXPECT_EQ(GetEmailRecipientsByMessageId("shared").size(), 1u);

  ASSERT_TRUE(DeleteQvxEmail(theirs).ok());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM email_attachment"), 0);
  EXPECT_TRUE(GetEmailRecipientsByMessageId("shared").empty());
  // Deleting a copy that is already gone is an error, not a silent success.
  EXPECT_FALSE(DeleteQvxEmail(theirs).ok());
}

TEST_F(MessageTest, PartFilesHaveUniqueSafeNamesAndLeaveWithTheLastCopy) {
  const std::string dir = "ACCOUNTDIR";
  auto d = Content(1, "m");
  auto first = parts::WriteAttachmentFile(dir, d.Identifier, "report.pdf", "one");
  auto second = parts::WriteAttachmentFile(dir, d.Identifier, "report.pdf", "two");
  auto unnamed1 = parts::WriteAttachmentFile(dir, d.Identifier, "", "x");
  auto unnamed2 = parts::WriteAttachmentFile(dir, d.Identifier, "", "y");
  auto escape = parts::WriteAttachmentFile(dir, d.Identifier, "../../../evil", "z");
  // Pointers let one loop check all five results in place. It has to stop the test here, because
  // the lines below dereference them.
  for (auto* r : {&first, &second, &unnamed1, &unnamed2, &escape}) ASSERT_TRUE(r->ok()) << r->error().message;
  EXPECT_NE(*first, *second);
  EXPECT_NE(*unnamed1, *unnamed2);
  const std::string folder = parts::AttachmentFolder(dir, d.Identifier);
  // Each file must lie directly in the content's own folder. This also covers "../../../evil",
  // which would otherwise climb out of it.
  for (auto* r : {&first, &second, &unnamed1, &unnamed2, &escape}) {
    EXPECT_EQ(fs::path(**r).parent_path(), fs::path(folder)) << **r;
  }
  EXPECT_EQ(*base::ReadFile(*first), "one");
  EXPECT_EQ(*base::ReadFile(*second), "two");
  // Masked to the permission bits, the mode must be exactly read and write for the owner, with
  // nothing for group or others.
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  d.PlainTextMessageFileName = parts::PlainTextPath(dir, d.Identifier);
  d.HtmlMessageFileName = parts::HtmlPath(dir, d.Identifier);
  d.PasswordDataFileName = parts::OutgoingPasswordPath(dir, d.Identifier);
  d.SignatureDataFileName = base::JoinPath(folder, "signature.asc");
  for (const auto* p : {&d.PlainTextMessageFileName, &d.HtmlMessageFileName, &d.PasswordDataFileName,
                        &d.SignatureDataFileName}) {
    ASSERT_TRUE(parts::WritePartFile(*p, "part").ok());
  }
  // The paths go into the row before any deletion, since the deletion calls further down are
  // handed only the directory and a copy, not these paths.
  ASSERT_TRUE(UpdateQvxEmailDataById(d).ok());
  EXPECT_EQ(*d.TextPart(), "part");
  QvxEmailData empty;
  // With no file name set, a part reads as empty text and succeeds. A name whose file is missing
  // is an error instead, as the send state test shows.
  EXPECT_EQ(*empty.HtmlPart(), "");

  // A conversation has two identifiers: ConversationID holds the generated text key, while copies
  // and folder rows refer to the numeric Id set by the insert.
  QvxEmailConversation conv;
  conv.EmailAccountId = 1;
  conv.ConversationID = NewConversationKey();
  ASSERT_TRUE(AddQvxEmailConversation(conv).ok());
  auto a = Copy(1, 1, "m", "1", conv.Id);
  auto b = Copy(1, 2, "m", "2", conv.Id);
  // The values are row id, conversation, account, folder and latest send time. Changing only
  // FolderId below makes a second row, one for each folder that holds a copy.
  QvxEmailConversationFolder cf{0, conv.Id, 1, 1, 10};
  ASSERT_TRUE(CreateOrUpdateQvxEmailConversationFolder(cf).ok());
  cf.FolderId = 2;
  ASSERT_TRUE(CreateOrUpdateQvxEmailConversationFolder(cf).ok());

  ::testing::internal::CaptureStdout();
  // The account still has the copy in folder 2, so content row and files stay. Only the folder row
  // of folder 1 goes, taking the count from two to one.
  auto r1 = DeleteSingleQvxEmailData(dir, a);
  EXPECT_TRUE(r1.conversation_updated);
  EXPECT_TRUE(fs::exists(d.HtmlMessageFileName));
  EXPECT_TRUE(GetQvxEmailDataByMessageId(1, "m").ok());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM qvx_email_conversation_folders"), 1);

  // This was the last copy of both the message and the conversation, so everything goes. The
  // result carries the text key because the conversation row can no longer be read.
  auto r2 = DeleteSingleQvxEmailData(dir, b);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(r2.conversation_removed);
  EXPECT_EQ(r2.conversation_key, conv.ConversationID);
  // The folder itself is in the list, so the attachments written earlier must be gone with it. The
  // element type is spelled out because the pointers mix const and non-const strings, which cannot
  // be deduced together.
  for (const std::string* p : std::initializer_list<const std::string*>{&d.PlainTextMessageFileName, &d.HtmlMessageFileName, &d.PasswordDataFileName,
                               &d.SignatureDataFileName, &folder}) {
    EXPECT_FALSE(fs::exists(*p)) << *p;
  }
  EXPECT_FALSE(GetQvxEmailDataByMessageId(1, "m").ok());
  EXPECT_FALSE(GetQvxEmailConversationById(conv.Id).ok());
}

TEST_F(MessageTest, ConversationFoldersOnlyMoveForward) {
  // No row exists for conversation 3 itself; folder rows can be written without one, and the
  // deletion below depends on that.
  QvxEmailConversationFolder cf{0, 3, 1, 4, 100};
  ASSERT_TRUE(CreateOrUpdateQvxEmailConversationFolder(cf).ok());
  // An older time must not pull the row back: 100 stays after writing 50, and 150 then replaces
  // it. The call succeeds in both cases, and all three writes share one row.
  cf.LatestTimeSent = 50;
  ASSERT_TRUE(CreateOrUpdateQvxEmailConversationFolder(cf).ok());
  EXPECT_EQ(GetQvxEmailConversationFolderByConversationIdFolderId(1, 3, 4)->LatestTimeSent, 100);
  cf.LatestTimeSent = 150;
  ASSERT_TRUE(CreateOrUpdateQvxEmailConversationFolder(cf).ok());
  EXPECT_EQ(GetQvxEmailConversationFolderByConversationIdFolderId(1, 3, 4)->LatestTimeSent, 150);
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM qvx_email_conversation_folders"), 1);
  // The conversation row is gone already: its folder rows still go.
  ASSERT_TRUE(DeleteQvxEmailConversation(3).ok());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM qvx_email_conversation_folders"), 0);

  Copy(1, 1, "x", "", 9);
  Copy(1, 2, "x", "", 9);
  Copy(1, 2, "y", "", 9);
  // Three copies but two messages: "x" lies in two folders and counts once.
  EXPECT_EQ(GetConversationNumMessages(9), 2);
  auto key = NewConversationKey();
  // The key has 20 characters before the dash and 10 after it.
  EXPECT_EQ(key.size(), 31u);
  EXPECT_EQ(key[20], '-');
}

TEST_F(MessageTest, ParticipantsAndSeenAddresses) {
  auto first = FirstOrCreateEmailUser(0, " pat@example.com ", "Pat");
  ASSERT_TRUE(first.ok());
  // A known address returns the stored row, and the name given the second time is ignored.
  auto again = FirstOrCreateEmailUser(0, " pat@example.com ", "Other Name");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Id, first->Id);
  EXPECT_EQ(again->EmailUserPersonalString, "Pat");

  // The role is part of a row's identity for FirstOrCreateRecipientEmail: To and Cc of one person
  // in one message are two rows, and asking for To again returns the first.
  RecipientEmail to{0, first->Id, "msg", "To", ""};
  RecipientEmail cc{0, first->Id, "msg", "Cc", ""};
  auto a = FirstOrCreateRecipientEmail(to);
  auto b = FirstOrCreateRecipientEmail(cc);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->Id, b->Id);
  EXPECT_EQ(FirstOrCreateRecipientEmail(to)->Id, a->Id);
  // CreateOrUpdateRecipientEmail ignores the role when it looks for a row. It finds the To row and
  // turns it into Bcc with the key, so two rows remain and one of them has a key.
  RecipientEmail keyed{0, first->Id, "msg", "Bcc", "KEY"};
  auto updated = CreateOrUpdateRecipientEmail(keyed);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(updated->Id, a->Id);  // the first row of that address and message
  EXPECT_EQ(GetRecipientEmailById(a->Id)->RecipientType, "Bcc");
  EXPECT_EQ(GetEmailRecipientsWithPublicKey("msg").size(), 1u);

  auto people = GetEmailRecipientsByMessageId("msg");
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].EmailAddress, "pat@example.com");  // trimmed
  // Participants reach a conversation through the message id of a stored copy, so this copy is
  // what links "msg" to conversation 42. The address check is case-sensitive.
  Copy(1, 1, "msg", "", 42);
  EXPECT_TRUE(CheckEmailRecipientExistsForConversation(42, "pat@example.com"));
  EXPECT_FALSE(CheckEmailRecipientExistsForConversation(42, "PAT@example.com"));
  EXPECT_FALSE(CheckEmailRecipientExistsForConversation(43, "pat@example.com"));

  auto saved = FirstOrCreateSavedEmailUser(0, 7, "x@example.com");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(FirstOrCreateSavedEmailUser(0, 7, "x@example.com")->Id, saved->Id);
  // Saved addresses are kept per user, so the same address gets another row for user 8.
  EXPECT_NE(FirstOrCreateSavedEmailUser(0, 8, "x@example.com")->Id, saved->Id);
}

TEST_F(MessageTest, AMessagesParticipantsAreStoredAtOnceAsOneAtATime) {
  auto pat = FirstOrCreateEmailUser(0, "pat@example.com", "Pat");
  ASSERT_TRUE(pat.ok());
  RecipientEmail to{0, pat->Id, "m", "To", ""};
  auto kept = FirstOrCreateRecipientEmail(to);
  ASSERT_TRUE(kept.ok());
  // The same person on another message must not be mistaken for a row that "m" already has.
  RecipientEmail other{0, pat->Id, "elsewhere", "Cc", ""};
  ASSERT_TRUE(FirstOrCreateRecipientEmail(other).ok());

  // A row the message has, an address in two roles, one role twice, and a new address.
  const std::vector<MessageParticipant> arriving = {{"pat@example.com", "Renamed", "To"},
                                                    {"pat@example.com", "Renamed", "Cc"},
                                                    {"sam@example.com", "Sam", "From"},
                                                    {"sam@example.com", "Sam Again", "From"},
                                                    {"sam@example.com", "Sam", "Reply-To"}};
  ASSERT_TRUE(StoreMessageParticipants("m", arriving).ok());
  ASSERT_TRUE(StoreMessageParticipants("m", arriving).ok());  // nothing new the second time
  ASSERT_TRUE(StoreMessageParticipants("m", {}).ok());

  // Ordering by id shows the order of insertion, which must follow the order of the arriving list.
  auto rows = Query("SELECT id, email_user_id, recipient_type FROM recipient_email WHERE message_id = 'm' ORDER BY id");
  ASSERT_TRUE(rows.ok());
  auto sam = GetEmailUserByEmail("sam@example.com");
  ASSERT_TRUE(sam.ok());
  EXPECT_EQ(sam->EmailUserPersonalString, "Sam");
  EXPECT_EQ(GetEmailUserByEmail("pat@example.com")->EmailUserPersonalString, "Pat");  // a known address keeps its name
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM email_user"), 2);
  // Five arrivals end as four rows: Pat's To is the row kept from before, Sam's second From is a
  // duplicate, and the other three are new. The repeated call and the empty list add nothing.
  const std::vector<std::pair<std::int64_t, std::string>> want = {
      {pat->Id, "To"}, {pat->Id, "Cc"}, {sam->Id, "From"}, {sam->Id, "Reply-To"}};
  ASSERT_EQ(rows->rows.size(), want.size());
  EXPECT_EQ(rows->rows[0][0].AsInt(), kept->Id);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(rows->rows[i][1].AsInt(), want[i].first) << i;
    EXPECT_EQ(rows->rows[i][2].AsText(), want[i].second) << i;
  }
}

TEST_F(MessageTest, SendStateRemovalKeepsGoingWithoutItsFile) {
  QvxEmailMeta m;
  m.EmailId = 5;
  m.Status = "imap";
  // No file is created at this path, and the row must still be deleted without an error.
  m.RequestDataFilePath = base::JoinPath(base::GetRuntimeKey("qvx_mail_dir"), "gone.request.json");
  ASSERT_TRUE(AddQvxEmailMeta(m).ok());
  EXPECT_FALSE(m.Uploaded());
  ASSERT_TRUE(DeleteQvxEmailMeta(m.Id).ok());
  EXPECT_FALSE(GetQvxEmailMetaByEmailId(5).ok());

  QvxEmailData d;
  d.QvxApiEncryptedMessageType = "symmetric";
  EXPECT_TRUE(d.IsSymmetricallyEncrypted());
  // With no type given, the answer comes from the file names: the encrypted data file alone is not
  // enough, but together with a password file it counts as symmetric.
  d.QvxApiEncryptedMessageType = "";
  d.EncryptedDataFileName = "/x";
  EXPECT_FALSE(d.IsSymmetricallyEncrypted());
  d.PasswordDataFileName = "/y";
  EXPECT_TRUE(d.IsSymmetricallyEncrypted());
  d.HtmlMessageFileName = base::JoinPath(base::GetRuntimeKey("qvx_mail_dir"), "deleted.html.txt");
  auto html = d.HtmlPart();
  EXPECT_FALSE(html.ok());
}

// Works in account 1. Thread only decides on the conversation and updates its counters and folder
// row, while Store writes the copy, content and participants that later decisions look at. A test
// therefore calls Thread first and passes its result to Store.
class ThreadingTest : public MessageTest {
 protected:
  // Gives 0 on failure after reporting it, so the assertions that need a real conversation test
  // for more than 0.
  std::int64_t Thread(const MailHeaders& h, const std::string& subject, std::int64_t folder = 1) {
    auto id = getConversationID(1, folder, h, subject);
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }
  // Stores an arriving message the way synchronisation would.
  void Store(const MailHeaders& h, const std::string& subject, std::int64_t conversation, std::int64_t folder = 1) {
    std::string mid = h.at("Message-ID");
    // Cuts the angle brackets: "<m1@x>" has 6 characters, so 4 are taken from position 1, giving
    // "m1@x". Threading looks ids up in this bare form.
    mid = mid.substr(1, mid.size() - 2);
    // A missing or unreadable Date becomes send time 0.
    auto t = base::ParseRfc5322(h.count("Date") ? h.at("Date") : "").value_or(0);
    Copy(1, folder, mid, "", conversation, t, subject);
    Content(1, mid, h.count("References") ? h.at("References") : "");
    // Takes what lies in the last pair of angle brackets, or the whole text when there is none.
    // For "A <a@x>" the brackets are at 2 and 6, so 3 characters from position 3 give "a@x".
    auto bare = [](std::string s) {
      auto o = s.rfind('<');
      return o == std::string::npos ? s : s.substr(o + 1, s.find('>', o) - o - 1);
    };
    Participant(mid, bare(h.at("From")), "From");
    if (h.count("To")) {
      for (auto& part : base::Split(h.at("To"), ",")) Participant(mid, bare(std::string(base::TrimSpace(part))), "To");
    }
  }
};

TEST_F(ThreadingTest, RepliesJoinByReferencesAndCountMessages) {
  MailHeaders first{{"Message-ID", "<m1@x>"}, {"From", "A <a@x>"}, {"To", "b@x"}, {"Date", "Mon, 1 Jun 2026 10:00:00 +0000"}};
  auto c1 = Thread(first, "Plans");
  ASSERT_GT(c1, 0);
  Store(first, "Plans", c1);
  MailHeaders reply{{"Message-ID", "<m2@x>"}, {"In-Reply-To", "<m1@x>"}, {"References", "<m1@x>"}, {"From", "b@x"},
                    {"To", "a@x"}, {"Date", "Mon, 1 Jun 2026 11:00:00 +0000"}};
  EXPECT_EQ(Thread(reply, "Re: Plans"), c1);
  // The reply has not been stored, yet the count is already 2: joining by reference raises it, not
  // the insert.
  EXPECT_EQ(GetQvxEmailConversationById(c1)->NumMessages, 2);
  // The same message seen again in another folder joins through its own Message-ID.
  EXPECT_EQ(Thread(first, "Plans", 2), c1);
  // The count goes up again although the message is the same one, because it follows joins and not
  // distinct ids.
  EXPECT_EQ(GetQvxEmailConversationById(c1)->NumMessages, 3);
  EXPECT_TRUE(GetQvxEmailConversationFolderByConversationIdFolderId(1, c1, 2).ok());
}

// Stored newest first: the last answer starts the conversation, and the first message, which
// has no References and the same sender and single recipient as that answer, joins it because
// the answer's References name it; the middle answer follows. Each join counts one message.
TEST_F(ThreadingTest, AMessageNamedByStoredReferencesJoinsTheirConversationWhicheverCameFirst) {
  MailHeaders third{{"Message-ID", "<l3@x>"}, {"In-Reply-To", "<l2@x>"}, {"References", "<l1@x> <l2@x>"},
                    {"From", "B <b@x>"}, {"To", "a@x"}, {"Date", "Mon, 1 Jun 2026 12:00:00 +0000"}};
  MailHeaders first{{"Message-ID", "<l1@x>"}, {"From", "B <b@x>"}, {"To", "a@x"},
                    {"Date", "Mon, 1 Jun 2026 10:00:00 +0000"}};
  MailHeaders second{{"Message-ID", "<l2@x>"}, {"In-Reply-To", "<l1@x>"}, {"References", "<l1@x>"},
                     {"From", "a@x"}, {"To", "B <b@x>"}, {"Date", "Mon, 1 Jun 2026 11:00:00 +0000"}};
  auto c = Thread(third, "Re: Lunch");
  ASSERT_GT(c, 0);
  Store(third, "Re: Lunch", c);
  // "<l1@x>" stands first in the stored References of the last answer, which is where a message
  // without References of its own is looked for.
  EXPECT_EQ(Thread(first, "Lunch"), c);
  EXPECT_EQ(GetQvxEmailConversationById(c)->NumMessages, 2);
  Store(first, "Lunch", c);
  // Uses another folder so that the folder row checked below can only come from this join.
  EXPECT_EQ(Thread(second, "Re: Lunch", 2), c);
  EXPECT_EQ(GetQvxEmailConversationById(c)->NumMessages, 3);
  EXPECT_TRUE(GetQvxEmailConversationFolderByConversationIdFolderId(1, c, 2).ok());
}

TEST_F(ThreadingTest, SubjectJoinsFollowTheParticipantRule) {
  MailHeaders first{{"Message-ID", "<s1@x>"}, {"From", "a@x"}, {"To", "b@x"}, {"Date", "Mon, 1 Jun 2026 10:00:00 +0000"}};
  auto c1 = Thread(first, "FWD: Σίσυφος Report");
  // This is the only message stored in the test, so a@x and b@x remain the conversation's only
  // participants in all the cases below.
  Store(first, "FWD: Σίσυφος Report", c1);
  // The forward prefix is cut from the stored subject, which lets later subjects with other
  // prefixes or none match it.
  EXPECT_EQ(GetQvxEmailConversationById(c1)->Subject, "Σίσυφος Report");

  // B answers A under "RE: " with the subject in other letter case (Greek included): joins,
  // count unchanged.
  MailHeaders answer{{"Message-ID", "<s2@x>"}, {"From", "b@x"}, {"To", "a@x"}, {"Date", "Mon, 1 Jun 2026 12:00:00 +0000"}};
  EXPECT_EQ(Thread(answer, "RE: ΣΊΣΥΦΟΣ report"), c1);
  // A join by subject leaves the count alone, unlike a join by reference.
  EXPECT_EQ(GetQvxEmailConversationById(c1)->NumMessages, 1);

  // Same sender, same single recipient, another time: a repetition, not an answer.
  MailHeaders again{{"Message-ID", "<s3@x>"}, {"From", "a@x"}, {"To", "b@x"}, {"Date", "Tue, 2 Jun 2026 10:00:00 +0000"}};
  EXPECT_NE(Thread(again, "Σίσυφος Report"), c1);
  // ... with the same send time it joins.
  MailHeaders same_time = again;
  // A new id with no References leaves the subject as the only way to join.
  same_time["Message-ID"] = "<s4@x>";
  same_time["Date"] = first["Date"];
  EXPECT_EQ(Thread(same_time, "Σίσυφος Report"), c1);
  // Two recipients skip the repetition test and join on the participant test.
  MailHeaders two = again;
  two["Message-ID"] = "<s5@x>";
  // The date stays that of the repetition refused above, so the second recipient alone makes the
  // difference. That c@x is unknown to the conversation does not matter.
  two["To"] = "b@x, c@x";
  EXPECT_EQ(Thread(two, "Σίσυφος Report"), c1);
  // No address in From: never by subject.
  MailHeaders nofrom{{"Message-ID", "<s6@x>"}, {"From", ""}, {"To", "b@x"}};
  EXPECT_NE(Thread(nofrom, "Σίσυφος Report"), c1);
  // A stranger does not join by subject.
  MailHeaders stranger{{"Message-ID", "<s7@x>"}, {"From", "z@x"}, {"To", "a@x"}};
  // The recipient a@x is a participant, but the sender z@x is not, and that decides it.
  EXPECT_NE(Thread(stranger, "Re: Σίσυφος Report"), c1);
}

TEST_F(ThreadingTest, LookupByUidOrServiceId) {
  auto a = Copy(1, 1, "m", "5");
  // This copy has a service id but no UID, so it can be found only through the former or its
  // message id.
  QvxEmail relayed;
  relayed.EmailAccountId = 1;
  relayed.FolderId = 1;
  relayed.MessageId = "r";
  relayed.QvxMessageId = "svc-1";
  ASSERT_TRUE(AddQvxEmail(relayed).ok());
  // The service id decides although the message id "m" given beside it belongs to the other copy.
  // The message id is used when UID and service id are both empty, as in the next call.
  EXPECT_EQ(GetQvxEmailByUidOrQvxMessageId(1, "", "svc-1", "m", 1)->Id, relayed.Id);
  EXPECT_EQ(GetQvxEmailByUidOrQvxMessageId(1, "", "", "m", 1)->Id, a.Id);
  EXPECT_EQ(GetQvxEmailByUidOrQvxMessageId(1, "5", "", "", 1)->Id, a.Id);
  // A UID counts only within its folder, so 5 is not found in folder 2.
  EXPECT_FALSE(GetQvxEmailByUidOrQvxMessageId(1, "5", "", "", 2).ok());
}

}  // namespace
}  // namespace qvx::store
