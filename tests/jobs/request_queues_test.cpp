#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/background_task.hpp"
#include "app/wiring.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "contacts/jobs.hpp"
#include "jobs/registry.hpp"
#include "keys/jobs.hpp"
#include "relay/jobs.hpp"
#include "session/jobs.hpp"
#include "sync/jobs.hpp"

namespace qvx::app {
namespace {

using namespace std::chrono_literals;

store::EmailFolder Folder(std::int64_t id, std::string identifier) {
  store::EmailFolder f;
  f.Id = id;
  f.Identifier = std::move(identifier);
  return f;
}

// Synchronisation's consumers run synchronisation itself; with no account stored its fetches
// find nothing to do, and what the tests see of them is that their queues are emptied. The
// session and keys consumers run their rooms' own work, which the log shows.
void StartConsumers() { InitializeEmailAndContactPolling(SyncServicesOfRooms()); }

// Waits until `queue` is empty (at most a few seconds).
template <class Queue>
bool Emptied(const Queue& queue) {
  for (int i = 0; i < 500 && queue.Size() > 0; ++i) std::this_thread::sleep_for(10ms);
  return queue.Size() == 0;
}
void StopConsumers() { EXPECT_TRUE(jobs::Jobs().StopConsumers(std::chrono::seconds(5))); }

class RequestQueuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jobs::JobRegistry::SetPauseForTesting(5ms);
    RegisterJobsOfAllRooms(SyncServicesOfRooms());
    log_file_ = ::testing::TempDir() + "request-queues-" + std::to_string(::getpid()) + ".log";
    std::filesystem::remove(log_file_);
    ASSERT_TRUE(base::log::SetLoggerWithLogRotateCallback("file", nullptr, R"({"filename":")" + log_file_ + R"("})").ok());
    StartConsumers();
  }
  void TearDown() override {
    StopConsumers();
    jobs::JobRegistry::SetPauseForTesting(1000ms);
    base::log::ResetForTesting();
    std::filesystem::remove(log_file_);
  }
  // Waits (a few seconds at most) until the log holds the line.
  bool Logged(const std::string& line) {
    for (int i = 0; i < 500; ++i) {
      if (auto content = base::ReadFile(log_file_); content && content->find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool EverLogged(const std::string& line) {
    auto content = base::ReadFile(log_file_);
    return content && content->find(line) != std::string::npos;
  }
  std::string log_file_;
};

TEST_F(RequestQueuesTest, MailRequestsChooseTheirFetch) {
  jobs::EmailRequestEvent folder;  // the folder wins over the inbox flag
  folder.UserId = 7;
  folder.EmailAccountId = 3;
  folder.FolderIdentifier = "INBOX";
  folder.OnlyFetchInbox = true;
  jobs::EmailRequestEvent inbox;
  inbox.UserId = 7;
  inbox.EmailAccountId = 3;
  inbox.OnlyFetchInbox = true;
  inbox.PrefetchNextEmails = true;
  inbox.StartImaplIdle = true;
  jobs::EmailRequestEvent folders_only;
  folders_only.UserId = 7;
  folders_only.EmailAccountId = 3;
  folders_only.OnlyFetchFolders = true;
  jobs::EmailRequestEvent one_account;  // the folder sync action: every account of the user
  one_account.UserId = 7;
  one_account.EmailAccountId = 4;
  jobs::EmailRequestEvent all;
  all.UserId = 7;
  all.FetchOnlyEmailHeader = true;
  all.SkipBroadcastAuthenticationFailure = true;
  using sync::MailFetch;
  EXPECT_EQ(sync::ChooseMailFetch(folder), MailFetch::kOneFolder);
  EXPECT_EQ(sync::ChooseMailFetch(inbox), MailFetch::kAccountWithInbox);
  EXPECT_EQ(sync::ChooseMailFetch(folders_only), MailFetch::kAccountFolders);
  EXPECT_EQ(sync::ChooseMailFetch(one_account), MailFetch::kAllAccounts);
  EXPECT_EQ(sync::ChooseMailFetch(all), MailFetch::kAllAccounts);
  // The consumer takes every request, also one without a user.
  auto& q = jobs::Queues().PublishEmailRequest;
  jobs::EmailRequestEvent nobody;
  nobody.EmailAccountId = 3;
  for (const auto* request : {&nobody, &folder, &inbox, &folders_only, &one_account, &all}) q.Push(*request);
  EXPECT_TRUE(Emptied(q));
}

TEST_F(RequestQueuesTest, EveryOtherQueueReachesItsService) {
  auto& q = jobs::Queues();
  // The encrypted-mail and contact queues' consumers run their rooms' own work: their tests are
  // the relay's and the contacts room's (tests/relay/intake_test.cpp, tests/contacts/jobs_test.cpp).
  // The session and keys consumers' work shows in the log.
  q.PublishNotificationRequest.Push({5});
  q.PublishPnedingNotificationsRequest.Push({5});
  q.PublishSingleContactRequest.Push({0, 9});  // contact 0: nothing, even with a feed row
  q.PublishSingleContactRequest.Push({11, 0});
  q.PublishSingleContactRequest.Push({12, 9});
  q.PublishPrivateKeyCheckRequest.Push({5});
  q.PublishPendingNotificationProcess.Push({5, 0});
  q.PublishPendingNotificationProcess.Push({5, 21});
  q.PublishPendingEmailHeaderDownloadProcess.Push({5, 0, 2, {1}});
  q.PublishPendingEmailHeaderDownloadProcess.Push({5, 3, 2, {1, 2, 3}});
  EXPECT_TRUE(Emptied(q.PublishPendingEmailHeaderDownloadProcess));
  // A contact fetch, the feed's workers (a feed row chooses the contact worker), the key check
  // and the feed's two runs (no database here, so the pending rows' run logs its failed read).
  EXPECT_TRUE(Logged("Polling contact  11 "));
  EXPECT_TRUE(Logged("ProcessContactDeviceNotification 9 12 "));
  EXPECT_TRUE(Logged("ProcessPendingDeviceNotification 5 21 "));
  EXPECT_TRUE(Logged("NotifyNewPrivateKey "));
  EXPECT_TRUE(Logged("device_notification list error"));
  EXPECT_EQ(q.PublishNotificationRequest.Size(), 0u);
  EXPECT_FALSE(EverLogged("ProcessContactDeviceNotification 9 0 "));  // contact 0
  EXPECT_FALSE(EverLogged("ProcessPendingDeviceNotification 5 0 "));  // no feed row
}

TEST_F(RequestQueuesTest, FolderSyncRequestsAreTaken) {
  auto& q = jobs::Queues().PublishEmailSyncRequest;
  q.Push({5, 3, {Folder(1, "INBOX"), Folder(2, "Sent")}});
  q.Push({5, 3, {Folder(1, "INBOX")}});
  q.Push({0, 3, {Folder(1, "INBOX")}});
  EXPECT_TRUE(Emptied(q));
}

TEST(RequestQueueCapacity, AFullQueueMakesTheProducerWaitAndDropsNothing) {
  jobs::RequestQueues queues;
  auto& q = queues.PublishContactRequest;
  EXPECT_EQ(q.Capacity(), 100u);
  EXPECT_EQ(queues.PublishEmailRequest.Capacity(), 100u);
  EXPECT_EQ(queues.PublishPendingEmailHeaderDownloadProcess.Capacity(), 100u);
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(q.Push({i}));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    q.Push({101});
    pushed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pushed.load());  // the 101st waits
  EXPECT_EQ(q.Pop()->UserId, 1);
  producer.join();
  EXPECT_TRUE(pushed.load());
  for (int i = 2; i <= 101; ++i) EXPECT_EQ(q.Pop()->UserId, i);
  EXPECT_EQ(q.Size(), 0u);
}

TEST(RequestQueuePause, AConsumerWaitsBetweenRequests) {
  jobs::JobRegistry::SetPauseForTesting(300ms);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  jobs::RequestQueue<int> queue;
  jobs::JobRegistry registry;
  registry.AddConsumer<int>("PauseChannel", queue, [&](std::stop_token, const int& request) {
    if (request == 0) return;  // no work, still a pause
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
  });
  registry.StartConsumers();
  queue.Push(1);
  queue.Push(0);
  queue.Push(1);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (at.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(registry.StopConsumers(5s));
  jobs::JobRegistry::SetPauseForTesting(1000ms);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], 550ms);
}

}  // namespace
}  // namespace qvx::app
