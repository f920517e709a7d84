// The folder and connection events of synchronisation as start-up wires them: what the
// interface receives through the hub; and what an entry left unwired does.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "store/conversation.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "support/temp_home.hpp"
#include "support/recording_socket.hpp"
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
  ASSERT_TRUE(store::OpenDatabaseAt(home.path() + "/test.sqlite", qvx::store::DropChanges).ok());
  app::WireSync();
  const auto events = SyncEventsInUse();
  auto recorder = std::make_shared<Recorder>();
  std::jthread hub([](std::stop_token stop) { web::EventHub().Run(stop); });
  web::EventHub().Subscribe({"sync-test", recorder});
  for (int i = 0; i < 500 && web::EventHub().SubscriberCount() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::size_t seen = 0;

  store::EmailFolder inbox;
  inbox.Id = 3;
  inbox.FullName = inbox.Name = "INBOX";
  inbox.MailCount = 9;
  events->Folder({inbox}, {});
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
  events->FolderUpdate(account, inbox);
  auto update = recorder->Next(seen);
  EXPECT_EQ(update["type"], "FOLDER_UPDATE");
  EXPECT_EQ(update["data"]["folder"]["mail_count"], 2);
  account.ConversationViewEnabled = false;
  events->FolderUpdate(account, inbox);
  EXPECT_EQ(recorder->Next(seen)["data"]["folder"]["mail_count"], 9);
  // After a message synchronisation the count is the conversations' in either view.
  events->FolderWithConversationTotal(account.Id, inbox);
  EXPECT_EQ(recorder->Next(seen)["data"]["folder"]["mail_count"], 2);

  events->AuthenticationFailed(5, "ann@example.org", true);
  auto failed = recorder->Next(seen);
  EXPECT_EQ(failed, nlohmann::json::parse(R"({"type": "EMAIL_AUTHENTICATION_FAILED", "data": {"success": false,
      "email_account_id": 5, "email_address": "ann@example.org", "use_oauth": true}})"));
  web::EventHub().Leave("sync-test");
  hub.request_stop();
  hub.join();
  UseSyncServices({});
  UseSyncEvents({});
  store::CloseDatabase();
}

// An entry that start-up or a test leaves empty is a stand-in, never an empty call: services
// of the rooms above report themselves missing, events go nowhere, and a set passed later
// replaces the whole earlier one.
TEST(SyncEventsTest, EntriesLeftEmptyAreStandIns) {
  SyncServices recorded;
  int verified = 0;
  recorded.RetryVerifySignedMessage = [&verified](const store::QvxUser&, const std::string&, const std::string&,
                                                  const std::string&) {
    ++verified;
    return VerifyOutcome{true, false};
  };
  UseSyncServices(recorded);
  const auto services = SyncServicesInUse();
  EXPECT_TRUE(services->RetryVerifySignedMessage({}, "text", "sig", "bob@example.org").verified);
  EXPECT_EQ(verified, 1);
  const auto secret = services->DecryptSecret(1, "armored");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().message, "DecryptEmailPassword not available yet");
  EXPECT_EQ(services->RenewOauthToken("google", "r").error().message,
            "GetClientAccessTokenByRefreshToken not available yet");
  EXPECT_EQ(services->SyncWithAPI(store::QvxEmail{}).error().message, "SyncWithAPI not available yet");
  services->PublishEmailSyncRequest(1, 2, {});
  services->ApplyServerFlags(1, 2, 3, 1, 0, 4);
  bool announced = false;
  services->RemoveCopy("dir", store::QvxEmail{}, [&announced] { announced = true; });
  EXPECT_FALSE(announced);  // nothing was removed, so nothing is announced

  UseSyncServices({});
  const auto later = SyncServicesInUse();
  EXPECT_FALSE(later->RetryVerifySignedMessage({}, "text", "sig", "bob@example.org").verified);
  EXPECT_EQ(verified, 1);
  // A step that read the earlier set keeps it.
  EXPECT_TRUE(services->RetryVerifySignedMessage({}, "text", "sig", "bob@example.org").verified);

  UseSyncEvents({});
  const auto events = SyncEventsInUse();
  events->Folder({}, {});
  events->Email(1);
  events->Conversation(1, 2);
  events->EmailStatus(store::QvxEmail{}, store::QvxEmailData{});
  events->EmailRemoved(store::QvxEmail{});
}

}  // namespace
}  // namespace qvx::sync
