// The message view and the thread view, called as the message and conversation routes call
// them, on a small store with part files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/time.hpp"
#include "crypto/pgp.hpp"
#include "fake_service.hpp"
#include "reading/decryption.hpp"
#include "reading/message_view.hpp"
#include "reading/services.hpp"
#include "reading/thread_view.hpp"
#include "relay/sync_with_api.hpp"
#include "service/transport.hpp"
#include "store/conversation.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/oauth_access_token.hpp"
#include "store/pgp_key.hpp"
#include "store/recipient.hpp"
#include "support/event_hub_runner.hpp"
#include "support/recording_socket.hpp"
#include "support/temp_home.hpp"
#include "web/hub.hpp"

namespace qvx::reading {
namespace {

using nlohmann::json;
// The sign-in token, the account, the folders and the copies all carry this id. A copy passed in
// with a different one gets no view at all.
constexpr std::int64_t kUser = 31;
// Doubles as the account's address and as the sender of the user's own messages, which is what
// switches the reply lists to the people written to when the copy lies in Sent.
constexpr const char* kMe = "me@example.org";

// One recipient row to store. The type is the role as text, such as "From", "To", "Cc" or "Bcc".
struct Participant {
  std::string address, type;
};

// Each test gets a store in its own temporary home with one signed-in user, one account and four
// folders. Message() adds copies and their content records, and View() runs the message view on
// one. The mark-read service is replaced by a lambda that writes to marked_, so no mailbox is
// needed.
class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::KeepEventHubRunning();  // a thread view pushes its thread's status once marked read
    ASSERT_TRUE(store::OpenDatabaseAt(home_.path() + "/v.sqlite", qvx::store::DropChanges).ok());
    store::OauthAccessToken token;
    token.ResourceOwnerId = kUser;
    token.ClientToken = "c";
    // The current sign-in outlives the fixture object, so TearDown clears it again.
    store::SetCurrentOauthAccessToken(token);
    store::QvxUser me;
    me.QvxId = kUser;
    me.AvatarUrl = "me.png";
    ASSERT_TRUE(store::AddQvxUser(me).ok());
    account_.EmailAccountEmail = kMe;
    account_.EmailAccountQvxUserId = kUser;
    account_.EmailAccountEnabled = 1;
    // The account has to be stored before the folders are made, because AddFolder copies
    // account_.Id into each of them.
    ASSERT_TRUE(store::AddEmailAccount(account_).ok());
    inbox_ = AddFolder("INBOX", "inbox");
    sent_ = AddFolder("Sent", "sent");
    trash_ = AddFolder("Trash", "trash");
    all_ = AddFolder("[Gmail]/All Mail", "all");
    // Only the first id of a call is kept, so marking n150 read appends "n150:read ". The lambda
    // holds the fixture's address and appends without a lock, so a test must call
    // WaitForThreadMarkReads before it reads marked_.
    services_.ReadUnreadEmails = [this](const store::EmailAccount&, const std::vector<std::string>& ids,
                                        const std::string& action) -> base::Status {
      marked_ += ids.at(0) + ":" + action + " ";
      return {};
    };
    services_.SyncWithAPI = relay::SyncWithAPI;
  }
  void TearDown() override {
    // Pending read marks still use the fixture's services, so they have to finish before the store
    // closes and the fixture goes away.
    WaitForThreadMarkReads();
    store::ClearOauthAccessToken();
    store::CloseDatabase();
  }

  // Returns the folder as stored, so that its Id can be put into copies and folder rows. The check
  // inside is an EXPECT because gtest's ASSERT macros only work in functions returning void.
  store::EmailFolder AddFolder(const std::string& name, const std::string& type) {
    store::EmailFolder f;
    f.Name = f.FullName = f.Identifier = name;
    f.FolderEmailAccountId = account_.Id;
    f.QvxUserId = kUser;
    f.FolderType = type;
    EXPECT_TRUE(store::AddEmailFolder(f).ok());
    return f;
  }
  // Returns the full path, since the records name their files by path and do not hold the content.
  // Writing the same name again replaces the file.
  std::string File(const std::string& name, const std::string& content) {
    const std::string path = home_.path() + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, content).ok());
    return path;
  }
  // A downloaded copy with its content record; `edit` adjusts the record before it is stored.
  store::QvxEmail Message(const std::string& id, const store::EmailFolder& folder, std::int64_t time,
                          const std::string& from, const std::vector<Participant>& participants = {},
                          const std::function<void(store::QvxEmailData&)>& edit = {}, std::int64_t thread = 0,
                          const std::string& message_id = "") {
    store::QvxEmail e;
    e.Identifier = id;
    e.FolderId = folder.Id;
    e.EmailAccountId = account_.Id;
    e.QvxUserId = kUser;
    e.TimeSent = time;
    // Passing a message_id lets two copies in different folders be the same message. Left empty,
    // it is built from the identifier, so "m1" gives "<m1@x>".
    e.MessageId = message_id.empty() ? "<" + id + "@x>" : message_id;
    e.IsDownloaded = 1;
    e.ConversationID = thread;
    // A non-empty UID is what the view later reports as has_uid 1.
    e.UniqueIdentifier = "7";
    EXPECT_TRUE(store::AddQvxEmail(e).ok());
    // The content record belongs to the Message-ID, not to the copy. A second copy of a known
    // message therefore stops here, and its from, participants and edit arguments have no effect.
    if (store::GetQvxEmailDataByMessageId(account_.Id, e.MessageId).ok()) return e;
    store::QvxEmailData d;
    d.EmailAccountId = account_.Id;
    d.QvxUserId = kUser;
    d.MessageId = e.MessageId;
    d.Identifier = "d-" + id;
    d.FromEmailAddress = from;
    d.TimeSent = time;
    d.Subject = "Subject " + id;
    d.PlainTextMessageFileName = File(id + ".txt", "Hello from " + id);
    // Runs after the defaults are set and before the insert, so a test can replace a default or
    // add files, and the changes reach the stored row.
    if (edit) edit(d);
    EXPECT_TRUE(store::AddQvxEmailData(d).ok());
    for (const auto& p : participants) {
      auto u = store::FirstOrCreateEmailUser(0, p.address, "");
      EXPECT_TRUE(u.ok());
      store::RecipientEmail r;
      r.EmailUserId = u->Id;
      // Recipients hang on the Message-ID as well, so all copies of one message share them.
      r.MessageId = e.MessageId;
      r.RecipientType = p.type;
      EXPECT_TRUE(store::AddRecipientEmail(r).ok());
    }
    return e;
  }
  // A missing view becomes a failed expectation and a null json, so the optional is not
  // dereferenced while empty.
  json View(const store::QvxEmail& e, const std::string& passphrase = "") {
    auto v = FormatQvxEmailDetail(services_, passphrase, "", 0, e);
    EXPECT_TRUE(v.has_value());
    return v.value_or(json());
  }

  // Declared first and so destroyed last, after the members that may refer to files in it.
  test::TempHome home_;
  store::EmailAccount account_;
  store::EmailFolder inbox_, sent_, trash_, all_;
  ReadingServices services_;  // the thread views' read marks are recorded
  // Recorded marks in the order they were made, each as "identifier:action" with a space after it.
  std::string marked_;
};

TEST_F(ViewsTest, MessageFromSomeoneElseWithInlineImages) {
  store::EmailAttachment pic;
  auto e = Message(
      "m1", inbox_, 100, "ann@example.org",
      {{"ann@example.org", "From"}, {kMe, "To"}, {"bo@example.org", "To"}, {"cy@example.org", "Cc"},
       {"di@example.org", "Bcc"}},
      [&](store::QvxEmailData& d) {
        // Three references with three outcomes: "pic" has a row and a file, "pica" has a row whose
        // file is missing, and "none" has no row. Because "pica" begins with "pic", replacing by
        // bare prefix would damage the second link.
        d.HtmlMessageFileName = File("m1.html",
                                     "<div class=\"qvx-signature-block\"><img src=\"cid:pic\"><img src=\"cid:pica\">"
                                     "<img src=\"cid:none\"></div>");
        d.HasAttachments = 1;
      });
  for (const auto& [xid, path] : {std::pair<std::string, std::string>{"pic", File("pic.png", "12345")},
                                  {"pica", home_.path() + "/missing.png"}}) {
    store::EmailAttachment a;
    a.MessageId = e.MessageId;
    a.EmailAccountId = account_.Id;
    a.FileName = xid + ".png";
    a.XAttachmentId = xid;
    a.Inline = 1;
    a.AttachmentPath = path;
    ASSERT_TRUE(store::AddEmailAttachment(a).ok());
    // Keeps the stored row for its Id, which appears in the expected download link. "pica" is
    // added right after it and is expected to have the next Id.
    if (xid == "pic") pic = a;
  }
  const json v = View(e);
  EXPECT_EQ(v["conversation_id"], 0);
  EXPECT_EQ(v["email_type"], "regular");
  // There is no outbox record for this copy, so type, state and status are the view's defaults.
  EXPECT_EQ(v["email_state"], "upload");
  EXPECT_EQ(v["email_status"], "start");
  EXPECT_EQ(v["error"], false);
  EXPECT_EQ(v["is_locked"], 0);
  EXPECT_EQ(v["has_uid"], 1);
  EXPECT_EQ(v["reply_to"], "ann@example.org");
  // The user's own address is dropped, and the other To recipient joins the Cc list ahead of the
  // Cc one. The Bcc recipient stays in a list of its own.
  EXPECT_EQ(v["reply_cc"], "bo@example.org,cy@example.org");
  EXPECT_EQ(v["reply_bcc"], "di@example.org");
  EXPECT_EQ(v["can_reply_encrypted_email"], false);
  EXPECT_EQ(v["inline_content"], "Hello from m1");
  // The folder holds a single message, so both neighbours are false, not null.
  EXPECT_EQ(v["previous_id"], false);
  EXPECT_EQ(v["next_id"], false);
  const std::string content = v["detailed_content"];
  EXPECT_NE(content.find("qvx-content-signature-block"), std::string::npos);
  // The closing quote makes the whole number match; without it, Id 1 would also be found in a link
  // to 12.
  EXPECT_NE(content.find("attachment/download/" + std::to_string(pic.Id) + "\""), std::string::npos);
  EXPECT_EQ(content.find("cid:pic\""), std::string::npos);
  EXPECT_NE(content.find("attachment/download/" + std::to_string(pic.Id + 1)), std::string::npos);
  // A reference without an attachment row stays in the HTML as it was.
  EXPECT_NE(content.find("cid:none"), std::string::npos);
  ASSERT_EQ(v["attachments"].size(), 2u);
  // The size comes from the file itself: "12345" has five bytes, and the missing file counts as 0
  // and does not fail the view.
  EXPECT_EQ(v["attachments"][0]["filesize"], 5);
  EXPECT_EQ(v["attachments"][1]["filesize"], 0);
  EXPECT_EQ(v["folder"]["full_name"], "INBOX");

  // Another user's copy gives no view.
  auto other = e;
  // The stored row still names kUser. Changing the record handed to the view is enough to get no
  // result.
  other.QvxUserId = kUser + 1;
  EXPECT_FALSE(FormatQvxEmailDetail(services_, "", "", 0, other).has_value());
}

TEST_F(ViewsTest, ReplyListsOfTheUsersOwnMessageDependOnTheFolder) {
  const std::vector<Participant> people = {{"bo@example.org", "To"}, {"cy@example.org", "To"}, {"di@example.org", "Cc"}};
  auto in_sent = Message("s1", sent_, 100, kMe, people, {}, 0, "<mine@x>");
  // Shares "<mine@x>" with the copy in Sent, so only the copy is added, and the empty participant
  // list does not replace the three people stored above.
  auto in_inbox = Message("s2", inbox_, 100, kMe, {}, {}, 0, "<mine@x>");
  json a = View(in_sent), b = View(in_inbox);
  // In Sent, a reply goes on to the people the message was addressed to. In the inbox the same
  // message is answered to its sender, here the user.
  EXPECT_EQ(a["reply_to"], "bo@example.org,cy@example.org");
  EXPECT_EQ(b["reply_to"], kMe);
  EXPECT_EQ(a["reply_cc"], "di@example.org");
  EXPECT_EQ(b["reply_cc"], "di@example.org");
  EXPECT_EQ(a["sender_avatar_url"], "me.png");
  EXPECT_EQ(a["can_reply_encrypted_email"], false);
  // Both copies are each other's neighbours only within their own folder.
  EXPECT_EQ(a["next_id"], false);
  // In the trash a copy shows as deleted; no participants is null.
  auto trashed = Message("t1", trash_, 5, "x@example.org");
  EXPECT_EQ(View(trashed)["is_deleted"], 1);
  EXPECT_TRUE(View(trashed)["recipients"].is_null());
}

TEST_F(ViewsTest, DraftReplyTakesItsParentsServiceId) {
  auto parent = Message("p1", inbox_, 100, "ann@example.org");
  parent.QvxMessageId = "SERIAL-1";
  // Message() stores the row without a service id, so the id has to be written back before the
  // draft's view can look it up.
  ASSERT_TRUE(store::UpdateQvxEmailById(parent).ok());
  auto draft = Message("d1", inbox_, 200, kMe);
  draft.IsDraft = 1;
  draft.InReplyToMessageId = parent.MessageId;
  // The draft gets an id of its own, so the expected "SERIAL-1" shows that the parent's id wins
  // over it.
  draft.QvxMessageId = "OWN";
  draft.SynchedWithApi = 1;
  ASSERT_TRUE(store::UpdateQvxEmailById(draft).ok());
  EXPECT_EQ(View(draft)["qvx_message_id"], "SERIAL-1");
  // The next message is the older one: the draft has time 200 and its parent 100. Neighbours are
  // given by identifier, not by row id.
  EXPECT_EQ(View(draft)["next_id"], "p1");
}

// An outgoing copy shows its outbox record; a relayed reply still on its way takes the service
// id of the message it answers from its saved request, and locks the composer.
TEST_F(ViewsTest, OutgoingCopiesShowTheirSendStateAndARelayedReplyItsParentsServiceId) {
  // The strings describe the outbox record to store, and an empty type means none is stored. The
  // json members are the expected fields, kept as json so that strings and booleans compare
  // directly with the view.
  struct Case {
    std::string name, type, status, state, request;
    json email_type, email_state, email_status, lock_composer, qvx_message_id;
  };
  // The service id sits at relationships, reply-to, data, serial_num.
  const std::string reply_request = R"({"relationships":{"reply-to":{"data":{"serial_num":"SER9"}}}})";
  // The second case has the relayed type but a request that does not parse: the id comes out empty
  // and the composer is still locked. The third has a readable request but the regular type, so
  // SER9 is not taken from it.
  const std::vector<Case> cases = {
      {"relayed-reply", "qvx_api_encrypted_reply", "upload", "qvxapi", reply_request, "qvx_api_encrypted_reply",
       "qvxapi", "upload", true, "SER9"},
      {"unreadable-request", "qvx_api_encrypted_reply", "upload", "qvxapi", "{not json", "qvx_api_encrypted_reply",
       "qvxapi", "upload", true, ""},
      {"sent-by-smtp", "regular", "imap", "smtp", reply_request, "regular", "smtp", "imap", false, ""},
      {"incoming", "", "", "", "", "regular", "upload", "start", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = Message(c.name, inbox_, 100, kMe);
    if (!c.type.empty()) {
      store::QvxEmailMeta meta;
      meta.EmailId = copy.Id;
      meta.EmailType = c.type;
      meta.Status = c.status;
      meta.State = c.state;
      // The record holds only the path of the saved request, so the view has to read and parse the
      // file.
      meta.RequestDataFilePath = File(c.name + ".json", c.request);
      ASSERT_TRUE(store::AddQvxEmailMeta(meta).ok());
    }
    const json v = View(copy);
    EXPECT_EQ(v["email_type"], c.email_type);
    EXPECT_EQ(v["email_state"], c.email_state);
    EXPECT_EQ(v["email_status"], c.email_status);
    EXPECT_EQ(v["lock_composer"], c.lock_composer);
    EXPECT_EQ(v["qvx_message_id"], c.qvx_message_id);
  }
}

TEST_F(ViewsTest, EncryptedMessageWithoutKeyWrongPassphraseAndRightOne) {
  const auto key = crypto::GenerateKey(R"([{"Name":"Me","Email":"me@example.org"}])", "pw", "rsa", 2048).value();
  // EncryptString takes its recipients as a JSON array of Base64-encoded public keys.
  const std::string list = R"([")" + base::Base64Encode(key.PublicKey) + R"("])";
  // The encrypted text is a whole MIME part, with header, blank line and body, because the view
  // shows the body of what it decrypts.
  const std::string armored =
      crypto::EncryptString("Content-Type: text/plain\r\n\r\nsecret words\r\n", list).value().Message;
  auto e = Message("e1", inbox_, 100, "ann@example.org", {}, [&](store::QvxEmailData& d) {
    d.EncryptedDataFileName = File("e1.asc", armored);
  });
  // The passphrase is right, but no private key is stored yet. That is reported through
  // no_privateKey with is_locked 0, as there is nothing a passphrase could unlock.
  json none = View(e, "pw");
  EXPECT_EQ(none["error"], "Could not decrypt email");
  EXPECT_EQ(none["no_privateKey"], true);
  EXPECT_EQ(none["is_locked"], 0);
  // The record also has a plain text file, "Hello from e1", which must not stand in for content
  // that could not be decrypted.
  EXPECT_EQ(none["inline_content"], "");
  EXPECT_EQ(none["email_type"], "regular_encrypted");

  store::PgpKey row;
  row.PgpKeyQvxUserId = kUser;
  row.Content = key.PrivateKey;
  row.KeyType = "private";
  row.Purpose = "email";
  row.IsActive = 1;
  ASSERT_TRUE(store::AddPgpKey(row).ok());
  // The error text is the same as without a key; is_locked 1 and the placeholder in inline_content
  // tell the two cases apart.
  json wrong = View(e, "nope");
  EXPECT_EQ(wrong["error"], "Could not decrypt email");
  EXPECT_EQ(wrong["is_locked"], 1);
  EXPECT_EQ(wrong["inline_content"], "Encrypted by Quorvex");
  EXPECT_EQ(wrong["detailed_content"], "");
  // The same copy opens after a failed try, so a wrong passphrase must leave nothing behind that
  // blocks the next view.
  json right = View(e, "pw");
  EXPECT_EQ(right["error"], false);
  EXPECT_NE(right["detailed_content"].get<std::string>().find("secret words"), std::string::npos);
}

TEST_F(ViewsTest, ClearSignatureIsCheckedOnceUnlessTheKeyWasOutOfReach) {
  const auto dan = crypto::GenerateKey(R"([{"Name":"Dan","Email":"dan@example.org"}])", "", "rsa", 2048).value();
  // The service has no key for dan; at first it is unavailable.
  test::FakeService fake;
  ASSERT_TRUE(fake.Start().ok());
  service::SetClientSettings(fake.BaseUrl(), fake.options().client_id, fake.options().client_secret);
  service::SetCallTimeoutForTesting(std::chrono::seconds(2));
  const auto tokens = fake.IssueTokens(fake.AddUser(kMe, "pw"));
  store::UpdateQvxAPIAccessToken(tokens.Access, tokens.Refresh);
  test::FakeFault down;
  down.status = 503;
  // Enough repeats to outlast any retries within the first view, so that it meets nothing but 503.
  down.times = 1000;
  fake.Script(down);
  // Counts the key requests the fake has recorded since the last ClearRequests; each comparison
  // adds 0 or 1.
  auto lookups = [&] {
    int n = 0;
    for (const auto& r : fake.Requests()) n += r.path.find("/public_key") != std::string::npos;
    return n;
  };
  auto e = Message("c1", inbox_, 100, "dan@example.org", {}, [&](store::QvxEmailData& d) {
    // The signature covers "other text" while the body reads "Hello from c1". The test is about
    // when the key is looked up, and no view here is expected to verify.
    d.SignatureDataFileName =
        File("c1.asc", crypto::SignCleartextMessageArmored(dan.PrivateKey, "", "other text", false).value());
  });
  // Reads the record afresh each time, because the view updates it in the store and e holds only
  // the copy.
  auto stored = [&] { return store::GetQvxEmailDataByMessageId(account_.Id, e.MessageId).value(); };
  // is_signed tells that a signature is present, so it is 1 even while the key cannot be fetched.
  EXPECT_EQ(View(e)["is_signed"], 1);
  EXPECT_GT(lookups(), 0);
  EXPECT_EQ(stored().VerificationRetried, 0);  // an outage: try again next time
  fake.ClearFaults();
  // Empties the record of requests, so that the next count can only come from the second view.
  fake.ClearRequests();
  EXPECT_EQ(View(e)["is_verified"], 0);
  EXPECT_GT(lookups(), 0);  // the service said it has no key
  EXPECT_EQ(stored().VerificationRetried, 1);
  const int before = lookups();
  View(e);
  // VerificationRetried is now 1, so a third view must not ask the service again and the count
  // stays where it was.
  EXPECT_EQ(lookups(), before);
  fake.Stop();
}

TEST_F(ViewsTest, ThreadOf150ShowsItsNewest100AndMarksTheNewestRead) {
  store::QvxEmailConversation thread;
  thread.EmailAccountId = account_.Id;
  // A thread has two ids: this text key, which the view gives out as its id, and the numeric row
  // Id, which ties copies and folder rows to it.
  thread.ConversationID = "conv-key-1";
  thread.Subject = "Long";
  ASSERT_TRUE(store::AddQvxEmailConversation(thread).ok());
  store::QvxEmailConversationFolder row;
  row.ConversationID = thread.Id;
  row.EmailAccountId = account_.Id;
  row.FolderId = inbox_.Id;
  row.LatestTimeSent = 1150;
  ASSERT_TRUE(store::AddQvxEmailConversationFolder(row).ok());
  for (const auto* f : {&all_, &trash_}) {
    store::QvxEmailConversationFolder other = row;
    // The copied struct still carries the first row's Id, so it is reset before being added as a
    // new row.
    other.Id = 0;
    other.FolderId = f->Id;
    ASSERT_TRUE(store::AddQvxEmailConversationFolder(other).ok());
  }
  // Times run from 1001 to 1150, so a higher number means a newer message, and the last one
  // matches the row's LatestTimeSent.
  for (int i = 1; i <= 150; ++i) Message("n" + std::to_string(i), inbox_, 1000 + i, "ann@example.org", {}, {}, thread.Id);
  // A copy of the newest message in All Mail, and one in the trash folder.
  Message("n150-all", all_, 1150, "ann@example.org", {}, {}, thread.Id, "<n150@x>");
  // With this one the thread has 152 copies of 150 messages, so the view has to pick one copy for
  // each message.
  Message("n149-trash", trash_, 1149, "ann@example.org", {}, {}, thread.Id, "<n149@x>");

  auto socket = std::make_shared<test::RecordingSocket>();
  web::EventHub().Subscribe({"views-test", socket});
  // Waits up to 5 seconds (500 times 10 ms) for the hub to take in the subscriber. A status pushed
  // before that would not reach the socket.
  for (int i = 0; i < 500 && web::EventHub().SubscriberCount() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto v = FormatQvxEmailConversationDetail(services_, thread, account_, row, "", "", 0, inbox_);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["id"], "conv-key-1");
  EXPECT_EQ((*v)["num_unread"], 0);
  ASSERT_EQ((*v)["emails"].size(), kThreadViewMessages);
  // Entries run from oldest to newest: 150 messages less the 100 shown leaves n1 to n50 out, so
  // the list starts at n51.
  EXPECT_EQ((*v)["emails"][0]["identifier"], "n51");
  const json& newest = (*v)["emails"].back();
  EXPECT_EQ(newest["identifier"], "n150");  // the copy in the shown folder stands for it
  EXPECT_TRUE(newest.contains("detailed_content"));
  // The trashed copy of n149 is not counted when the thread is seen from the inbox; from the
  // trash, further down, the count is 1.
  EXPECT_EQ((*v)["num_messages_trashed"], 0);
  for (const auto& f : (*v)["folders"]) EXPECT_NE(f["full_name"], "[Gmail]/All Mail");
  // The thread has rows for three folders. All Mail is left out, which leaves INBOX and Trash.
  EXPECT_EQ((*v)["folders"].size(), 2u);
  WaitForThreadMarkReads();
  // Comparing the whole string shows that exactly one mark was made, not one for each message
  // displayed.
  EXPECT_EQ(marked_, "n150:read ");
  std::size_t seen = 0;
  const json update = socket->Next(seen);  // once the mark is made, the thread's status
  // Leaves the hub before the next ASSERT, which would end the test early and keep this socket
  // subscribed for the tests after it.
  web::EventHub().Leave("views-test");
  ASSERT_TRUE(update.is_object());
  EXPECT_EQ(update["type"], "CONVERSATION_UPDATE");
  EXPECT_EQ(update["data"]["identifier"], "conv-key-1");

  // From the trash: only the copies there, and only that folder.
  auto t = FormatQvxEmailConversationDetail(services_, thread, account_, row, "", "", 0, trash_);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ((*t)["emails"].size(), 1u);
  EXPECT_EQ((*t)["num_messages_trashed"], 1);
  ASSERT_EQ((*t)["folders"].size(), 1u);
  EXPECT_EQ((*t)["folders"][0]["full_name"], "Trash");

  // From the encrypted folder without a folder row: null neighbours.
  ASSERT_TRUE(store::Exec("DELETE FROM qvx_email_conversation_folders").ok());
  // The row variable is still passed in, but its stored counterpart is gone, and the neighbours
  // depend on the stored one. The 1 asks for the view from the encrypted folder.
  auto enc = FormatQvxEmailConversationDetail(services_, thread, account_, row, "", "", 1, inbox_);
  ASSERT_TRUE(enc.has_value());
  EXPECT_TRUE((*enc)["previous_id"].is_null());
  EXPECT_TRUE((*enc)["next_id"].is_null());
}

// Start-up stops on a set with an empty entry; the error names each one.
TEST(ReadingServicesTest, CheckNamesEveryEmptyEntry) {
  const auto none = ReadingServices{}.Check();
  ASSERT_FALSE(none.ok());
  // The names come in a fixed order with spaces between them, so the whole message can be
  // compared.
  EXPECT_EQ(none.error().message, "reading services missing: SyncWithAPI ReadUnreadEmails");
  ReadingServices half;
  half.SyncWithAPI = relay::SyncWithAPI;
  EXPECT_EQ(half.Check().error().message, "reading services missing: ReadUnreadEmails");
  // A lambda that does nothing still counts as a filled entry.
  half.ReadUnreadEmails = [](const store::EmailAccount&, const std::vector<std::string>&,
                             const std::string&) -> base::Status { return {}; };
  EXPECT_TRUE(half.Check().ok());
}

}  // namespace
}  // namespace qvx::reading
