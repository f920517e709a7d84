// The folder listing API through the running server, signed in against the fake service,
// over a small seeded store.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "../../session/session_fixture.hpp"
#include "app/wiring.hpp"
#include "base/text.hpp"
#include "mime/html/sanitizer.hpp"
#include "reading/change_events.hpp"
#include "reading/copy_flags.hpp"
#include "reading/events.hpp"
#include "reading/folder_api.hpp"
#include "reading/folder_queries.hpp"
#include "reading/list_items.hpp"
#include "reading/sender.hpp"
#include "reading/unread_count.hpp"
#include "store/changes.hpp"
#include "store/conversation.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/db_watch.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_actions.hpp"
#include "store/email_data.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/task.hpp"
#include "store/group_flags.hpp"
#include "store/sync_server_changes.hpp"
#include "store/notification.hpp"
#include "store/unread_counts.hpp"
#include "support/dovecot/account_settings.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "support/web_client.hpp"
#include "jobs/request_queues.hpp"
#include "sync/jobs.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"
#include "web/http.hpp"

namespace qvx::session::testing {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

using nlohmann::json;

int serial = 0;
std::string Unique(const std::string& stem) { return stem + std::to_string(++serial); }

class FolderApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto address = Unique("reader") + "@example.org";
    user_ = SessionEnvironment::Fake().AddUser(address, "secret-pass", "Ada", "Lovelace");
    ASSERT_EQ(browser_.SignIn(address, "secret-pass").status, 200);
    store::EmailAccount a;
    a.EmailAccountEmail = Unique("me") + "@example.org";
    a.EmailAccountQvxUserId = user_;
    a.EmailAccountEnabled = 1;
    account_ = *store::AddEmailAccount(a);
    me_ = a.EmailAccountEmail;
    // No job runner or queue consumer runs here: the page's mail checks stay queued and its
    // relayed-mail requests wait on their queue, where the test reads them.
    ASSERT_TRUE(store::DeleteTasksByTopic(sync::CheckEmailTask{}.Topic()).ok());
    Visits();
  }
  void TearDown() override {
    reading::WaitForFolderFetches();
    sync::DeleteAllImapConnectionPools();
    if (server_) ::unsetenv("QVX_EXTRA_CA_FILE");
  }

  // The queued mail checks, as "account/folder identifier".
  std::vector<std::string> Scheduled() {
    std::vector<std::string> out;
    const auto tasks = store::GetTasksByTopic(sync::CheckEmailTask{}.Topic());
    EXPECT_TRUE(tasks.ok());
    for (const auto& task : tasks.ok() ? *tasks : std::vector<store::Task>{}) {
      sync::CheckEmailTask check;
      EXPECT_TRUE(check.Decode(task.Input).ok());
      out.push_back(std::to_string(check.EmailAccountId) + "/" + check.FolderIdentifier);
    }
    return out;
  }
  // The folder visits among the relayed-mail requests queued since the last call.
  int Visits() {
    int visits = 0;
    while (auto request = jobs::Queues().PublishEncryptedEmailRequest.TryPop()) {
      visits += request->TriggeredBy == "Folder visit" ? 1 : 0;
    }
    return visits;
  }

  // The account served by a private Dovecot whose folder `mailbox` holds `count` messages;
  // the folder row, with the newest `stored` of them stored.
  store::EmailFolder ServedFolder(const std::string& mailbox, int count, int stored) {
    if (!server_) {
      std::string error;
      server_ = qvx::testing::DovecotServer::Start(&error);
      EXPECT_NE(server_, nullptr) << error;
      if (!server_) return {};
      ::setenv("QVX_EXTRA_CA_FILE", server_->ca_file().c_str(), 1);
      auto s = test::DovecotImapSettings(account_, me_, "alice", server_->imaps_port());
      EXPECT_TRUE(store::AddEmailSettings(s).ok());
    }
    EXPECT_TRUE(server_->Seed("alice", mailbox, count));
    auto folder = Folder("inbox", static_cast<std::uint32_t>(count));
    folder.Name = folder.FullName = mailbox;
    EXPECT_TRUE(store::UpdateEmailFolderById(folder).ok());
    for (int uid = count - stored + 1; uid <= count; ++uid) {
      auto copy = Add(folder, {.subject = "m", .time = 1000 + uid});
      copy.UniqueIdentifier = std::to_string(uid);
      EXPECT_TRUE(store::UpdateQvxEmailById(copy).ok());
    }
    return folder;
  }
  // The lowest and highest UID the store holds of the folder beyond the newest `stored`
  // (the mailbox positions synchronised, as the seeded UIDs are 1..count).
  static std::pair<std::uint32_t, std::uint32_t> Fetched(const store::EmailFolder& folder, int count, int stored) {
    std::uint32_t low = 0, high = 0;
    for (const auto& copy : store::GetFolderEmails(folder.QvxUserId, folder.Id)) {
      const auto uid = static_cast<std::uint32_t>(std::stoul(copy.UniqueIdentifier));
      if (uid > static_cast<std::uint32_t>(count - stored)) continue;
      low = low == 0 ? uid : std::min(low, uid);
      high = std::max(high, uid);
    }
    return {low, high};
  }

  store::EmailFolder Folder(const std::string& type, std::uint32_t mail_count, std::int64_t account = 0) {
    store::EmailFolder f;
    f.Name = f.FullName = Unique(type);
    f.Identifier = Unique("id-" + type);
    f.FolderEmailAccountId = account ? account : account_;
    f.QvxUserId = user_;
    f.FolderType = type;
    f.MailCount = mail_count;
    f.Unseen = 1;
    EXPECT_TRUE(store::AddEmailFolder(f).ok());
    return f;
  }

  struct Msg {
    std::string subject;
    std::int64_t time = 0;
    std::string from = "someone@example.net";
    std::string name = "Some One";
    std::string text = "hello";
    bool encrypted = false;
    std::int64_t conversation = 0;
    std::string message_id;
  };
  // One copy with its content record and plain-text part file (reused for a second copy).
  store::QvxEmail Add(const store::EmailFolder& folder, Msg m) {
    if (m.message_id.empty()) m.message_id = "<" + Unique("m") + "@x>";
    if (!store::GetQvxEmailDataByMessageId(folder.FolderEmailAccountId, m.message_id)) {
      store::QvxEmailData d;
      d.EmailAccountId = folder.FolderEmailAccountId;
      d.Identifier = Unique("d");
      d.MessageId = m.message_id;
      d.FromEmailAddress = m.from;
      d.FromPersonalString = m.name;
      d.ToEmailAddress = me_;
      d.Subject = m.subject;
      d.TimeSent = m.time;
      if (m.encrypted) {
        d.EncryptedDataFileName = SessionEnvironment::Home() + "/" + d.Identifier + ".asc";
      } else {
        d.PlainTextMessageFileName = SessionEnvironment::Home() + "/" + d.Identifier + ".txt";
        std::ofstream(d.PlainTextMessageFileName) << m.text;
      }
      EXPECT_TRUE(store::AddQvxEmailData(d).ok());
    }
    store::QvxEmail e;
    e.Identifier = Unique("e");
    e.UniqueIdentifier = std::to_string(serial);
    e.FolderId = folder.Id;
    e.EmailAccountId = folder.FolderEmailAccountId;
    e.TimeSent = m.time;
    e.Subject = m.subject;
    e.QvxUserId = user_;
    e.MessageId = m.message_id;
    e.FromEmailAddress = m.from;
    e.FromPersonalString = m.name;
    e.ConversationID = m.conversation;
    EXPECT_TRUE(store::AddQvxEmail(e).ok());
    if (m.conversation) {
      store::QvxEmailConversationFolder cf;
      cf.ConversationID = m.conversation;
      cf.EmailAccountId = folder.FolderEmailAccountId;
      cf.FolderId = folder.Id;
      cf.LatestTimeSent = m.time;
      EXPECT_TRUE(store::CreateOrUpdateQvxEmailConversationFolder(cf).ok());
    }
    return e;
  }
  std::int64_t Thread(const std::string& subject, std::int64_t account = 0) {
    store::QvxEmailConversation c;
    c.EmailAccountId = account ? account : account_;
    c.ConversationID = store::NewConversationKey();
    c.Subject = subject;
    return *store::AddQvxEmailConversation(c);
  }
  json Get(const std::string& target, int want = 200) {
    auto a = browser_.Api("GET", target);
    EXPECT_EQ(a.status, want) << target << " " << a.body;
    return want == 200 ? a.Json() : json();
  }
  // The event socket of the signed-in interface.
  bool Listen(test::WsClient& socket) {
    const int port = SessionEnvironment::Port();
    // Listening from its own join on: the hub may take a publish before a queued join.
    return socket.Connect(port, "/websocket?access_token=" + browser_.access_token,
                          {{"Origin", "http://localhost:" + std::to_string(port)}}) &&
           socket.Read() == "\"\"\n";
  }
  std::string Acc() const { return "email_account_id=" + std::to_string(account_); }

  std::int64_t user_ = 0, account_ = 0;
  std::string me_;
  Browser browser_;
  std::unique_ptr<qvx::testing::DovecotServer> server_;
};

TEST_F(FolderApiTest, MessagePageItemsMetaAndPageOneEffects) {
  auto inbox = Folder("inbox", 3);
  Add(inbox, {.subject = "old", .time = 100, .text = "<p>old &amp; plain</p>"});
  Add(inbox, {.subject = "secret", .time = 300, .encrypted = true});
  Add(inbox, {.subject = "mid", .time = 200, .from = me_, .name = "Blue Sky Travel"});

  auto page = Get("/api/folders/" + inbox.Identifier + "?" + Acc() + "&page=1&limit=2");
  ASSERT_EQ(page["emails"].size(), 2u);
  const auto& first = page["emails"][0];
  EXPECT_EQ(first["subject"], "secret");
  EXPECT_EQ(first["inline_content"], "Encrypted by Quorvex");
  EXPECT_EQ(first["is_locked"], 1);
  EXPECT_TRUE(first["is_read"].is_number());
  EXPECT_TRUE(first["can_reply_encrypted_email"].is_boolean());
  EXPECT_EQ(first["attachments"], json::array());
  EXPECT_EQ(first["detailed_content"], "");
  const auto& second = page["emails"][1];
  EXPECT_EQ(second["sender_avatar_text"], "BS");
  EXPECT_EQ(second["can_reply_encrypted_email"], true);  // one of the user's own addresses
  EXPECT_EQ(second["folder"]["identifier"], inbox.Identifier);

  const auto& meta = page["meta"];
  EXPECT_EQ(meta["total"], 3);
  EXPECT_EQ(meta["limit_start"], 1);
  EXPECT_EQ(meta["limit_end"], 2);
  EXPECT_EQ(meta["next_page"], true);
  EXPECT_EQ(meta["previous_page"], false);
  EXPECT_EQ(meta["is_encrypted_folder"], 0);
  EXPECT_EQ(meta["wait_for_more"], false);
  EXPECT_EQ(meta["folder_type"], "inbox");
  EXPECT_EQ(Scheduled(), std::vector<std::string>{std::to_string(account_) + "/" + inbox.Identifier});
  EXPECT_EQ(Visits(), 1);

  // Page 2 has no side effects; the plain-text preview is stripped of markup.
  page = Get("/api/folders/" + inbox.Identifier + "?" + Acc() + "&page=2&limit=2");
  ASSERT_EQ(page["emails"].size(), 1u);
  EXPECT_EQ(page["emails"][0]["inline_content"], "old &amp; plain");
  EXPECT_EQ(Scheduled().size(), 1u);
  EXPECT_EQ(Visits(), 0);
}

TEST_F(FolderApiTest, AccountAndFolderLookups) {
  auto inbox = Folder("inbox", 0);
  Get("/api/folders/" + inbox.Identifier + "?email_account_id=999999", 404);
  Get("/api/folders/" + inbox.Identifier + "?email_account_id=abc", 404);
  // Another user's account answers as not found, its folder and its settings unread.
  store::EmailAccount foreign;
  foreign.EmailAccountEmail = Unique("foreign") + "@example.org";
  foreign.EmailAccountQvxUserId = user_ + 100000;
  const auto foreign_id = std::to_string(*store::AddEmailAccount(foreign));
  Get("/api/folders/" + inbox.Identifier + "?email_account_id=" + foreign_id, 404);
  Get("/api/folders/" + inbox.Identifier + "/conversations?email_account_id=" + foreign_id, 404);
  auto missing = Get("/api/folders/nope?" + Acc());
  EXPECT_EQ(missing["emails"], json::array());
  EXPECT_EQ(missing["meta"]["folder_not_found"], true);
  EXPECT_EQ(missing["meta"]["wait_for_more"], true);
  auto conv = Get("/api/folders/nope/conversations?" + Acc());
  EXPECT_FALSE(conv["meta"].contains("folder_not_found"));
  EXPECT_EQ(conv["meta"]["wait_for_more"], false);  // no authenticated settings
  // A limit below 1 pages by 10 rather than listing everything.
  for (int i = 0; i < 12; ++i) Add(inbox, {.subject = "s", .time = i});
  EXPECT_EQ(Get("/api/folders/" + inbox.Identifier + "?" + Acc() + "&limit=-1")["emails"].size(), 10u);
}

// The missing window is synchronised from the server (headers), and the page, now held by
// the store, is pushed.
TEST_F(FolderApiTest, ShortLaterPageFetchesTheMissingWindowAndPushes) {
  auto inbox = ServedFolder("W0", 100, 15);
  ASSERT_NE(inbox.Id, 0);

  test::WsClient socket;
  ASSERT_TRUE(Listen(socket));
  auto page = Get("/api/folders/" + inbox.Identifier + "?" + Acc() + "&page=2&limit=10");
  EXPECT_EQ(page["emails"].size(), 5u);
  EXPECT_EQ(page["meta"]["wait_for_more"], true);
  json event;
  for (int i = 0; i < 200 && event.is_null(); ++i) {
    auto text = socket.Read();
    if (!text) break;
    auto j = json::parse(*text, nullptr, false);
    if (j.is_object() && j.value("type", "") == "EMAILS") event = j;
  }
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["data"]["emails"].size(), 10u);  // 15 stored and 11 synchronised: a whole page 2
  EXPECT_EQ(event["data"]["meta"]["current_page"], 2);
  EXPECT_EQ(event["data"]["meta"]["wait_for_more"], false);
  EXPECT_EQ(event["data"]["folder"]["identifier"], inbox.Identifier);
  reading::WaitForFolderFetches();
  EXPECT_EQ(Fetched(inbox, 100, 15), std::make_pair(75u, 85u));  // 100 - 15 = 85, back by the page size
}

// The window reaches the page asked for, also far below the stored copies, so that the
// store's page then holds the server's; a page beyond the mailbox asks for one page only.
TEST_F(FolderApiTest, TheFetchWindowReachesThePageAskedFor) {
  const struct {
    int mail_count, stored, page;
    std::pair<std::uint32_t, std::uint32_t> window;
  } cases[] = {
      {100, 15, 2, {75, 85}},   // the page right below the stored ones: back by the page size
      {100, 15, 9, {11, 85}},   // positions 20 to 11 are page 9
      {100, 15, 10, {1, 85}},   // the oldest page
      {400, 200, 35, {51, 200}},
      {100, 15, 11, {75, 85}},  // beyond the mailbox
  };
  int mailbox = 0;
  for (const auto& c : cases) {
    auto folder = ServedFolder("W" + std::to_string(++mailbox), c.mail_count, c.stored);
    ASSERT_NE(folder.Id, 0);
    auto page = Get("/api/folders/" + folder.Identifier + "?" + Acc() + "&page=" + std::to_string(c.page) + "&limit=10");
    EXPECT_EQ(page["meta"]["wait_for_more"], true) << c.page;
    reading::WaitForFolderFetches();
    EXPECT_EQ(Fetched(folder, c.mail_count, c.stored), c.window) << c.mail_count << " page " << c.page;
  }
}

TEST_F(FolderApiTest, SearchMatchesLiterallyAndCountsMatches) {
  auto inbox = Folder("inbox", 50);
  Add(inbox, {.subject = "save 50% now", .time = 1});
  Add(inbox, {.subject = "500 items", .time = 2});
  Add(inbox, {.subject = "other", .time = 3, .from = "newsletter@shop.example"});
  Add(inbox, {.subject = "x", .time = 4, .name = "Mr News"});  // name contains but does not start with it

  auto page = Get("/api/folders/" + inbox.Identifier + "?" + Acc() + "&search=50%25");
  ASSERT_EQ(page["emails"].size(), 1u);
  EXPECT_EQ(page["emails"][0]["subject"], "save 50% now");
  EXPECT_EQ(page["meta"]["total"], 1);
  EXPECT_EQ(page["meta"]["next_page"], false);
  page = Get("/api/folders/" + inbox.Identifier + "?" + Acc() + "&search=NEWS");
  ASSERT_EQ(page["emails"].size(), 1u);
  EXPECT_EQ(page["emails"][0]["subject"], "other");
  EXPECT_EQ(Scheduled().size(), 0u);  // a search checks no mail
}

TEST_F(FolderApiTest, ConversationPageAndNextCountAtEqualTimes) {
  auto inbox = Folder("inbox", 4);
  auto archive = Folder("archive", 1);
  const auto a = Thread("alpha"), b = Thread("beta"), c = Thread("gamma");
  Add(inbox, {.subject = "alpha", .time = 500, .conversation = a});
  Add(inbox, {.subject = "beta", .time = 400, .conversation = b});
  auto copy = Add(inbox, {.subject = "gamma", .time = 400, .conversation = c});
  // The same message in another folder: one message of the thread, its flags unread.
  Add(archive, {.subject = "gamma", .time = 400, .conversation = c, .message_id = copy.MessageId});

  auto page = Get("/api/folders/" + inbox.Identifier + "/conversations?" + Acc() + "&page=1&limit=2");
  ASSERT_EQ(page["conversations"].size(), 2u);
  EXPECT_EQ(page["conversations"][0]["subject"], "alpha");
  EXPECT_EQ(page["conversations"][0]["folder"]["mail_count"], 3);  // threads, not messages
  EXPECT_EQ(page["meta"]["total"], 3);
  EXPECT_EQ(page["meta"]["nextMailsCount"], 1);  // the other thread at the page's last time
  EXPECT_EQ(page["meta"]["next_page"], true);
  EXPECT_EQ(page["meta"]["lastConversationLastTimeSent"], 400);
  page = Get("/api/folders/" + inbox.Identifier + "/conversations?" + Acc() + "&page=2&limit=2");
  ASSERT_EQ(page["conversations"].size(), 1u);
  const auto& last = page["conversations"][0];
  EXPECT_EQ(last["num_messages"], 1);  // two copies of one message
  // The thread on page 1 with the same time is not among the boundary ids, so it counts.
  EXPECT_EQ(page["meta"]["nextMailsCount"], 1);
}

// A folder's thread pages come from a window of the folder index; they must give what the
// threads grouped from every row of the folder give, for threads spread over folders, copies
// moved, flagged deleted and removed, equal times and another account's rows.
TEST_F(FolderApiTest, ThreadPagesMatchTheThreadsGroupedFromEveryRow) {
  auto inbox = Folder("inbox", 8);
  auto archive = Folder("archive", 8);
  auto trash = Folder("trash", 8);
  std::vector<std::int64_t> threads;
  for (int i = 0; i < 7; ++i) threads.push_back(Thread("t" + std::to_string(i)));
  // Spread over two folders, newer in the other one.
  auto spread = Add(inbox, {.subject = "t0", .time = 100, .conversation = threads[0]});
  Add(archive, {.subject = "t0", .time = 900, .conversation = threads[0]});
  // Equal times.
  Add(inbox, {.subject = "t1", .time = 300, .conversation = threads[1]});
  Add(inbox, {.subject = "t2", .time = 300, .conversation = threads[2]});
  Add(inbox, {.subject = "t3", .time = 300, .conversation = threads[3]});
  // Moved from the archive into the inbox, and a newer message of it later.
  auto moved = Add(archive, {.subject = "t4", .time = 200, .conversation = threads[4]});
  std::vector<store::QvxEmail*> rows{&moved};
  ASSERT_TRUE(store::CloneEmailsToNewFolder(rows, inbox).ok());
  Add(inbox, {.subject = "t4", .time = 250, .conversation = threads[4]});
  // Flagged deleted: still a thread of the folder.
  auto flagged = Add(inbox, {.subject = "t5", .time = 50, .conversation = threads[5]});
  ASSERT_TRUE(store::Exec("UPDATE email SET is_deleted = 1 WHERE id = ?", {flagged.Id}).ok());
  // Removed for good, with its thread.
  auto removed = Add(inbox, {.subject = "t6", .time = 400, .conversation = threads[6]});
  reading::DeleteSingleQvxEmail(store::GetEmailAccountById(account_)->GetEmailDir(), false, removed);
  // Moved to the trash: its inbox row goes with its last inbox copy.
  std::vector<store::QvxEmail*> to_trash{&spread};
  ASSERT_TRUE(store::CloneEmailsToNewFolder(to_trash, trash).ok());
  ASSERT_TRUE(store::DeleteEmptyConversationFolders(threads[0]).ok());
  // Another account's thread, its row under that account.
  store::EmailAccount other;
  other.EmailAccountEmail = Unique("other") + "@example.org";
  other.EmailAccountQvxUserId = user_;
  const auto other_id = *store::AddEmailAccount(other);
  auto others = Folder("inbox", 1, other_id);
  Add(others, {.subject = "o", .time = 300, .conversation = Thread("o", other_id)});

  const auto grouped = [&](const store::EmailFolder& folder, const std::string& dir, int offset, int limit) {
    auto r = store::Query(
        "SELECT qvx_email_conversations.id, qvx_email_conversation_folders.latest_time_sent FROM "
        "qvx_email_conversations INNER JOIN qvx_email_conversation_folders ON qvx_email_conversations.id = "
        "qvx_email_conversation_folders.conversation_id WHERE qvx_email_conversations.email_account_id = ? AND "
        "qvx_email_conversation_folders.folder_id = ? GROUP BY qvx_email_conversations.id ORDER BY "
        "qvx_email_conversation_folders.latest_time_sent " + dir + " LIMIT ?, ?",
        {folder.FolderEmailAccountId, folder.Id, offset, limit});
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& row : r->rows) out.emplace_back(row[0].AsInt(), row[1].AsInt());
    return out;
  };
  for (const auto& folder : {inbox, archive, trash, others}) {
    const reading::Filters filter{{"FolderId", folder.Id}, {"EmailAccountId", folder.FolderEmailAccountId}};
    const auto all = grouped(folder, "desc", 0, 100);
    EXPECT_EQ(*reading::GetAllQvxEmailConversationTotal(filter), static_cast<std::int64_t>(all.size()));
    for (const std::string dir : {"desc", "asc"}) {
      for (int limit : {1, 2, 3, 100}) {
        for (int offset = 0; offset <= static_cast<int>(all.size()); ++offset) {
          auto page = reading::GetAllQvxEmailConversationItems(filter, {"latest_time_sent"}, {dir}, offset, limit, false);
          ASSERT_TRUE(page.ok());
          std::vector<std::pair<std::int64_t, std::int64_t>> got;
          for (const auto& item : *page) got.emplace_back(item.ConversationDbId, item.LatestTimeSent);
          EXPECT_EQ(got, grouped(folder, dir, offset, limit)) << folder.FolderType << " " << dir << " " << offset;
        }
      }
    }
  }
  // The inbox, newest first: equal times by the newer thread first; the moved thread at its
  // newer message; the removed and the trashed ones gone.
  std::vector<std::int64_t> order;
  const auto inbox_page = reading::GetAllQvxEmailConversationItems(
      {{"FolderId", inbox.Id}, {"EmailAccountId", account_}}, {"latest_time_sent"}, {"desc"}, 0, 100, false);
  ASSERT_TRUE(inbox_page.ok());
  for (const auto& item : *inbox_page) order.push_back(item.ConversationDbId);
  EXPECT_EQ(order, (std::vector<std::int64_t>{threads[3], threads[2], threads[1], threads[4], threads[5]}));
}

// A page of threads reads the page's window of the folder index, not the whole folder.
TEST_F(FolderApiTest, AThreadPageDoesNotWalkTheFolder) {
  auto inbox = Folder("inbox", 60);
  const reading::Filters filter{{"FolderId", inbox.Id}, {"EmailAccountId", account_}};
  const auto steps = [&] {
    const auto before = store::StatementStepsOnThisThread();
    EXPECT_EQ(reading::GetAllQvxEmailConversationItems(filter, {"latest_time_sent"}, {"desc"}, 0, 5, false)->size(), 5u);
    return store::StatementStepsOnThisThread() - before;
  };
  for (int i = 0; i < 10; ++i) Add(inbox, {.subject = "s", .time = i, .conversation = Thread("t")});
  const auto small = steps();
  for (int i = 10; i < 60; ++i) Add(inbox, {.subject = "s", .time = i, .conversation = Thread("t")});
  EXPECT_EQ(steps(), small);
}

TEST_F(FolderApiTest, EncryptedFolderListsOnlyTheUsersEncryptedMail) {
  auto inbox = Folder("inbox", 5);
  auto archive = Folder("archive", 5);
  auto trash = Folder("trash", 5);
  auto both = Add(inbox, {.subject = "sealed", .time = 10, .encrypted = true});
  Add(archive, {.subject = "sealed", .time = 10, .encrypted = true, .message_id = both.MessageId});
  Add(trash, {.subject = "binned", .time = 20, .encrypted = true});
  Add(inbox, {.subject = "plain", .time = 30});

  auto page = Get("/api/folders/encrypted?" + Acc());
  EXPECT_EQ(page["meta"]["total"], 1);
  EXPECT_EQ(page["meta"]["unseen"], 1);
  EXPECT_EQ(page["meta"]["is_encrypted_folder"], 1);
  ASSERT_EQ(page["emails"].size(), 1u);
  EXPECT_EQ(page["emails"][0]["subject"], "sealed");

  // Another user's account lists nothing.
  store::EmailAccount other;
  other.EmailAccountEmail = Unique("other") + "@example.org";
  other.EmailAccountQvxUserId = user_ + 100000;
  const auto other_id = *store::AddEmailAccount(other);
  auto foreign = Folder("inbox", 1, other_id);
  Add(foreign, {.subject = "theirs", .time = 5, .encrypted = true});
  page = Get("/api/folders/encrypted?email_account_id=" + std::to_string(other_id));
  EXPECT_EQ(page["meta"]["total"], 0);
  EXPECT_EQ(page["emails"], json::array());
  page = Get("/api/folders/encrypted/conversations?email_account_id=" + std::to_string(other_id));
  EXPECT_EQ(page["meta"]["total"], 0);
}

// Mail events read from the socket until it stays quiet; join notices ("") and the events
// of the sign-in's own background work are skipped.
std::vector<json> Drain(test::WsClient& socket) {
  std::vector<json> out;
  while (auto text = socket.Read(std::chrono::milliseconds(700))) {
    auto j = json::parse(*text, nullptr, false);
    if (!j.is_object()) continue;
    const std::string type = j.value("type", "");
    if (type.rfind("EMAIL", 0) == 0 || type.rfind("CONVERSATION", 0) == 0) out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> Types(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["type"]);
  return out;
}

// While it lives, the database's changes reach the interface through the reading room, as
// start-up opens it (the session fixture's database drops them).
class ChangesToInterface {
 public:
  ChangesToInterface() { EXPECT_TRUE(store::OpenDatabaseAt(store::DatabasePath(), reading::PublishChange).ok()); }
  ~ChangesToInterface() { EXPECT_TRUE(store::OpenDatabaseAt(store::DatabasePath(), store::DropChanges).ok()); }
  ChangesToInterface(const ChangesToInterface&) = delete;
  ChangesToInterface& operator=(const ChangesToInterface&) = delete;
};

// The flags synchronisation stores when the server reports them.
TEST_F(FolderApiTest, ServerFlagsReachEveryCopyAndTellTheInterfaceOnce) {
  const ChangesToInterface changes;
  auto inbox = Folder("inbox", 3);
  auto all = Folder("all", 3);
  const auto a = Thread("a"), b = Thread("b");
  auto one = Add(inbox, {.subject = "a", .time = 1, .conversation = a});
  auto mirror = Add(all, {.subject = "a", .time = 1, .conversation = a, .message_id = one.MessageId});
  auto two = Add(inbox, {.subject = "a2", .time = 2, .conversation = a});
  auto three = Add(inbox, {.subject = "b", .time = 3, .conversation = b});
  for (auto* e : {&one, &two, &three}) {
    e->UniqueIdentifier = "7";
    ASSERT_TRUE(store::UpdateQvxEmailById(*e).ok());
  }
  test::WsClient socket;
  ASSERT_TRUE(Listen(socket));
  Drain(socket);
  store::ApplyServerFlags(account_, inbox.Id, user_, 1, 1, 7);
  auto events = Drain(socket);
  EXPECT_EQ(Types(events), (std::vector<std::string>{"CONVERSATION_UPDATE", "CONVERSATION_UPDATE"}));
  for (const auto& e : events) {
    EXPECT_EQ(e["data"]["is_flagged"], 1);
    EXPECT_TRUE(e["data"]["folders"].is_array());
  }
  EXPECT_EQ(store::GetQvxEmailById(mirror.Id)->IsRead, 1);  // the copy in the other folder too
  store::ApplyServerFlags(account_, inbox.Id, user_, 1, 1, 7);
  EXPECT_TRUE(Drain(socket).empty());  // nothing changed, nothing said

  // Without conversation view each changed copy is told as itself.
  auto account = *store::GetEmailAccountById(account_);
  account.ConversationViewEnabled = false;
  ASSERT_TRUE(store::UpdateEmailAccountById(account).ok());
  auto sealed = Add(inbox, {.subject = "s", .time = 9, .encrypted = true});
  sealed.UniqueIdentifier = "9";
  ASSERT_TRUE(store::UpdateQvxEmailById(sealed).ok());
  store::ApplyServerFlags(account_, inbox.Id, user_, 1, 0, 9);
  events = Drain(socket);
  ASSERT_EQ(Types(events), std::vector<std::string>{"EMAIL_UPDATE"});
  EXPECT_EQ(events[0]["data"]["identifier"], sealed.Identifier);
  EXPECT_EQ(events[0]["data"]["is_locked"], 1);
  EXPECT_EQ(events[0]["data"]["has_uid"], 1);
}

TEST_F(FolderApiTest, RemovingTheLastCopyRemovesTheConversationFirst) {
  auto inbox = Folder("inbox", 2);
  auto all = Folder("all", 2);
  const auto a = Thread("a");
  auto one = Add(inbox, {.subject = "a", .time = 1, .conversation = a});
  auto mirror = Add(all, {.subject = "a", .time = 1, .conversation = a, .message_id = one.MessageId});
  const auto key = store::GetQvxEmailConversationById(a)->ConversationID;
  test::WsClient socket;
  ASSERT_TRUE(Listen(socket));
  Drain(socket);
  const auto dir = store::GetEmailAccountById(account_)->GetEmailDir();

  reading::DeleteSingleQvxEmail(dir, false, one);
  EXPECT_EQ(Types(Drain(socket)), std::vector<std::string>{"CONVERSATION_UPDATE"});
  EXPECT_TRUE(store::GetQvxEmailDataByMessageId(account_, one.MessageId).ok());  // a copy is left

  reading::DeleteSingleQvxEmail(dir, true, mirror);
  auto events = Drain(socket);
  ASSERT_EQ(Types(events), (std::vector<std::string>{"CONVERSATION_REMOVE", "EMAIL_REMOVE"}));
  EXPECT_EQ(events[0]["data"], key);
  EXPECT_EQ(events[1]["data"], mirror.Identifier);  // a bare text
  EXPECT_FALSE(store::GetQvxEmailDataByMessageId(account_, one.MessageId).ok());
}

// "EMAIL_REMOVE" is the copy's identifier as a bare text whichever room removes the copy.
TEST_F(FolderApiTest, EveryRoomSendsEmailRemoveInOneShape) {
  auto inbox = Folder("inbox", 5);
  const auto dir = store::GetEmailAccountById(account_)->GetEmailDir();
  // Synchronisation announces on the store's change feed, as start-up opens the database.
  const ChangesToInterface changes;
  test::WsClient socket;
  ASSERT_TRUE(Listen(socket));
  Drain(socket);
  const std::vector<std::pair<std::string, std::function<void(const store::QvxEmail&)>>> rooms = {
      {"reading: a copy marked deleted",
       [](store::QvxEmail c) {
         c.IsDeleted = 1;
         reading::BroadcastEmailStatusNotification(c, store::QvxEmailData{});
       }},
      {"reading: local removal", [&](const store::QvxEmail& c) { reading::DeleteSingleQvxEmail(dir, true, c); }},
      {"sync: a copy gone from the server", [&](const store::QvxEmail& c) { store::RemoveCopyAnnounced(dir, c); }},
      {"sync: a removed copy", [](const store::QvxEmail& c) { store::Announce(store::EmailRemoved{c.Identifier}); }},
  };
  for (const auto& [room, remove] : rooms) {
    const auto copy = Add(inbox, {.subject = room, .time = 1});
    remove(copy);
    const auto events = Drain(socket);
    ASSERT_EQ(Types(events), std::vector<std::string>{"EMAIL_REMOVE"}) << room;
    EXPECT_EQ(events[0]["data"], copy.Identifier) << room;
  }
}

// The event's notification record has the keys of the notification API's record, in its order.
TEST_F(FolderApiTest, NotificationEventRecordKeepsTheApiKeyOrder) {
  store::QvxNotification n;
  n.Title = "Quorvex 9.9";
  n.Content = "A new version is available.";
  n.NotificationType = "version";
  n.QvxUserId = user_;
  auto id = store::AddQvxNotification(n);
  ASSERT_TRUE(id.ok());
  test::WsClient socket;
  ASSERT_TRUE(Listen(socket));
  reading::BroadcastVersionUpdateNotification(*store::GetById<store::QvxNotification>(*id));
  nlohmann::ordered_json event;
  while (auto text = socket.Read(std::chrono::milliseconds(2000))) {
    auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (j.is_object() && j.value("type", "") == "NOTIFICATIONS") {
      event = std::move(j);
      break;
    }
  }
  ASSERT_TRUE(event.is_object());
  auto listed = browser_.Api("GET", "/api/notifications");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto answer = nlohmann::ordered_json::parse(listed.body);
  ASSERT_EQ(answer["notifications"].size(), 1u) << listed.body;
  const auto keys = [](const nlohmann::ordered_json& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
  };
  EXPECT_EQ(keys(event["data"]["notification"][0]), keys(answer["notifications"][0]));
  EXPECT_EQ(event["data"]["meta"]["total"], 1);
  EXPECT_EQ(event["data"]["meta"]["unread_count"], 1);
}

TEST_F(FolderApiTest, GroupFlagsStayInTheAccount) {
  auto inbox = Folder("inbox", 1);
  store::EmailAccount other;
  other.EmailAccountEmail = Unique("second") + "@example.org";
  other.EmailAccountQvxUserId = user_;
  const auto other_id = *store::AddEmailAccount(other);
  auto there = Folder("inbox", 1, other_id);
  auto mine = Add(inbox, {.subject = "x", .time = 1});
  auto theirs = Add(there, {.subject = "x", .time = 1, .message_id = mine.MessageId});
  store::MarkEmailGroupReadUnread(account_, user_, mine.MessageId, 1);
  store::MarkEmailGroupFlaggedUnflagged(account_, user_, mine.MessageId, 1);
  EXPECT_EQ(store::GetQvxEmailById(mine.Id)->IsRead, 1);
  EXPECT_EQ(store::GetQvxEmailById(mine.Id)->IsFlagged, 1);
  EXPECT_EQ(store::GetQvxEmailById(theirs.Id)->IsRead, 0);
  EXPECT_EQ(store::GetFolderEmails(user_, inbox.Id).size(), 1u);

  const std::pair<std::string, std::int64_t> targets[] = {{"drafts", 1}, {"inbox", 0}};
  for (const auto& [type, want] : targets) {
    auto target = Folder(type, 0);
    mine.IsDraft = 1;
    ASSERT_TRUE(store::CloneEmailToNewFolder(mine, target).ok());
    auto row = *store::GetQvxEmailById(mine.Id);
    EXPECT_EQ(row.IsDraft, want) << type;
    EXPECT_EQ(row.FolderId, target.Id);
    EXPECT_EQ(row.UniqueIdentifier, "");
  }
}

TEST_F(FolderApiTest, EventHelpersShapeTheirPayloads) {
  auto inbox = Folder("inbox", 9);
  const auto a = Thread("a"), b = Thread("b"), c = Thread("c");
  Add(inbox, {.subject = "a", .time = 1, .conversation = a});
  Add(inbox, {.subject = "a", .time = 2, .conversation = a});
  Add(inbox, {.subject = "b", .time = 3, .conversation = b});
  auto gone = Add(inbox, {.subject = "c", .time = 4, .conversation = c});
  gone.IsDeleted = 1;
  ASSERT_TRUE(store::UpdateQvxEmailById(gone).ok());
  // A copy whose content record is not stored (yet) has no list item to show.
  store::QvxEmail bare = Add(inbox, {.subject = "d", .time = 5, .conversation = c});
  bare.MessageId = "<no-content@x>";
  ASSERT_TRUE(store::UpdateQvxEmailById(bare).ok());
  test::WsClient socket;
  ASSERT_TRUE(Listen(socket));
  Drain(socket);
  reading::BroadcastFolderUpdate(*store::GetEmailAccountById(account_), inbox);
  reading::BroadcastSingleEmail(gone.Id);  // marked deleted: nothing
  reading::BroadcastSingleEmail(bare.Id);  // no content record: nothing
  reading::BroadcastSingleConversation(b, inbox.Id);
  std::vector<json> events;
  while (auto text = socket.Read(std::chrono::milliseconds(700))) {
    auto j = json::parse(*text, nullptr, false);
    const std::string type = j.is_object() ? j.value("type", "") : "";
    if (type == "FOLDER_UPDATE" || type == "EMAIL" || type == "CONVERSATION") events.push_back(std::move(j));
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "FOLDER_UPDATE");
  EXPECT_EQ(events[0]["data"]["folder"]["mail_count"], 3) << events[0].dump();  // conversations, not messages
  EXPECT_EQ(events[1]["type"], "CONVERSATION");
  EXPECT_EQ(events[1]["data"]["id"], b);
  EXPECT_EQ(events[1]["data"]["folder"]["mail_count"], 3);
}

// The kept unread counts: every kind of write that changes them, from this room or another,
// is seen at the next page.
TEST_F(FolderApiTest, UnreadCountFollowsEveryWriteThatChangesIt) {
  auto inbox = Folder("inbox", 0);
  auto trash = Folder("trash", 0);
  auto archive = Folder("archive", 0);
  auto a = Add(inbox, {.subject = "a", .time = 1});
  auto b = Add(inbox, {.subject = "b", .time = 2});
  store::QvxEmail c;
  auto unread = [this] {
    for (const auto& count : reading::GetUnreadEmailCount()) {
      if (count.EmailAccountId == account_) return count.Total;
    }
    return std::int64_t{-1};
  };
  ASSERT_EQ(unread(), 2);
  auto exec = [](const std::string& sql, store::Values args) { ASSERT_TRUE(store::Exec(sql, args).ok()) << sql; };
  auto add_content = [this](const std::string& message_id, const std::string& to) {
    store::QvxEmailData d;
    d.EmailAccountId = account_;
    d.Identifier = Unique("d");
    d.MessageId = message_id;
    d.ToEmailAddress = to;
    ASSERT_TRUE(store::AddQvxEmailData(d).ok());
  };
  struct Step {
    const char* what;
    std::function<void()> write;
    std::int64_t want;
  };
  const Step steps[] = {
      {"read on every copy", [&] { store::MarkEmailGroupReadUnread(account_, user_, a.MessageId, 1); }, 1},
      {"another room's statement", [&] { exec("UPDATE email SET is_read = 0 WHERE id = ?", {a.Id}); }, 2},
      {"a new copy", [&] { c = Add(inbox, {.subject = "c", .time = 3}); }, 3},
      {"a move to the trash", [&] { exec("UPDATE email SET folder_id = ? WHERE id = ?", {trash.Id, b.Id}); }, 2},
      {"the folder's role", [&] { exec("UPDATE folder SET folder_type = 'junk' WHERE id = ?", {inbox.Id}); }, 0},
      {"the role back", [&] { exec("UPDATE folder SET folder_type = 'inbox' WHERE id = ?", {inbox.Id}); }, 2},
      {"the account's address", [&] { exec("UPDATE email_account SET email_account_email = 'x@y' WHERE id = ?", {account_}); }, 0},
      {"the address back", [&] { exec("UPDATE email_account SET email_account_email = ? WHERE id = ?", {me_, account_}); }, 2},
      {"a transaction",
       [&] {
         ASSERT_TRUE(store::InTransaction([&]() -> base::Status {
                       auto r = store::Exec("UPDATE email SET is_read = 1 WHERE id = ?", {a.Id});
                       return r ? base::Status{} : base::Status(r.error());
                     }).ok());
       },
       1},
      {"a transaction rolled back",
       [&] {
         ASSERT_FALSE(store::InTransaction([&]() -> base::Status {
                        (void)store::Exec("UPDATE email SET is_read = 0 WHERE id = ?", {a.Id});
                        return base::MakeError("undone");
                      }).ok());
       },
       1},
      {"a removal", [&] { reading::DeleteSingleQvxEmail(store::GetEmailAccountById(account_)->GetEmailDir(), false, c); }, 0},
      {"a copy outside the trash", [&] { Add(archive, {.subject = "b", .time = 2, .message_id = b.MessageId}); }, 1},
      {"one more copy, the message once", [&] { Add(inbox, {.subject = "b", .time = 2, .message_id = b.MessageId}); }, 1},
      {"the To without the account",
       [&] { exec("UPDATE qvx_email_data SET to_email_address = 'other@x' WHERE message_id = ?", {b.MessageId}); }, 0},
      {"the To with it among others, in capitals",
       [&] {
         exec("UPDATE qvx_email_data SET to_email_address = 'other@x, ' || upper(?) WHERE message_id = ?",
              {me_, b.MessageId});
       },
       1},
      {"the copies outside the trash gone",
       [&] { exec("DELETE FROM email WHERE message_id = ? AND folder_id <> ?", {b.MessageId, trash.Id}); }, 0},
      {"the trash folder's row gone", [&] { exec("DELETE FROM folder WHERE id = ?", {trash.Id}); }, 1},
      {"the account disabled", [&] { exec("UPDATE email_account SET email_account_enabled = 0 WHERE id = ?", {account_}); }, 0},
      {"the account enabled", [&] { exec("UPDATE email_account SET email_account_enabled = 1 WHERE id = ?", {account_}); }, 1},
      {"the content gone", [&] { exec("DELETE FROM qvx_email_data WHERE message_id = ?", {b.MessageId}); }, 0},
      {"the content back after its copy", [&] { add_content(b.MessageId, "other@x, " + base::ToUpper(me_)); }, 1},
      {"a second content record of the message, not addressed, then the first gone",
       [&] {
         add_content(b.MessageId, "other@x");
         exec("DELETE FROM qvx_email_data WHERE message_id = ? AND to_email_address <> 'other@x'", {b.MessageId});
       },
       0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    (void)unread();  // kept now
    step.write();
    EXPECT_EQ(unread(), step.want);
  }
}

// The counts of a store written before they were kept (or kept by an older definition) are
// worked out from the stored rows, then kept from there on.
TEST_F(FolderApiTest, UnreadCountsAreBuiltFromTheStoredRows) {
  auto inbox = Folder("inbox", 0);
  auto trash = Folder("trash", 0);
  auto unread = [this] {
    for (const auto& count : reading::GetUnreadEmailCount()) {
      if (count.EmailAccountId == account_) return count.Total;
    }
    return std::int64_t{-1};
  };
  auto shared = Add(inbox, {.subject = "a", .time = 1});
  ASSERT_TRUE(store::DropUnreadCounters().ok());
  Add(inbox, {.subject = "a", .time = 1, .message_id = shared.MessageId});
  Add(inbox, {.subject = "b", .time = 2});
  Add(trash, {.subject = "c", .time = 3});
  ASSERT_TRUE(store::SyncSchema().ok());
  EXPECT_EQ(unread(), 2);

  // A trigger that does not match this version's definition: everything is built again.
  ASSERT_TRUE(store::ExecScript("DROP TRIGGER unread_email_insert; CREATE TRIGGER unread_email_insert AFTER INSERT "
                                "ON email BEGIN SELECT 1; END")
                  .ok());
  Add(inbox, {.subject = "d", .time = 4});
  EXPECT_EQ(unread(), 3);
  Add(inbox, {.subject = "e", .time = 5});
  EXPECT_EQ(unread(), 4);
}

TEST_F(FolderApiTest, WriteGenerationsFollowTheirTables) {
  ASSERT_TRUE(store::ExecScript("CREATE TABLE IF NOT EXISTS generation_probe (x INTEGER);"
                                "CREATE TABLE IF NOT EXISTS generation_other (x INTEGER);")
                  .ok());
  auto probe = [] { return store::WriteGeneration({"generation_probe"}); };
  auto g = probe();
  ASSERT_TRUE(store::Exec("INSERT INTO generation_other VALUES (1)").ok());
  EXPECT_EQ(probe(), g);  // another table
  ASSERT_TRUE(store::Query("SELECT * FROM generation_probe").ok());
  EXPECT_EQ(probe(), g);  // a read
  ASSERT_TRUE(store::Exec("INSERT INTO generation_probe VALUES (1), (2)").ok());
  EXPECT_GT(probe(), g);
  g = probe();
  ASSERT_TRUE(store::Exec("DELETE FROM generation_probe").ok());  // emptied at once, without the row hook
  EXPECT_GT(probe(), g);
}

// A page reads each kind of record with one statement, however many items it holds.
TEST_F(FolderApiTest, StatementsOfAPageDoNotGrowWithItsSize) {
  auto inbox = Folder("inbox", 12);
  for (int i = 0; i < 12; ++i) {
    const std::string from = i % 3 == 0 ? me_ : (i % 3 == 1 ? "friend@example.net" : Unique("x") + "@example.net");
    Add(inbox, {.subject = "s", .time = i, .from = from, .conversation = Thread("t")});
  }
  const sync::SyncServices sync_services;  // the pages here are all stored
  auto statements = [&](void (*handler)(const sync::SyncServices&, web::Request&, web::Response&), int limit) {
    web::Request request;
    request.route_params = {{"id", inbox.Identifier}};
    request.query = {{"email_account_id", std::to_string(account_)}, {"page", "2"}, {"limit", std::to_string(limit)}};
    web::Response response;
    const auto before = store::StatementsStartedOnThisThread();
    handler(sync_services, request, response);
    EXPECT_EQ(response.status, 200);
    return store::StatementsStartedOnThisThread() - before;
  };
  (void)statements(reading::FoldersGetOne, 2);  // the unread counts are kept from now on
  for (auto* handler : {reading::FoldersGetOne, reading::FoldersGetConversations}) {
    const auto small = statements(handler, 2);
    EXPECT_EQ(small, statements(handler, 6));
  }
}

TEST(Preview, ClipsByCharactersAndReadsPastLongHeads) {
  const std::string dir = SessionEnvironment::Home();
  auto file = [&](const std::string& name, const std::string& body) {
    std::ofstream(dir + "/" + name) << body;
    return dir + "/" + name;
  };
  std::string e400, e600;
  for (int i = 0; i < 400; ++i) e400 += "\xC3\xA9";
  for (int i = 0; i < 600; ++i) e600 += "\xC3\xA9";
  // 800 bytes but 400 characters: whole; 600 characters: the first 500.
  EXPECT_EQ(reading::PreviewOfPartFiles(file("p400.txt", e400), ""), e400);
  EXPECT_EQ(reading::PreviewOfPartFiles(file("p600.txt", e600), ""), e600.substr(0, 1000));
  // A newsletter whose first 100 KB are style rules still shows its words.
  const std::string style = "<style>" + std::string(100 * 1024, 'x') + "</style>";
  EXPECT_EQ(reading::PreviewOfPartFiles("", file("n.html", style + "<p>Visible words</p>")), "Visible words");
  // No plain text: the HTML part; neither readable: "".
  EXPECT_EQ(reading::PreviewOfPartFiles(dir + "/missing.txt", file("h.html", "<b>bold</b>")), "bold");
  EXPECT_EQ(reading::PreviewOfPartFiles(dir + "/missing.txt", dir + "/missing.html"), "");
}

// Previews read only the start of a file, mostly without the full parser: each equals the
// first 500 characters of the whole file's text by the full parser.
TEST(Preview, HugeAndHostileHtmlGiveTheFullParsersText) {
  const std::string dir = SessionEnvironment::Home();
  std::string words;
  for (int i = 0; i < 40; ++i) words += "<p>Paragraph " + std::to_string(i) + " &amp; more &nbsp;words</p>\r\n";
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "<b><i>";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"newsletter", "<html><head><style>" + std::string(20000, 'x') + "</style></head><body>" + words +
                         std::string(300000, 'y') + "</body></html>"},
      {"short", "<p>Short &lt;one&gt;</p>"},
      {"fostered", "<table><tr><td>cell</td></tr>" + words + "</table>"},
      {"nested", nested + words},
      {"unclosed comment", "<p>before</p><!-- " + words},
      {"script comment", "<script><!-- <script></script> --></script>" + words},
      {"office", "<o:p></o:p><![if !supportLists]>1.<![endif]>" + words},
      {"entities", "&eacute;&#8364;&bogus; AT&T " + words},
  };
  for (const auto& [name, html] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/hostile-" + std::to_string(&html - &cases.front().second) + ".html";
    std::ofstream(path) << html;
    std::string want = mime::html::StripTags(html);
    if (want.size() > 500) want = base::MultibyteSubstr(want, 0, 500);
    EXPECT_EQ(reading::PreviewOfPartFiles("", path), want);
  }
}

TEST(SenderAvatar, TableAndInitials) {
  EXPECT_EQ(reading::BrandedAvatarTable().size(), 46u);
  std::set<std::string> names;
  for (const auto& [d, n] : reading::BrandedAvatarTable()) names.insert(n);
  EXPECT_EQ(names.size(), 35u);
  for (const auto& n : names) {
    EXPECT_TRUE(std::ifstream(test::SourceDir() + "/web/static/assets/images/branded_avatars/" + n).good()) << n;
  }
  EXPECT_EQ(reading::GetSenderAvatarByDomain("a@GMail.com"), "/static/assets/images/branded_avatars/gmail.svg");
  EXPECT_EQ(reading::GetSenderAvatarByDomain("a@news.linkedin.com"), "/static/assets/images/branded_avatars/linkedin.svg");
  EXPECT_EQ(reading::GetSenderAvatarByDomain("a@mail.gmail.com"), "");
  EXPECT_EQ(reading::GetSenderAvatarByDomain("gmail.com"), "");
  const std::pair<const char*, const char*> cases[] = {
      {"Blue Sky Travel", "BS"}, {"news", "n"}, {"Order-Desk Team", "OD"}, {"\xC3\x89lan Vital", "lV"}, {"  ", "z"}};
  for (const auto& [name, want] : cases) {
    store::QvxEmailData d;
    d.FromPersonalString = name;
    d.FromEmailAddress = "zed@example.org";
    EXPECT_EQ(reading::FormatQvxEmailSenderAvatarText(d), want) << name;
  }
  EXPECT_EQ(reading::FormatQvxEmailSenderAvatarText({}), "");
}

}  // namespace
}  // namespace qvx::session::testing
