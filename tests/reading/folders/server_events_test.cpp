// The listing's background fetch and the server's flag changes and removals, end to end:
// signed in against the fake service, with an account on a private Dovecot, the app's wiring
// between synchronisation and the reading room, and the interface's event socket.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "../../session/session_fixture.hpp"
#include "app/wiring.hpp"
#include "net/imap_client.hpp"
#include "base/fs.hpp"
#include "reading/change_events.hpp"
#include "reading/folder_api.hpp"
#include "reading/thread_view.hpp"
#include "store/conversation.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "support/web_client.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::session::testing {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kSeeded = 30;

class ServerEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int serial = 0;
    const std::string stem = "server-events" + std::to_string(++serial);
    user_ = SessionEnvironment::Fake().AddUser(stem + "@example.org", "secret-pass", "Ada", "Lovelace");
    // Flags and removals the server reports are applied for real and reach the socket: the
    // database's changes go to the reading room, as start-up opens it.
    ASSERT_TRUE(store::OpenDatabaseAt(store::DatabasePath(), reading::PublishChange).ok());
    std::string error;
    server_ = qvx::testing::DovecotServer::Start(&error);
    ASSERT_NE(server_, nullptr) << error;
    ::setenv("QVX_EXTRA_CA_FILE", server_->ca_file().c_str(), 1);
    ASSERT_TRUE(server_->Seed("alice", "INBOX", kSeeded));

    ASSERT_EQ(browser_.SignIn(stem + "@example.org", "secret-pass").status, 200);
    account_.EmailAccountEmail = "alice@example.org";
    account_.EmailAccountQvxUserId = user_;
    account_.EmailAccountEnabled = 1;
    account_.EmailAccountIsPrimary = 1;
    ASSERT_TRUE(store::AddEmailAccount(account_).ok());
    settings_.EmailAccountId = account_.Id;
    settings_.EmailAddress = account_.EmailAccountEmail;
    settings_.IncomingUsername = "alice";
    settings_.IncomingPassword = "alicepw";
    settings_.IncomingServerType = "imap";
    settings_.IncomingServerHost = "localhost";
    settings_.IncomingServerPort = server_->imaps_port();
    settings_.IncomingSecurityType = "SSL/TLS";
    settings_.IsAuthenticated = 1;
    ASSERT_TRUE(store::AddEmailSettings(settings_).ok());
    ASSERT_TRUE(sync::JustSyncFolders(sync_services_, account_, settings_).ok());
    for (const auto& f : store::GetAllEmailFolders(user_, account_.Id, "")) {
      if (f.FullName == "INBOX") inbox_ = f;
    }
    ASSERT_NE(inbox_.Id, 0);
    // The inbox's IDLE watch, as after sign-in.
    sync::StartImapIdleFolderInBackground(sync_services_, account_, settings_, inbox_);
    ASSERT_TRUE(WaitFor([] { return sync::ImapIdleKeys().size() == 1; }));
    std::this_thread::sleep_for(300ms);  // the watch has sent IDLE
    const int port = SessionEnvironment::Port();
    ASSERT_TRUE(socket_.Connect(port, "/websocket?access_token=" + browser_.access_token,
                                {{"Origin", "http://localhost:" + std::to_string(port)}}));
    ASSERT_EQ(socket_.Read(), "\"\"\n");  // its own join: events from here on reach it
  }

  void TearDown() override {
    reading::WaitForFolderFetches();
    store::ClearOauthAccessToken();
    sync::DeleteAllEmailAccountImapIdleConnection();
    sync::WaitForImapIdleThreads();
    sync::WaitForMessageTasks();
    sync::DeleteAllImapConnectionPools();
    ::unsetenv("QVX_EXTRA_CA_FILE");
  }

  static bool WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // Stores the mailbox positions from..to (headers only), as a folder visit would.
  void Store(std::uint32_t from, std::uint32_t to) {
    auto folder = store::GetEmailFolderById(inbox_.Id);
    ASSERT_TRUE(folder.ok());
    auto synced = sync::SyncEmails(sync_services_, account_, settings_, {*folder},
                                   {.seq_from = from, .seq_to = to, .fetch_headers_only = true});
    ASSERT_TRUE(synced.ok()) << synced.error().message;
    sync::WaitForMessageTasks();
  }
  std::vector<store::QvxEmail> Copies() {
    auto rows = store::QueryRows<store::QvxEmail>("SELECT * FROM email WHERE email_account_id = ? ORDER BY id",
                                                  {store::Value(account_.Id)});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<store::QvxEmail>{};
  }
  store::QvxEmail CopyWithUid(std::uint32_t uid) {
    for (auto& c : Copies()) {
      if (c.UniqueIdentifier == std::to_string(uid)) return c;
    }
    return {};
  }
  // The events of the given kinds that arrive within the wait, in order.
  std::vector<json> Events(const std::set<std::string>& kinds, std::size_t want,
                           std::chrono::milliseconds wait = 10s) {
    std::vector<json> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (out.size() < want && std::chrono::steady_clock::now() < until) {
      auto text = socket_.Read(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!text) break;
      auto j = json::parse(*text, nullptr, false);
      if (j.is_object() && kinds.count(j.value("type", ""))) out.push_back(std::move(j));
    }
    return out;
  }
  // A second client of the same mailbox, as another device of the user would be.
  std::unique_ptr<net::imap::ImapClient> OtherClient() {
    net::imap::ClientOptions o;
    o.host = "localhost";
    o.port = server_->imaps_port();
    auto c = net::imap::ImapClient::Dial(o);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return nullptr;
    EXPECT_TRUE((*c)->Login("alice", "alicepw").ok());
    EXPECT_TRUE((*c)->Select("INBOX", false).ok());
    return std::move(*c);
  }
  void SetConversationView(bool on) {
    account_.ConversationViewEnabled = on ? 1 : 0;
    ASSERT_TRUE(store::UpdateEmailAccountById(account_).ok());
  }
  std::string Target(const std::string& route, int page) const {
    return "/api/folders/" + inbox_.Identifier + route + "?email_account_id=" + std::to_string(account_.Id) +
           "&page=" + std::to_string(page) + "&limit=10";
  }

  // The newest 15 of 30 messages are stored; page 2 of 10 holds 5 of them, so the listing
  // fetches the 10 below them from Dovecot and pushes the full page.
  void ShortLaterPage(const std::string& route, const std::string& list_key, const std::string& event) {
    Store(16, kSeeded);
    ASSERT_EQ(Copies().size(), 15u);

    auto page = browser_.Api("GET", Target(route, 2));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(page.Json()[list_key].size(), 5u);
    EXPECT_EQ(page.Json()["meta"]["wait_for_more"], true);

    auto pushed = Events({event}, 1, 30s);
    ASSERT_EQ(pushed.size(), 1u);
    const auto& data = pushed[0]["data"];
    ASSERT_EQ(data[list_key].size(), 10u);
    EXPECT_EQ(data["meta"]["current_page"], 2);
    EXPECT_EQ(data["folder"]["identifier"], inbox_.Identifier);
    // Newest first: page 2 runs from "Message 19" down to "Message 10" (seeded from 0).
    EXPECT_EQ(data[list_key][0]["subject"], "Message 19");
    EXPECT_EQ(data[list_key][9]["subject"], "Message 10");
    reading::WaitForFolderFetches();
    EXPECT_GE(Copies().size(), 25u);
  }

  // The newest 5 of 30 messages are stored and the user jumps to page 3 of 10, the oldest
  // ten, far below the stored ones: the fetch brings what the page needs, and the pushed page
  // is the server's page 3.
  void PageFarBelowTheStoredOnes(const std::string& route, const std::string& list_key, const std::string& event) {
    Store(26, kSeeded);
    ASSERT_EQ(Copies().size(), 5u);

    auto page = browser_.Api("GET", Target(route, 3));
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_TRUE(page.Json()[list_key].empty());
    EXPECT_EQ(page.Json()["meta"]["wait_for_more"], true);

    auto pushed = Events({event}, 1, 30s);
    ASSERT_EQ(pushed.size(), 1u);
    const auto& list = pushed[0]["data"][list_key];
    ASSERT_EQ(list.size(), 10u) << list.dump();
    EXPECT_EQ(pushed[0]["data"]["meta"]["current_page"], 3);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(list[i]["subject"], "Message " + std::to_string(9 - i)) << i;
  }

  std::int64_t user_ = 0;
  const sync::SyncServices sync_services_ = app::SyncServicesOfRooms();
  store::EmailAccount account_;
  store::EmailSettings settings_;
  store::EmailFolder inbox_;
  std::unique_ptr<qvx::testing::DovecotServer> server_;
  Browser browser_;
  test::WsClient socket_;
};

TEST_F(ServerEventsTest, ShortLaterMessagePageFetchesFromTheServerAndPushesIt) {
  ShortLaterPage("", "emails", "EMAILS");
}

TEST_F(ServerEventsTest, ShortLaterConversationPageFetchesFromTheServerAndPushesIt) {
  ShortLaterPage("/conversations", "conversations", "CONVERSATIONS");
}

TEST_F(ServerEventsTest, AMessagePageFarBelowTheStoredOnesArrivesWhole) {
  PageFarBelowTheStoredOnes("", "emails", "EMAILS");
}

TEST_F(ServerEventsTest, AConversationPageFarBelowTheStoredOnesArrivesWhole) {
  PageFarBelowTheStoredOnes("/conversations", "conversations", "CONVERSATIONS");
}

// After each folder a message synchronisation announces the folder with its number of
// conversations as "mail_count", in the list view as in the conversation view.
TEST_F(ServerEventsTest, SynchronisedFolderIsAnnouncedWithItsConversationCount) {
  for (const bool conversation_view : {false, true}) {
    SetConversationView(conversation_view);
    Store(conversation_view ? 16 : 21, kSeeded);
    std::set<std::int64_t> conversations;
    for (const auto& c : Copies()) conversations.insert(c.ConversationID);
    ASSERT_EQ(conversations.size(), conversation_view ? 15u : 10u);
    auto announced = Events({"FOLDER_UPDATE"}, 1);
    ASSERT_EQ(announced.size(), 1u) << conversation_view;
    EXPECT_EQ(announced[0]["data"]["folder"]["identifier"], inbox_.Identifier);
    EXPECT_EQ(announced[0]["data"]["folder"]["mail_count"], conversations.size()) << conversation_view;
  }
  EXPECT_EQ(store::GetEmailFolderById(inbox_.Id)->MailCount, static_cast<std::uint32_t>(kSeeded));  // stored: messages
}

// A copy that holds only its headers is downloaded whole when the message or its thread is
// opened, and shows its body.
TEST_F(ServerEventsTest, OpeningAHeaderOnlyCopyDownloadsTheWholeMessage) {
  Store(kSeeded - 1, kSeeded);
  for (const std::uint32_t uid : {kSeeded, kSeeded - 1}) {
    const auto copy = CopyWithUid(uid);
    ASSERT_NE(copy.Id, 0);
    EXPECT_EQ(copy.IsDownloaded, 0);
    auto data = store::GetQvxEmailDataByMessageId(account_.Id, copy.MessageId);
    ASSERT_TRUE(data.ok());
    EXPECT_TRUE(data->PlainTextMessageFileName.empty());
  }

  const auto message = CopyWithUid(kSeeded);
  auto opened = browser_.Api("GET", "/api/emails/" + message.Identifier);
  ASSERT_EQ(opened.status, 200) << opened.body;
  const json view = opened.Json()["email"];
  ASSERT_TRUE(view.is_object()) << opened.body;
  EXPECT_EQ(view["identifier"], message.Identifier);
  EXPECT_EQ(view["subject"], "Message " + std::to_string(kSeeded - 1));
  EXPECT_EQ(CopyWithUid(kSeeded).IsDownloaded, 1);
  auto data = store::GetQvxEmailDataByMessageId(account_.Id, message.MessageId);
  ASSERT_TRUE(data.ok());
  auto body = base::ReadFile(data->PlainTextMessageFileName);
  ASSERT_TRUE(body.ok()) << data->PlainTextMessageFileName;
  const std::string first_word = body->substr(0, body->find(' '));
  ASSERT_FALSE(first_word.empty());
  EXPECT_NE(view["detailed_content"].get<std::string>().find(first_word), std::string::npos) << view.dump();
  EXPECT_EQ(view["inline_content"].get<std::string>().rfind(first_word, 0), 0u) << view.dump();

  // The thread view opens its newest message the same way.
  const auto older = CopyWithUid(kSeeded - 1);
  auto thread = store::GetQvxEmailConversationById(older.ConversationID);
  ASSERT_TRUE(thread.ok());
  auto shown = browser_.Api("GET", "/api/conversations/" + thread->ConversationID + "?email_account_id=" +
                                       std::to_string(account_.Id) + "&folder=" + inbox_.Identifier);
  ASSERT_EQ(shown.status, 200) << shown.body;
  const json emails = shown.Json()["conversation"]["emails"];
  ASSERT_EQ(emails.size(), 1u) << shown.body;
  EXPECT_EQ(emails[0]["identifier"], older.Identifier);
  EXPECT_FALSE(emails[0]["detailed_content"].get<std::string>().empty());
  EXPECT_EQ(CopyWithUid(kSeeded - 1).IsDownloaded, 1);
  reading::WaitForThreadMarkReads();
}

// A flag set from another client reaches the interface: through the inbox's IDLE watch as
// "EMAIL_UPDATE"; with the watch stopped, through the reconciliation as "CONVERSATION_UPDATE"
// in conversation view.
TEST_F(ServerEventsTest, FlagFromAnotherClientArrivesAsAnUpdate) {
  SetConversationView(false);
  Store(21, kSeeded);
  const auto copy = CopyWithUid(kSeeded);
  ASSERT_NE(copy.Id, 0);
  ASSERT_EQ(copy.IsFlagged, 0);
  auto other = OtherClient();
  ASSERT_NE(other, nullptr);

  ASSERT_TRUE(other->UidStore(net::imap::SeqSet::Of({kSeeded}), net::imap::StoreMode::kAdd, true, {"\\Flagged"}).ok());
  auto update = Events({"EMAIL_UPDATE", "CONVERSATION_UPDATE"}, 1);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["type"], "EMAIL_UPDATE");
  EXPECT_EQ(update[0]["data"]["identifier"], copy.Identifier);
  EXPECT_EQ(update[0]["data"]["is_flagged"], 1);
  EXPECT_EQ(CopyWithUid(kSeeded).IsFlagged, 1);

  // The watch stops for good only while nobody is signed in.
  const auto signin = store::CurrentOauthAccessToken();
  ASSERT_NE(signin, nullptr);
  store::ClearOauthAccessToken();
  sync::DeleteAllEmailAccountImapIdleConnection();
  sync::WaitForImapIdleThreads();
  store::SetCurrentOauthAccessToken(*signin);

  SetConversationView(true);
  const auto second = CopyWithUid(kSeeded - 1);
  ASSERT_TRUE(other->UidStore(net::imap::SeqSet::Of({kSeeded - 1}), net::imap::StoreMode::kAdd, true, {"\\Flagged"}).ok());
  ASSERT_TRUE(sync::SyncDeletedEmails(sync_services_, account_, {inbox_}).ok());
  update = Events({"EMAIL_UPDATE", "CONVERSATION_UPDATE"}, 1);
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]["type"], "CONVERSATION_UPDATE");
  auto conversation = store::GetQvxEmailConversationById(second.ConversationID);
  ASSERT_TRUE(conversation.ok());
  EXPECT_EQ(update[0]["data"]["identifier"], conversation->ConversationID);
  EXPECT_EQ(CopyWithUid(kSeeded - 1).IsFlagged, 1);
}

// A message expunged by another client goes locally once the inbox's watch has seen it: its
// conversation's removal comes before the bare "EMAIL_REMOVE".
TEST_F(ServerEventsTest, ExpungeFromAnotherClientRemovesTheCopyAndItsConversation) {
  Store(26, kSeeded);
  const auto copy = CopyWithUid(kSeeded);
  ASSERT_NE(copy.Id, 0);
  auto other = OtherClient();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->UidStore(net::imap::SeqSet::Of({kSeeded}), net::imap::StoreMode::kAdd, true, {"\\Deleted"}).ok());
  ASSERT_TRUE(other->Expunge().ok());  // the inbox's watch sees it and reconciles the folder

  auto events = Events({"CONVERSATION_REMOVE", "CONVERSATION_UPDATE", "EMAIL_REMOVE"}, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "CONVERSATION_REMOVE");
  EXPECT_EQ(events[1]["type"], "EMAIL_REMOVE");
  EXPECT_EQ(events[1]["data"], copy.Identifier);
  EXPECT_EQ(CopyWithUid(kSeeded).Id, 0);
  EXPECT_NE(CopyWithUid(kSeeded - 1).Id, 0);  // the others stay (the watch may add older ones)
}

}  // namespace
}  // namespace qvx::session::testing
