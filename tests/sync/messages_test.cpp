// Message synchronisation against a real Dovecot: windows and UID ranges, matching of copies,
// whole messages, reconciliation of flags and deletions made elsewhere, UIDVALIDITY resets,
// a dropped peer, and IDLE watches.
#include "sync/messages.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "fake_service.hpp"
#include "net/imap_client.hpp"
#include "service/transport.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db_watch.hpp"
#include "store/email.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/qvx_user.hpp"
#include "store/recipient.hpp"
#include "support/cut_proxy.hpp"
#include "support/local_signin.hpp"
#include "sync_fixture.hpp"

namespace qvx::sync::testing {
namespace {

using net::imap::ImapClient;
using namespace std::chrono_literals;

std::string Mail(const std::string& message_id, const std::string& subject, const std::string& extra = "",
                 const std::string& body = "Hello there.\r\n") {
  std::string m = "From: \"Bob Example\" <bob@example.org>\r\nTo: alice@example.org\r\nSubject: " + subject +
                  "\r\nDate: Tue, 14 Nov 2023 10:00:00 +0000\r\n";
  if (!message_id.empty()) m += "Message-ID: <" + message_id + ">\r\n";
  return m + extra + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// A message of the intake's fixtures, with CR LF line ends as a server keeps it.
std::string FixtureMail(const std::string& name) {
  auto text = base::ReadFile(test::SourceDir() + "/tests/sync/intake/fixtures/" + name);
  EXPECT_TRUE(text.ok()) << name;
  std::string out;
  for (char c : text.value_or("")) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string WithoutCr(std::string s) {
  std::erase(s, '\r');
  return s;
}

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class MessagesTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    base::SetRuntimeKey("qvx_mail_dir", home_.path() + "/mail");
    test::SignInLocalUser(kUser);
    services_.idle_restart_pause = 200ms;
  }

  void TearDown() override {
    DeleteAllEmailAccountImapIdleConnection();
    store::ClearOauthAccessToken();
    WaitForImapIdleThreads();
    WaitForMessageTasks();
    SyncTest::TearDown();
  }

  std::unique_ptr<ImapClient> Peer() {
    net::imap::ClientOptions o;
    o.host = "localhost";
    o.port = server_->imaps_port();
    auto c = ImapClient::Dial(o);
    EXPECT_TRUE(c.ok()) << c.error().message;
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->Login("alice", "alicepw").ok());
    return std::move(*c);
  }

  // The account with its folder rows. New folders restart the account's IDLE watches; the
  // rows are made while nobody is signed in, so that only the IDLE test runs a watch.
  store::EmailAccount Ready(const std::string& user = "alice", int port = 0, const std::string& security = "SSL/TLS") {
    auto a = AddAccount(user, user + "pw", security, port);
    store::ClearOauthAccessToken();
    EXPECT_TRUE(JustSyncFolders(services_, a, Settings(a)).ok());
    WaitForImapIdleThreads();
    test::SignInLocally(kUser);
    return a;
  }

  store::EmailFolder Inbox(const store::EmailAccount& a) { return *Folder(a, "INBOX"); }

  void Sync(const store::EmailAccount& a, const std::string& folder = "INBOX", std::uint32_t from = 0,
            std::uint32_t to = 0, bool headers_only = false) {
    auto f = Folder(a, folder);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(SyncEmails(services_, a, Settings(a), {*f},
                           {.seq_from = from, .seq_to = to, .fetch_headers_only = headers_only})
                    .ok());
    WaitForMessageTasks();
  }

  std::vector<store::QvxEmail> Copies(const store::EmailAccount& a, const std::string& folder = "INBOX") {
    // Every row (list queries stop at 1,000).
    auto rows = store::QueryRows<store::QvxEmail>("SELECT * FROM \"email\" WHERE email_account_id = ? AND folder_id = ?",
                                                  {store::Value(a.Id), store::Value(Folder(a, folder)->Id)});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<store::QvxEmail>{};
  }

  static std::uint32_t MinUid(const std::vector<store::QvxEmail>& copies) {
    std::uint32_t low = UINT32_MAX;
    for (const auto& c : copies) low = std::min<std::uint32_t>(low, static_cast<std::uint32_t>(std::stoul(c.UniqueIdentifier)));
    return low;
  }

  static std::set<std::string> Uids(const std::vector<store::QvxEmail>& copies) {
    std::set<std::string> uids;
    for (const auto& c : copies) uids.insert(c.UniqueIdentifier);
    return uids;
  }

  std::size_t EmailEvents() {
    std::lock_guard lock(events_.mu);
    return events_.emails.size();
  }

  std::size_t DistinctEmailEvents() {
    std::lock_guard lock(events_.mu);
    return std::set<std::int64_t>(events_.emails.begin(), events_.emails.end()).size();
  }

  template <class F>
  bool WaitFor(F done, std::chrono::seconds limit = 90s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  std::size_t Removed() {
    std::lock_guard lock(events_.mu);
    return events_.removed.size();
  }

  // Signs kUser in with tokens of a user of `fake`, which then answers the service calls.
  void SignInAtService(test::FakeService& fake, const std::string& address) {
    service::SetClientSettings(fake.BaseUrl(), fake.options().client_id, fake.options().client_secret);
    const auto tokens = fake.IssueTokens(fake.AddUser(address, "pw"));
    store::OauthAccessToken signin;
    signin.Id = 1;
    signin.ResourceOwnerId = kUser;
    signin.ServerToken = tokens.Access;
    signin.ServerRefreshToken = tokens.Refresh;
    store::ClearOauthAccessToken();
    store::SetCurrentOauthAccessToken(signin);
  }

  // The copies of the newest header batch put on the download queue.
  std::vector<std::int64_t> LastHeaderBatch() {
    const auto batches = queues_.HeaderDownloads();
    return batches.empty() ? std::vector<std::int64_t>{} : batches.back().QvxEmailIds;
  }
};

TEST_F(MessagesTest, FirstBatchWindowsAndPages) {
  ASSERT_TRUE(Start());
  // Two users, so that no Message-ID is already downloaded for the other folder.
  ASSERT_TRUE(server_->Seed("alice", "INBOX", 51));
  ASSERT_TRUE(server_->Seed("bob", "INBOX", 52));
  struct Case {
    std::string user;
    std::uint32_t seeded;
    std::size_t stored;
    std::uint32_t lowest;  // lowest UID stored
  };
  for (const Case& c : {Case{"alice", 51, 51, 1}, Case{"bob", 52, 50, 3}}) {
    SCOPED_TRACE(c.user);
    auto a = Ready(c.user);
    const std::string folder_name = "INBOX";
    const auto events_before = DistinctEmailEvents();
    Sync(a, folder_name);
    auto copies = Copies(a, folder_name);
    ASSERT_EQ(copies.size(), c.stored);
    EXPECT_EQ(MinUid(copies), c.lowest);
    // Each new copy is announced (from its header, and again once its content is stored).
    EXPECT_EQ(DistinctEmailEvents() - events_before, c.stored);
    // Bodies came with the first batch; the content records know their part files.
    for (const auto& copy : copies) {
      EXPECT_EQ(copy.IsDownloaded, 1);
      auto data = store::GetQvxEmailDataByMessageId(a.Id, copy.MessageId);
      ASSERT_TRUE(data.ok());
      EXPECT_FALSE(data->PlainTextMessageFileName.empty());
    }
    auto folder = *Folder(a, folder_name);
    EXPECT_EQ(folder.MailCount, c.seeded);
    // A folder without copies before the run keeps LastUid 0; the repeat takes UIDNEXT over and
    // stores nothing twice.
    EXPECT_EQ(folder.LastUid, 0u);
    Sync(a, folder_name);
    EXPECT_EQ(Copies(a, folder_name).size(), c.stored);
    EXPECT_EQ(Folder(a, folder_name)->LastUid, c.seeded + 1);
    // Paging, headers only: positions 1 to 2, then an end past the list is cut to it.
    Sync(a, folder_name, 1, 2, true);
    Sync(a, folder_name, 40, 9999, true);
    EXPECT_EQ(Copies(a, folder_name).size(), c.seeded);
  }
}

TEST_F(MessagesTest, NewUidRangesAreFetchedWholeAndOnlyOnce) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(server_->Seed("alice", "INBOX", 10));
  auto a = Ready();
  Sync(a);
  Sync(a);  // takes UIDNEXT over
  auto peer = Peer();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, Mail("new" + std::to_string(i) + "@x", "n")).ok());
  Sync(a);
  EXPECT_EQ(Copies(a).size(), 15u);
  EXPECT_EQ(Inbox(a).LastUid, 16u);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(peer->Append("INBOX", {"\\Seen"}, std::nullopt, Mail("bulk" + std::to_string(i) + "@x", "b")).ok());
  }
  Sync(a);
  auto copies = Copies(a);
  EXPECT_EQ(copies.size(), 415u);
  EXPECT_EQ(Uids(copies).size(), 415u);  // each UID once
  EXPECT_EQ(Inbox(a).LastUid, 416u);
}

// Each message of a header walk is matched, threaded and stored through index look-ups, so
// what it costs the store does not grow with the copies the folder already holds.
TEST_F(MessagesTest, AHeaderWalkStoresEachMessageWithoutWalkingTheFolder) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(server_->Seed("alice", "INBOX", 1300));
  auto a = Ready();
  auto steps = [&](std::uint32_t from, std::uint32_t to) {
    const auto before = store::StatementStepsOnThisThread();
    Sync(a, "INBOX", from, to, true);
    return store::StatementStepsOnThisThread() - before;
  };
  const auto into_empty = steps(1, 100);
  (void)steps(101, 1200);
  const auto beside_1200 = steps(1201, 1300);
  EXPECT_EQ(Copies(a).size(), 1300u);
  EXPECT_LT(beside_1200, 2 * into_empty) << "100 messages into an empty folder: " << into_empty;
}

TEST_F(MessagesTest, CopiesMatchByUidThenServiceIdAndALocalCopyTakesItsUid) {
  ASSERT_TRUE(Start());
  auto a = Ready();
  auto inbox = Inbox(a);
  // A copy stored here before the server had it.
  store::QvxEmail local;
  local.Identifier = "local-copy";
  local.MessageId = "sent-1@x";
  local.FolderId = inbox.Id;
  local.EmailAccountId = a.Id;
  local.QvxUserId = kUser;
  ASSERT_TRUE(store::AddQvxEmail(local).ok());
  store::QvxEmailData data;
  data.EmailAccountId = a.Id;
  data.MessageId = "sent-1@x";
  data.Identifier = "local-data";
  ASSERT_TRUE(store::AddQvxEmailData(data).ok());

  auto peer = Peer();
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, Mail("same@x", "first")).ok());
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, Mail("same@x", "second")).ok());
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, Mail("sent-1@x", "mine")).ok());
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, Mail("", "no id")).ok());
  Sync(a);
  auto copies = Copies(a);
  ASSERT_EQ(copies.size(), 4u);  // two copies of one Message-ID, the local one matched
  EXPECT_EQ(Uids(copies), (std::set<std::string>{"1", "2", "3", "4"}));
  auto mine = store::GetQvxEmailById(local.Id);
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ(mine->UniqueIdentifier, "3");
  EXPECT_EQ(mine->IsDownloaded, 1);
  for (const auto& c : copies) {
    if (c.UniqueIdentifier == "4") {
      EXPECT_NE(c.MessageId.find("@quorvex.invalid"), std::string::npos);
      EXPECT_EQ(c.MessageId.find('<'), std::string::npos);
    }
  }
  // Deleting the first of the twins elsewhere leaves the second shown.
  ASSERT_TRUE(peer->Select("INBOX", false).ok());
  ASSERT_TRUE(peer->UidStore(net::imap::SeqSet::Of({1}), net::imap::StoreMode::kAdd, true, {"\\Deleted"}).ok());
  ASSERT_TRUE(peer->Expunge().ok());
  ASSERT_TRUE(SyncDeletedEmails(services_, a, {Inbox(a)}).ok());
  EXPECT_EQ(Uids(Copies(a)), (std::set<std::string>{"2", "3", "4"}));
}

// Messages as real senders and bounces shape them, through the server into the store: each is
// stored (a message without header block too), its sender read as its participant row reads
// it, and its text kept where the structure is broken.
TEST_F(MessagesTest, RealWorldShapesAreStoredWithTheirSenderAndText) {
  ASSERT_TRUE(Start());
  auto a = Ready();
  struct Case {
    const char* fixture;
    const char* address;
    const char* name;  // of the content record and of the copy
    const char* text;
    const char* attachment;  // content of the one attachment, "" for none
  };
  const Case cases[] = {
      {"comment_sender.eml", "bbb@ddd.com", "John X. Doe", "A sender named in a comment.\n", ""},
      {"quoted_local_part.eml", "\"System Administrator\"@example.com", "\"System Administrator\"@example.com",
       "A quoted local part.\n", ""},
      {"latin1_sender.eml", "francois@example.fr", "Fran\xC3\xA7ois Dupont", "Bonjour.\n", ""},
      {"bounce_removed.eml", "MAILER-DAEMON@mx.example.ru", "Mail Delivery System",
       "The message could not be delivered.", "Message removed"},
      {"inline_named_text.eml", "build@buildd.example.org", "build@buildd.example.org", "The build log follows.",
       "make: done"},
      {"no_header_block.eml", "", "", "Hello, this message has no header block.\nSecond line.\n", ""},
      {"boundary_never_occurs.eml", "list@example.org", "list@example.org",
       "The text is here\nwithout any boundary.\n", ""},
      {"missing_blank_line.eml", "cron@example.org", "cron@example.org",
       "This line follows the header without a blank line\nand so does this one.\n", ""},
  };
  auto peer = Peer();
  for (const auto& c : cases) ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, FixtureMail(c.fixture)).ok());
  Sync(a);
  auto copies = Copies(a);
  EXPECT_EQ(copies.size(), std::size(cases));
  EXPECT_EQ(Inbox(a).MailCount, copies.size());  // the folder's total and its stored copies agree
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto copy = std::find_if(copies.begin(), copies.end(),
                             [&](const store::QvxEmail& e) { return e.UniqueIdentifier == std::to_string(i + 1); });
    ASSERT_NE(copy, copies.end()) << c.fixture;
    EXPECT_EQ(copy->FromEmailAddress, c.address) << c.fixture;
    EXPECT_EQ(copy->FromPersonalString, c.name) << c.fixture;
    auto data = store::GetQvxEmailDataByMessageId(a.Id, copy->MessageId);
    ASSERT_TRUE(data.ok()) << c.fixture;
    EXPECT_EQ(data->IsDownloaded, 1) << c.fixture;
    // What the message view shows as "from_email", "from_name" and "reply_to".
    EXPECT_EQ(data->FromEmailAddress, c.address) << c.fixture;
    EXPECT_EQ(data->FromPersonalString, c.name) << c.fixture;
    EXPECT_EQ(WithoutCr(base::ReadFile(data->PlainTextMessageFileName).value_or("<none>")), c.text) << c.fixture;
    store::ListQuery q;
    q.query = {{"MessageId", store::Value(copy->MessageId)}, {"EmailAccountId", store::Value(a.Id)}};
    q.limit = 10;
    auto rows = store::GetAllEmailAttachment(q);
    ASSERT_TRUE(rows.ok());
    if (std::string(c.attachment).empty()) {
      EXPECT_TRUE(rows->empty()) << c.fixture;
      EXPECT_EQ(data->HasAttachments, 0) << c.fixture;
    } else {
      ASSERT_EQ(rows->size(), 1u) << c.fixture;
      EXPECT_EQ(WithoutCr(base::ReadFile(rows->front().AttachmentPath).value_or("")), c.attachment) << c.fixture;
    }
    if (*c.address) {
      const auto people = store::GetEmailRecipientsByMessageId(copy->MessageId);
      auto from = std::find_if(people.begin(), people.end(), [](const auto& p) { return p.RecipientType == "From"; });
      ASSERT_NE(from, people.end()) << c.fixture;
      EXPECT_EQ(from->EmailAddress, data->FromEmailAddress) << c.fixture;
    }
  }
}

// A message without Message-ID and with a date nobody can read is taken in once: later runs over
// the folder find its copy and neither make a new Message-ID nor read its date again.
TEST_F(MessagesTest, AMessageWithoutMessageIdIsTakenInAndLoggedOnce) {
  ASSERT_TRUE(Start());
  auto a = Ready();
  auto peer = Peer();
  const std::string mail =
      "From: cron@example.org\r\nTo: alice@example.org\r\nSubject: nightly\r\nDate: sometime last night\r\n"
      "\r\nAll done.\r\n";
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, mail).ok());
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, Mail("other@x", "other")).ok());
  const std::string log_path = home_.path() + "/sync.log";
  ASSERT_TRUE(base::log::SetLoggerWithLogRotateCallback("file", nullptr, R"({"filename":")" + log_path + R"("})").ok());
  struct ConsoleAgain {
    ~ConsoleAgain() { base::log::ResetForTesting(); }
  } console_again;
  for (int run = 0; run < 3; ++run) Sync(a);
  const std::string log = base::ReadFile(log_path).value_or("");
  EXPECT_EQ(Occurrences(log, "Message-ID header is missing"), 1u);
  EXPECT_EQ(Occurrences(log, "new auto generated message id"), 1u);
  EXPECT_EQ(Occurrences(log, "extractEmailTimeSent: date parse failed"), 1u);
  auto copies = Copies(a);
  ASSERT_EQ(copies.size(), 2u);
  auto records = store::Query("SELECT COUNT(*) FROM qvx_email_data WHERE email_account_id = ?", {store::Value(a.Id)});
  ASSERT_TRUE(records.ok());
  EXPECT_EQ(records->rows[0][0].AsInt(), 2);
  for (const auto& c : copies) EXPECT_EQ(c.IsDownloaded, 1) << c.UniqueIdentifier;
}

TEST_F(MessagesTest, ReconciliationFollowsFlagsAndExpungesAndABrokenFetchDeletesNothing) {
  ASSERT_TRUE(Start());
  auto peer = Peer();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, Mail("m" + std::to_string(i) + "@x", "s")).ok());
  auto a = Ready();
  Sync(a);
  ASSERT_EQ(Copies(a).size(), 6u);
  ASSERT_TRUE(peer->Select("INBOX", false).ok());
  ASSERT_TRUE(peer->UidStore(net::imap::SeqSet::Of({2}), net::imap::StoreMode::kAdd, true, {"\\Seen", "\\Flagged"}).ok());
  ASSERT_TRUE(peer->UidStore(net::imap::SeqSet::Of({5}), net::imap::StoreMode::kAdd, true, {"\\Deleted"}).ok());
  ASSERT_TRUE(peer->Expunge().ok());

  // Through a proxy that cuts the FETCH answer: flags of what arrived may change, nothing goes.
  // Plain text, so that the proxy sees the command.
  test::CutProxy proxy(server_->imap_port());
  UpdateSettings(a, [&](store::EmailSettings& s) {
    s.IncomingServerPort = proxy.port();
    s.IncomingSecurityType = "plain";
  });
  DeleteAllImapConnectionPools();
  proxy.CutAfter(60, "FETCH");
  (void)SyncDeletedEmails(services_, a, {Inbox(a)});
  EXPECT_EQ(Copies(a).size(), 6u);
  EXPECT_EQ(Removed(), 0u);

  proxy.NoCut();
  DeleteAllImapConnectionPools();
  ASSERT_TRUE(SyncDeletedEmails(services_, a, {Inbox(a)}).ok());
  auto copies = Copies(a);
  EXPECT_EQ(Uids(copies), (std::set<std::string>{"1", "2", "3", "4", "6"}));
  for (const auto& c : copies) {
    EXPECT_EQ(c.IsRead, c.UniqueIdentifier == "2" ? 1 : 0) << c.UniqueIdentifier;
    EXPECT_EQ(c.IsFlagged, c.UniqueIdentifier == "2" ? 1 : 0) << c.UniqueIdentifier;
  }
  EXPECT_EQ(Removed(), 1u);
}

TEST_F(MessagesTest, AFolderCreatedAgainWithOtherMessagesStartsAfresh) {
  ASSERT_TRUE(Start());
  auto peer = Peer();
  ASSERT_TRUE(peer->Create("Work").ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer->Append("Work", {}, std::nullopt, Mail("old" + std::to_string(i) + "@x", "o")).ok());
  auto a = Ready();
  Sync(a, "Work");
  ASSERT_EQ(Copies(a, "Work").size(), 3u);
  ASSERT_TRUE(peer->Delete("Work").ok());
  ASSERT_TRUE(peer->Create("Work").ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(peer->Append("Work", {}, std::nullopt, Mail("fresh" + std::to_string(i) + "@x", "f")).ok());
  Sync(a, "Work");
  auto copies = Copies(a, "Work");
  ASSERT_EQ(copies.size(), 2u);
  for (const auto& c : copies) EXPECT_EQ(c.MessageId.rfind("fresh", 0), 0u) << c.MessageId;
  EXPECT_EQ(Removed(), 3u);
}

// Copies stored from headers, then the folder is made again elsewhere with other messages
// under the same UIDs: neither the structure batch nor opening a copy may take the new
// message for the old one; the folder starts afresh instead.
TEST_F(MessagesTest, DownloadsOfStoredUidsAfterTheFolderWasMadeAgainWriteNothing) {
  ASSERT_TRUE(Start());
  auto peer = Peer();
  const std::string attached =
      "From: \"Mallory\" <mallory@example.org>\r\nTo: alice@example.org\r\nSubject: new\r\nMessage-ID: <new@x>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"m1\"\r\n\r\n--m1\r\n"
      "Content-Type: text/plain\r\n\r\nThe new body.\r\n--m1\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"x.bin\"\r\n\r\nAAAA\r\n--m1--\r\n";
  enum class Way { kHeaderBatch, kOpen };
  const auto folder_of = [](Way way) { return std::string(way == Way::kHeaderBatch ? "Batch" : "Open"); };
  for (const Way way : {Way::kHeaderBatch, Way::kOpen}) {
    ASSERT_TRUE(peer->Create(folder_of(way)).ok());
    ASSERT_TRUE(peer->Append(folder_of(way), {}, std::nullopt, Mail("old-" + folder_of(way) + "@x", "old")).ok());
  }
  auto a = Ready();
  auto user = store::GetQvxUserByQvxId(kUser);
  ASSERT_TRUE(user.ok());
  for (const Way way : {Way::kHeaderBatch, Way::kOpen}) {
    const std::string name = folder_of(way);
    SCOPED_TRACE(name);
    auto folder = *Folder(a, name);
    ASSERT_TRUE(SyncEmails(services_, a, Settings(a), {folder},
                           {.fetch_headers_only = true, .start_download_in_background = true})
                    .ok());
    WaitForMessageTasks();
    const std::vector<std::int64_t> ids = LastHeaderBatch();
    ASSERT_EQ(ids.size(), 1u);
    const auto copy = store::GetQvxEmailById(ids.front()).value();
    ASSERT_EQ(copy.IsDownloaded, 0);
    ASSERT_EQ(copy.UniqueIdentifier, "1");

    ASSERT_TRUE(peer->Delete(name).ok());
    ASSERT_TRUE(peer->Create(name).ok());
    ASSERT_TRUE(peer->Append(name, {}, std::nullopt, attached).ok());  // UID 1 again
    const auto removed_before = Removed();
    if (way == Way::kHeaderBatch) {
      EXPECT_FALSE(ProcessPendingEmailsHeaderBatchDownload(services_, kUser, a.Id, folder.Id, ids).ok());
    } else {
      // Answered as for a copy the server no longer has: unchanged, not downloaded.
      auto opened = DownloadPendingEmailByImap(services_, *user, a, copy, false);
      ASSERT_TRUE(opened.ok()) << opened.error().message;
      EXPECT_EQ(opened->IsDownloaded, 0);
      EXPECT_EQ(opened->MessageId, "old-" + name + "@x");
    }
    // Nothing of the new message was written to the old copy; the folder was reset.
    auto data = store::GetQvxEmailDataByMessageId(a.Id, copy.MessageId);
    if (data.ok()) {
      EXPECT_EQ(data->IsDownloaded, 0);
      EXPECT_EQ(data->HasAttachments, 0);
      EXPECT_NE(data->FromEmailAddress, "mallory@example.org");
    }
    EXPECT_FALSE(store::GetQvxEmailById(copy.Id).ok());
    EXPECT_EQ(Removed(), removed_before + 1);
    // The next synchronisation stores the new message as new.
    Sync(a, name);
    auto copies = Copies(a, name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.front().MessageId, "new@x");
  }
}

TEST_F(MessagesTest, ADroppedPeerMidFetchIsResumedWithoutLossOrDoubles) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(server_->Seed("alice", "INBOX", 5));
  test::CutProxy proxy(server_->imap_port());
  auto a = Ready("alice", proxy.port(), "plain");
  Sync(a);
  Sync(a);
  auto peer = Peer();
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(peer->Append("INBOX", {"\\Seen"}, std::nullopt, Mail("r" + std::to_string(i) + "@x", "r")).ok());
  DeleteAllImapConnectionPools();
  proxy.CutAfter(40000, "UID FETCH");
  Sync(a);
  const auto after_cut = Copies(a).size();
  EXPECT_LT(after_cut, 305u);
  proxy.NoCut();
  DeleteAllImapConnectionPools();
  Sync(a);
  auto copies = Copies(a);
  EXPECT_EQ(copies.size(), 305u);
  EXPECT_EQ(Uids(copies).size(), 305u);
}

TEST_F(MessagesTest, ACutInAChunkFetchedAheadKeepsWholeChunksAndTheWalkCompletesLater) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(server_->Seed("alice", "INBOX", 1600));  // chunks of 500, 500, 500 and 100, newest first
  test::CutProxy proxy(server_->imap_port());
  auto a = Ready("alice", proxy.port(), "plain");
  // About 500 bytes a message: the cut falls in the third chunk, which is fetched while the
  // second is being stored.
  DeleteAllImapConnectionPools();
  proxy.CutAfter(640000, "UID FETCH");
  Sync(a, "INBOX", 1, 1600, true);
  const auto after_cut = Copies(a);
  EXPECT_GE(after_cut.size(), 500u);
  EXPECT_LT(after_cut.size(), 1600u);
  EXPECT_EQ(Uids(after_cut).size(), after_cut.size());
  EXPECT_GT(MinUid(after_cut), 100u);  // the newest messages first
  proxy.NoCut();
  DeleteAllImapConnectionPools();
  Sync(a, "INBOX", 1, 1600, true);
  const auto copies = Copies(a);
  EXPECT_EQ(copies.size(), 1600u);
  EXPECT_EQ(Uids(copies).size(), 1600u);
}

// The keepalive idle time of each of this process's sockets connected to `port` (0 where
// keepalive is off).
std::multiset<int> KeepAliveIdleOfSocketsTo(int port) {
  std::multiset<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    int on = 0, idle = 0;
    socklen_t size = sizeof on;
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size);
    size = sizeof idle;
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size);
    out.insert(on ? idle : 0);
  }
  return out;
}

TEST_F(MessagesTest, IdleWatchActsOnNewMailFlagsAndExpungesAndStopsAtLogout) {
  ASSERT_TRUE(Start());
  auto peer = Peer();
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, Mail("i0@x", "first")).ok());
  auto a = Ready();
  Sync(a);
  Sync(a);
  StartImapIdleFolderInBackground(services_, a, Settings(a), Inbox(a));
  ASSERT_TRUE(WaitFor([] { return ImapIdleKeys().size() == 1; }));
  EXPECT_EQ(ImapIdleKeys().front(), std::to_string(a.Id) + "_INBOX");
  // The watched connection probes a silent peer after a minute.
  EXPECT_TRUE(WaitFor([&] { return KeepAliveIdleOfSocketsTo(server_->imaps_port()).count(60) == 1; }));
  const auto before = EmailEvents();
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, Mail("i1@x", "second")).ok());
  ASSERT_TRUE(WaitFor([&] { return EmailEvents() > before && Copies(a).size() == 2; }));
  // The watch asks for relayed mail after it stored the new copy: wait for that request too.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& request : queues_.EncryptedEmailRequests()) {
      if (request.TriggeredBy == "Imap idle triggered") return true;
    }
    return false;
  }));
  ASSERT_TRUE(peer->Select("INBOX", false).ok());
  ASSERT_TRUE(peer->UidStore(net::imap::SeqSet::Of({1}), net::imap::StoreMode::kAdd, true, {"\\Seen"}).ok());
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& c : Copies(a)) {
      if (c.UniqueIdentifier == "1") return c.IsRead == 1;
    }
    return false;
  }));
  ASSERT_TRUE(peer->UidStore(net::imap::SeqSet::Of({2}), net::imap::StoreMode::kAdd, true, {"\\Deleted"}).ok());
  ASSERT_TRUE(peer->Expunge().ok());
  ASSERT_TRUE(WaitFor([&] { return Copies(a).size() == 1; }));

  // The server drops the watch: it comes back on a new connection.
  DeleteImapConnectionPool(a.Id);
  ASSERT_EQ(std::system(("doveadm -c " + server_->root() + "/dovecot.conf kick alice >/dev/null 2>&1").c_str()), 0);
  ASSERT_TRUE(WaitFor([] { return ImapIdleKeys().empty(); }));
  ASSERT_TRUE(WaitFor([] { return ImapIdleKeys().size() == 1; }));

  // Logout: every watch stops and none restarts.
  store::ClearOauthAccessToken();
  DeleteAllEmailAccountImapIdleConnection();
  WaitForImapIdleThreads();
  EXPECT_TRUE(ImapIdleKeys().empty());
}

TEST_F(MessagesTest, AWatchStartingWhileItsAccountIsDisabledDoesNotStay) {
  ASSERT_TRUE(Start());
  auto a = Ready();
  Sync(a);
  // The watch's connection is held at the greeting; the account is disabled and its watches
  // stopped meanwhile, before the watch has registered.
  test::CutProxy proxy(server_->imap_port());
  UpdateSettings(a, [&](store::EmailSettings& s) {
    s.IncomingServerPort = proxy.port();
    s.IncomingSecurityType = "plain";
  });
  DeleteAllImapConnectionPools();
  proxy.Hold(true);
  StartImapIdleFolderInBackground(services_, a, Settings(a), Inbox(a));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto row = store::GetEmailAccountById(a.Id).value();
  row.EmailAccountEnabled = 0;
  ASSERT_TRUE(store::UpdateEmailAccountById(row).ok());
  DeleteEmailAccountImapIdleConnectionForAllFolder(a.Id);
  proxy.Hold(false);
  // Without the second look the watch would register now and stay.
  EXPECT_FALSE(WaitFor([] { return !ImapIdleKeys().empty(); }, 3s));
  DeleteEmailAccountImapIdleConnectionForAllFolder(a.Id);
  WaitForImapIdleThreads();
}

// Dovecot's capabilities after login, less IDLE: with IMAP4rev2 (which includes IDLE), and
// without it.
constexpr const char* kImap4rev2WithoutIdleName =
    "IMAP4rev1 IMAP4rev2 LITERAL+ SASL-IR ID ENABLE NAMESPACE CHILDREN SPECIAL-USE UIDPLUS MOVE";
constexpr const char* kWithoutIdle = "IMAP4rev1 LITERAL+ SASL-IR ID ENABLE NAMESPACE CHILDREN SPECIAL-USE UIDPLUS MOVE";

TEST_F(MessagesTest, AnImap4rev2ServerGetsAWatchWithoutNamingIdle) {
  qvx::testing::DovecotOptions o;
  o.capabilities = kImap4rev2WithoutIdleName;
  ASSERT_TRUE(Start(o));
  auto a = Ready();
  Sync(a);
  StartImapIdleFolderInBackground(services_, a, Settings(a), Inbox(a));
  EXPECT_TRUE(WaitFor([] { return ImapIdleKeys().size() == 1; }));
  // Logout: the watch stops and does not restart.
  store::ClearOauthAccessToken();
  DeleteAllEmailAccountImapIdleConnection();
  WaitForImapIdleThreads();
}

TEST_F(MessagesTest, AServerWithoutIdleGetsNoWatch) {
  qvx::testing::DovecotOptions o;
  o.capabilities = kWithoutIdle;
  ASSERT_TRUE(Start(o));
  auto a = Ready();
  Sync(a);
  StartImapIdleFolderInBackground(services_, a, Settings(a), Inbox(a));
  WaitForImapIdleThreads();
  EXPECT_TRUE(ImapIdleKeys().empty());
}

TEST_F(MessagesTest, HeaderBatchMarkersThenWholeDownloads) {
  ASSERT_TRUE(Start());
  const std::string encrypted =
      "From: \"Bob\" <bob@example.org>\r\nTo: alice@example.org\r\nSubject: secret\r\nMessage-ID: <pgp1@x>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; "
      "boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
      "--b1\r\nContent-Type: application/octet-stream; name=\"Encrypted.asc\"\r\n"
      "Content-Disposition: inline; filename=\"Encrypted.asc\"\r\n\r\n-----BEGIN PGP MESSAGE-----\r\n\r\nabc\r\n"
      "-----END PGP MESSAGE-----\r\n--b1--\r\n";
  const std::string signed_mail =
      "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: signed\r\nMessage-ID: <sig1@x>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha512; "
      "protocol=\"application/pgp-signature\"; boundary=\"s1\"\r\n\r\n--s1\r\nContent-Type: text/plain\r\n\r\n"
      "Signed text\r\n--s1\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
      "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n\r\n"
      "xyz\r\n-----END PGP SIGNATURE-----\r\n--s1--\r\n";
  auto peer = Peer();
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, encrypted).ok());
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, signed_mail).ok());
  auto a = Ready();
  // The service knows no key of the sender.
  test::FakeService fake;
  ASSERT_TRUE(fake.Start().ok());
  SignInAtService(fake, "alice@example.org");
  auto inbox = Inbox(a);
  ASSERT_TRUE(SyncEmails(services_, a, Settings(a), {inbox},
                         {.seq_from = 1, .seq_to = 2, .fetch_headers_only = true, .start_download_in_background = true})
                  .ok());
  const std::vector<std::int64_t> ids = LastHeaderBatch();
  ASSERT_EQ(ids.size(), 2u);
  ASSERT_TRUE(ProcessPendingEmailsHeaderBatchDownload(services_, kUser, a.Id, inbox.Id, ids).ok());
  auto pgp = store::GetQvxEmailDataByMessageId(a.Id, "pgp1@x");
  auto sig = store::GetQvxEmailDataByMessageId(a.Id, "sig1@x");
  ASSERT_TRUE(pgp.ok() && sig.ok());
  EXPECT_EQ(pgp->HasAttachments, 0);
  EXPECT_EQ(pgp->EncryptedDataFileName, "encrypted.asc");
  EXPECT_EQ(sig->IsSigned, 1);
  EXPECT_EQ(sig->HasAttachments, 1);

  // Opening them downloads them whole; the marker becomes the part file.
  auto user = store::GetQvxUserByQvxId(kUser);
  for (auto id : ids) {
    auto copy = store::GetQvxEmailById(id);
    ASSERT_TRUE(copy.ok());
    EXPECT_EQ(copy->IsDownloaded, 0);
    auto done = DownloadPendingEmailByImap(services_, *user, a, *copy, false);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(done->IsDownloaded, 1);
  }
  pgp = store::GetQvxEmailDataByMessageId(a.Id, "pgp1@x");
  sig = store::GetQvxEmailDataByMessageId(a.Id, "sig1@x");
  EXPECT_NE(pgp->EncryptedDataFileName, "encrypted.asc");
  EXPECT_TRUE(std::filesystem::exists(pgp->EncryptedDataFileName)) << pgp->EncryptedDataFileName;
  EXPECT_EQ(pgp->HasAttachments, 0);
  // The service has no key of the sender: signed, not verified, not checked again.
  EXPECT_EQ(sig->IsSigned, 1);
  EXPECT_EQ(sig->IsVerified, 0);
  EXPECT_EQ(sig->VerificationRetried, 1);
  auto again = ProcessPendingEmailsHeaderBatchDownload(services_, kUser, a.Id, inbox.Id, ids);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "empty uids set");
}

// A call the fake service holds: it answers only once the test lets it go, or after a long
// grace, so that a run whose write never returns still ends (and fails).
class HeldCall {
 public:
  void Hold() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    if (!cv_.wait_for(lock, 30s, [this] { return released_; })) gave_up_ = true;
  }
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 120s, [this] { return arrived_; });
  }
  // Lets the call go; false when the grace had already let it go.
  bool Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
    return !gave_up_;
  }

 private:
  std::mutex mu_;  // guards the flags
  std::condition_variable cv_;
  bool arrived_ = false, released_ = false, gave_up_ = false;
};

// The service holds a call that storing a message makes: the look-up of a signer's key (when a
// copy stored from its headers is opened, and in the body pass of a synchronisation) and the
// account verification a message asks for. Meanwhile a write of another part of the program
// (here the folder's expanded mark, as its route writes it) must go through: the service lets
// the call go only after that write returned.
TEST_F(MessagesTest, WritesGoOnWhileTheServiceHoldsACallOfStoringAMessage) {
  ASSERT_TRUE(Start());
  test::FakeService fake;
  ASSERT_TRUE(fake.Start().ok());
  auto signed_mail = [](const std::string& id) {
    return "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: signed\r\nMessage-ID: <" + id +
           ">\r\nMIME-Version: 1.0\r\nContent-Type: multipart/signed; micalg=pgp-sha512; "
           "protocol=\"application/pgp-signature\"; boundary=\"s1\"\r\n\r\n--s1\r\nContent-Type: text/plain\r\n\r\n"
           "Signed text\r\n--s1\r\nContent-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
           "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n\r\n"
           "xyz\r\n-----END PGP SIGNATURE-----\r\n--s1--\r\n";
  };
  auto peer = Peer();
  ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, signed_mail("opened@x")).ok());
  auto a = Ready();
  // Signed in with the service's tokens (after Ready, which signs in without them).
  SignInAtService(fake, "alice@example.org");
  Sync(a, "INBOX", 0, 0, true);
  auto user = store::GetQvxUserByQvxId(kUser);
  ASSERT_TRUE(user.ok());
  auto opened = store::GetQvxEmailByMessageId(a.Id, "opened@x");
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(opened->IsDownloaded, 0);

  auto sync_new = [&](const std::string& text) {
    ASSERT_TRUE(peer->Append("INBOX", {}, std::nullopt, text).ok());
    auto f = Inbox(a);
    EXPECT_TRUE(SyncEmails(services_, a, Settings(a), {f}, {}).ok());
  };
  // The outcome of a check stored with its message: no key on record, so not checked again.
  auto checked = [&](const std::string& message_id) {
    auto data = store::GetQvxEmailDataByMessageId(a.Id, message_id);
    ASSERT_TRUE(data.ok());
    EXPECT_EQ(data->IsDownloaded, 1);
    EXPECT_EQ(data->IsSigned, 1);
    EXPECT_EQ(data->IsVerified, 0);
    EXPECT_EQ(data->VerificationRetried, 1);
  };
  const std::string key_path = "contacts/" + base::PathEscape(base::Base64Encode("bob@example.org")) + "/public_key";
  struct Case {
    std::string name;
    std::string method, path;  // the call the service holds
    int status = 0;
    std::function<void()> store_it, check;
  };
  const std::vector<Case> cases = {
      {"opening a copy stored from its headers", "GET", key_path, 404,
       [&] { EXPECT_TRUE(DownloadPendingEmailByImap(services_, *user, a, *opened, false).ok()); },
       [&] { checked("opened@x"); }},
      {"the body pass of a synchronisation", "GET", key_path, 404, [&] { sync_new(signed_mail("synced@x")); },
       [&] { checked("synced@x"); }},
      {"the account verification a message asks for", "PUT", "account/verify", 204,
       [&] {
         auto unverified = store::GetQvxUserByQvxId(kUser);
         ASSERT_TRUE(unverified.ok());
         unverified->IsQvxUser = 0;
         ASSERT_TRUE(store::UpdateQvxUserById(*unverified).ok());
         sync_new(Mail("verify@x", "welcome", "X-QVX-Verify: 12345\r\n"));
       },
       [&] {
         auto verified = store::GetQvxUserByQvxId(kUser);
         ASSERT_TRUE(verified.ok());
         EXPECT_EQ(verified->IsQvxUser, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldCall call;
    test::FakeFault held;
    held.method = c.method;
    held.path = c.path;
    held.status = c.status;
    held.body = c.status == 404 ? R"({"error":"not_found","error_description":"no key"})" : "";
    held.before_answer = [&call] { call.Hold(); };
    fake.Script(held);
    auto storing = std::async(std::launch::async, c.store_it);
    ASSERT_TRUE(call.WaitArrived());
    auto folder = Inbox(a);
    folder.Expanded = folder.Expanded == 1 ? 0 : 1;
    EXPECT_TRUE(store::UpdateEmailFolderById(folder).ok());
    EXPECT_TRUE(call.Release()) << "the write waited for the service";
    storing.get();
    c.check();
  }
  WaitForMessageTasks();
}

// The driver of the next test, run as a process of its own (skipped otherwise): one first
// batch of the inbox of account 1 in the database named by QVX_SYNC_DRIVER_DB.
TEST(SyncDriver, FirstBatchOfTheInbox) {
  const char* db = std::getenv("QVX_SYNC_DRIVER_DB");
  if (!db) GTEST_SKIP() << "driver only";
  ASSERT_TRUE(store::OpenDatabaseAt(db, qvx::store::DropChanges).ok());
  base::SetRuntimeKey("qvx_mail_dir", std::getenv("QVX_SYNC_DRIVER_MAIL"));
  const SyncServices services;  // nothing here renews a token or reads a relayed copy
  test::SignInLocally(kUser);
  // No event socket reads this process's events and no consumer its one finished-run request.
  auto account = store::GetEmailAccountById(1);
  ASSERT_TRUE(account.ok());
  auto settings = store::GetEmailSettingsByEmailAccountId(1);
  ASSERT_TRUE(settings.ok());
  auto inbox = store::GetEmailInboxFolders(1);
  ASSERT_FALSE(inbox.empty());
  ASSERT_TRUE(SyncEmails(services, *account, *settings, {inbox.front()}, {}).ok());
}

TEST_F(MessagesTest, AKilledSyncIsTakenUpAgainWithEveryMessageStoredOnce) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(server_->Seed("alice", "INBOX", 20));
  auto a = Ready();
  ASSERT_EQ(a.Id, 1);
  Sync(a);
  Sync(a);  // takes UIDNEXT over: the next run fetches a UID range
  // The first 20 files are written again unchanged; 4,980 messages are new.
  ASSERT_TRUE(server_->Seed("alice", "INBOX", 5000));
  DeleteAllImapConnectionPools();
  const std::string db = home_.path() + "/test.sqlite";
  auto run_driver = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("QVX_SYNC_DRIVER_DB", db.c_str(), 1);
      ::setenv("QVX_SYNC_DRIVER_MAIL", (home_.path() + "/mail").c_str(), 1);
      ::execl("/proc/self/exe", "driver", "--gtest_filter=SyncDriver.FirstBatchOfTheInbox", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t first = run_driver();
  ASSERT_GT(first, 0);
  // Killed once at least one chunk of the range is stored.
  bool killed = WaitFor([&] { return Copies(a).size() >= 520; }, 300s);
  ::kill(first, SIGKILL);
  int status = 0;
  ::waitpid(first, &status, 0);
  EXPECT_TRUE(killed);
  const pid_t second = run_driver();
  ASSERT_GT(second, 0);
  ::waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto copies = Copies(a);
  EXPECT_EQ(copies.size(), 5000u);
  EXPECT_EQ(Uids(copies).size(), 5000u);
  EXPECT_EQ(Inbox(a).LastUid, 5001u);
}

TEST(AttachmentInfo, PartsAreListedDepthFirstWithTheirRoles) {
  using net::imap::BodyStructure;
  BodyStructure text{"text", "plain"};
  BodyStructure image{"image", "png"};
  image.Params["name"] = "=?utf-8?q?caf=C3=A9.png?=";
  BodyStructure encrypted{"application", "octet-stream"};
  encrypted.Params["name"] = "Encrypted.ASC";
  BodyStructure signature{"application", "pgp-signature"};
  signature.Disposition = "attachment";
  signature.DispositionParams["filename"] = "signature.asc";
  BodyStructure inner{"multipart", "related"};
  inner.Disposition = "inline";
  inner.Parts = {text, image};
  auto entries = extractAttachmentsInfo({inner, encrypted, signature});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].FileName, "café.png");
  EXPECT_EQ(entries[0].Inline, 1);
  EXPECT_EQ(entries[1].FileName, "Encrypted.ASC");
  EXPECT_EQ(entries[1].Inline, 0);
  EXPECT_EQ(entries[2].FileName, "signature.asc");
}

}  // namespace
}  // namespace qvx::sync::testing
