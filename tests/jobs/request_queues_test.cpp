#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/background_task.hpp"
#include "app/wiring.hpp"
#include "contacts/jobs.hpp"
#include "jobs/registry.hpp"
#include "keys/jobs.hpp"
#include "relay/jobs.hpp"
#include "session/jobs.hpp"
#include "sync/jobs.hpp"

namespace qvx::app {
namespace {

using namespace std::chrono_literals;

// Records the service calls the consumers make, in order.
class Calls {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  // Waits until `n` calls were made (at most a few seconds) and returns them.
  std::vector<std::string> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

std::string S(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}
store::EmailFolder Folder(std::int64_t id, std::string identifier) {
  store::EmailFolder f;
  f.Id = id;
  f.Identifier = std::move(identifier);
  return f;
}
std::string I(std::int64_t n) { return std::to_string(n); }

// What the rooms' consumers run. They run the work their rooms' registration was given: the
// test registers its recorders into a registry of its own (the process's keeps its bindings).
// Synchronisation's consumers run synchronisation itself; with no account stored its fetches
// find nothing to do, and what the tests see of them is that their queues are emptied.
struct Work {
  relay::RelayWork relay;
  contacts::ContactsWork contacts;
  keys::KeysWork keys;
  session::SessionWork session;
};
void UseWork(Work work) {
  RegisterJobsOfAllRooms(SyncServicesOfRooms());  // first: the process's bindings never replace the recorders
  jobs::JobRegistry recorders;
  relay::RegisterRelayJobs(recorders, std::move(work.relay));
  contacts::RegisterContactsJobs(recorders, std::move(work.contacts));
  keys::RegisterKeysJobs(recorders, std::move(work.keys));
  session::RegisterSessionJobs(recorders, std::move(work.session));
}
void UseRoomWork() {
  UseWork({relay::RoomRelayWork(SyncServicesOfRooms()), contacts::RoomContactsWork(), keys::RoomKeysWork(),
           session::RoomSessionWork()});
}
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
    Work w;
    w.relay.SynchEncryptedEmailsWithImap = [this](std::int64_t u) {
      calls_.Add(S({"SynchEncryptedEmailsWithImap", I(u)}));
    };
    w.contacts.ImportAllContacts = [this](int page) { calls_.Add(S({"ImportAllContacts", I(page)})); };
    w.session.ImportAllNotifications = [this] { calls_.Add("ImportAllNotifications"); };
    w.session.ProcessPendingNotifications = [this] { calls_.Add("ProcessPendingNotifications"); };
    w.session.FetchSingleContact = [this](std::int64_t c) { calls_.Add(S({"FetchSingleContact", I(c)})); };
    w.session.ProcessContactDeviceNotification = [this](std::int64_t d, std::int64_t c) {
      calls_.Add(S({"ProcessContactDeviceNotification", I(d), I(c)}));
    };
    w.keys.NotifyNewPrivateKey = [this](std::int64_t u) { calls_.Add(S({"NotifyNewPrivateKey", I(u)})); };
    w.session.ProcessPendingDeviceNotification = [this](std::int64_t u, std::int64_t d) {
      calls_.Add(S({"ProcessPendingDeviceNotification", I(u), I(d)}));
    };
    UseWork(std::move(w));
    StartConsumers();
  }
  void TearDown() override {
    StopConsumers();
    UseRoomWork();
    jobs::JobRegistry::SetPauseForTesting(1000ms);
  }
  Calls calls_;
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
  q.PublishEncryptedEmailRequest.Push({0, "ignored"});
  q.PublishEncryptedEmailRequest.Push({5, "Folder visit"});
  q.PublishContactRequest.Push({0});
  q.PublishContactRequest.Push({5});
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
  const std::vector<std::string> expected{
      "FetchSingleContact 11",
      "ImportAllContacts 1",
      "ImportAllNotifications",
      "NotifyNewPrivateKey 5",
      "ProcessContactDeviceNotification 9 12",
      "ProcessPendingDeviceNotification 5 21",
      "ProcessPendingNotifications",
      "SynchEncryptedEmailsWithImap 5",
  };
  // Eight distinct calls; wait a little for anything unexpected.
  calls_.WaitFor(expected.size());
  std::this_thread::sleep_for(100ms);
  auto calls = calls_.WaitFor(expected.size());
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, expected);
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
  Work w;
  w.session.ImportAllNotifications = [&] {
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
  };
  UseWork(std::move(w));
  StartConsumers();
  jobs::Queues().PublishNotificationRequest.Push({1});
  jobs::Queues().PublishNotificationRequest.Push({0});  // no work, still a pause
  jobs::Queues().PublishNotificationRequest.Push({1});
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      if (at.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  StopConsumers();
  UseRoomWork();
  jobs::JobRegistry::SetPauseForTesting(1000ms);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], 550ms);
}

}  // namespace
}  // namespace qvx::app
