// The folder and connection events of synchronisation as start-up wires them: what the
// interface receives through the hub for the store's changes; and the check of its services.
#include "session/events.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/wiring.hpp"
#include "reading/change_events.hpp"
#include "store/changes.hpp"
#include "store/conversation.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "support/recording_socket.hpp"
#include "support/temp_home.hpp"
#include "sync/services.hpp"
#include "sync/sync.hpp"
#include "web/hub.hpp"

namespace qvx::sync {
namespace {

using namespace std::chrono_literals;

using Recorder = test::RecordingSocket;

TEST(SyncEventsTest, FolderAndConnectionEventsCarryTheDocumentedContent) {
  test::TempHome home;
  home.SetUpUserFolders();
  // The database hears the store's changes as start-up wires it: through the reading room.
  ASSERT_TRUE(store::OpenDatabaseAt(home.path() + "/test.sqlite", reading::PublishChange).ok());
  auto recorder = std::make_shared<Recorder>();
  std::jthread hub([](std::stop_token stop) { web::EventHub().Run(stop); });
  web::EventHub().Subscribe({"sync-test", recorder});
  for (int i = 0; i < 500 && web::EventHub().SubscriberCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::size_t seen = 0;

  store::EmailFolder inbox;
  inbox.Id = 3;
  inbox.FullName = inbox.Name = "INBOX";
  inbox.MailCount = 9;
  store::Announce(store::FoldersChanged{{inbox}, {}});
  auto folder = recorder->Next(seen);
  ASSERT_TRUE(folder.is_object());
  EXPECT_EQ(folder["type"], "FOLDER");
  EXPECT_EQ(folder["data"]["folders"][0]["full_name"], "INBOX");
  EXPECT_TRUE(folder["data"]["deleted_folders"].is_array());

  // Refreshed counters: with the conversation view the count is that of the folder's
  // conversations, else the stored message count.
  store::EmailAccount account;
  account.Id = 5;
  account.ConversationViewEnabled = true;
  for (int i = 0; i < 2; ++i) {
    store::QvxEmailConversation thread;
    thread.EmailAccountId = 5;
    thread.ConversationID = store::NewConversationKey();
    auto id = store::AddQvxEmailConversation(thread);
    ASSERT_TRUE(id.ok());
    store::QvxEmailConversationFolder row;
    row.ConversationID = *id;
    row.EmailAccountId = 5;
    row.FolderId = 3;
    ASSERT_TRUE(store::AddQvxEmailConversationFolder(row).ok());
  }
  store::Announce(store::FolderCountsChanged{account, inbox});
  auto update = recorder->Next(seen);
  EXPECT_EQ(update["type"], "FOLDER_UPDATE");
  EXPECT_EQ(update["data"]["folder"]["mail_count"], 2);
  account.ConversationViewEnabled = false;
  store::Announce(store::FolderCountsChanged{account, inbox});
  EXPECT_EQ(recorder->Next(seen)["data"]["folder"]["mail_count"], 9);
  // After a message synchronisation the count is the conversations' in either view.
  store::Announce(store::FolderConversationTotalChanged{account.Id, inbox});
  EXPECT_EQ(recorder->Next(seen)["data"]["folder"]["mail_count"], 2);

  session::BroadcastEmailAuthenticationFailed(5, "ann@example.org", true);
  auto failed = recorder->Next(seen);
  EXPECT_EQ(failed, nlohmann::json::parse(R"({"type": "EMAIL_AUTHENTICATION_FAILED", "data": {"success": false,
      "email_account_id": 5, "email_address": "ann@example.org", "use_oauth": true}})"));
  web::EventHub().Leave("sync-test");
  hub.request_stop();
  hub.join();
  store::CloseDatabase();
}

// Start-up refuses a set of services with an empty member, naming each; the set start-up
// builds is complete.
TEST(SyncEventsTest, CheckNamesEveryEmptyService) {
  SyncServices empty;
  empty.login_clock = nullptr;
  const auto st = empty.Check();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "synchronisation services missing: RenewOauthToken, SyncWithAPI, login_clock");
  SyncServices half;
  half.SyncWithAPI = [](store::QvxEmail&) -> base::Status { return {}; };
  EXPECT_EQ(half.Check().error().message, "synchronisation services missing: RenewOauthToken");
  EXPECT_TRUE(app::SyncServicesOfRooms().Check().ok());
}

}  // namespace
}  // namespace qvx::sync
