#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/background_task.hpp"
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
std::string B(bool b) { return b ? "true" : "false"; }
std::string I(std::int64_t n) { return std::to_string(n); }

// What the rooms' consumers run. They run the work their rooms' registration was given: the
// test registers its recorders into a registry of its own (the process's keeps its bindings).
// The session and keys consumers run their rooms' own work, which the log shows.
struct Work {
  sync::MailWork mail;
};
void UseWork(Work work) {
  RegisterJobsOfAllRooms();  // first, so that the process's bindings never replace the recorders
  jobs::JobRegistry recorders;
  sync::RegisterSyncJobs(recorders, std::move(work.mail));
}
void UseRoomWork() { UseWork({sync::RoomMailWork()}); }
void StartConsumers() { InitializeEmailAndContactPolling(); }
void StopConsumers() { EXPECT_TRUE(jobs::Jobs().StopConsumers(std::chrono::seconds(5))); }

class RequestQueuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jobs::JobRegistry::SetPauseForTesting(5ms);
    Work w;
    auto& s = w.mail;
    s.FetchAllEmails = [this](std::int64_t u, std::int64_t a, const std::string& f) {
      calls_.Add(S({"FetchAllEmails", I(u), I(a), f}));
    };
    s.FetchAllEmailFolders = [this](std::int64_t u, bool m, bool h, bool skip) {
      calls_.Add(S({"FetchAllEmailFolders", I(u), B(m), B(h), B(skip)}));
    };
    s.FetchAllEmailFoldersForEmailAccount = [this](std::int64_t u, std::int64_t a,
                                                   const sync::FetchAccountFoldersOptions& o) {
      calls_.Add(S({"FetchAllEmailFoldersForEmailAccount", I(u), I(a), B(o.fetch_emails), B(o.prefetch_next_emails),
                    B(o.start_imap_idle)}));
    };
    s.FetchAllEmailFoldersStatus = [this](std::int64_t u, std::int64_t a, const std::string& f) {
      calls_.Add(S({"FetchAllEmailFoldersStatus", I(u), I(a), "[" + f + "]"}));
    };
    s.SyncAllEmails = [this](std::int64_t u, std::int64_t a, const std::vector<store::EmailFolder>& folders) {
      calls_.Add(S({"SyncAllEmails", I(u), I(a), I(static_cast<std::int64_t>(folders.size()))}));
    };
    s.ProcessPendingEmailsHeaderBatchDownload = [this](std::int64_t u, std::int64_t a, std::int64_t f,
                                                       const std::vector<std::int64_t>& ids) -> base::Status {
      calls_.Add(S({"ProcessPendingEmailsHeaderBatchDownload", I(u), I(a), I(f), I(static_cast<std::int64_t>(ids.size()))}));
      return {};
    };
    UseWork(std::move(w));
    log_file_ = ::testing::TempDir() + "request-queues-" + std::to_string(::getpid()) + ".log";
    std::filesystem::remove(log_file_);
    ASSERT_TRUE(base::log::SetLoggerWithLogRotateCallback("file", nullptr, R"({"filename":")" + log_file_ + R"("})").ok());
    StartConsumers();
  }
  void TearDown() override {
    StopConsumers();
    UseRoomWork();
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
  Calls calls_;
};

TEST_F(RequestQueuesTest, MailRequestsChooseTheirFetch) {
  auto& q = jobs::Queues().PublishEmailRequest;
  jobs::EmailRequestEvent nobody;  // user 0: consumed, nothing fetched
  nobody.EmailAccountId = 3;
  q.Push(nobody);
  jobs::EmailRequestEvent folder;  // the folder wins over the inbox flag
  folder.UserId = 7;
  folder.EmailAccountId = 3;
  folder.FolderIdentifier = "INBOX";
  folder.OnlyFetchInbox = true;
  q.Push(folder);
  jobs::EmailRequestEvent inbox;
  inbox.UserId = 7;
  inbox.EmailAccountId = 3;
  inbox.OnlyFetchInbox = true;
  inbox.PrefetchNextEmails = true;
  inbox.StartImaplIdle = true;
  q.Push(inbox);
  jobs::EmailRequestEvent folders_only;
  folders_only.UserId = 7;
  folders_only.EmailAccountId = 3;
  folders_only.OnlyFetchFolders = true;
  q.Push(folders_only);
  jobs::EmailRequestEvent one_account;  // the folder sync action: every account of the user
  one_account.UserId = 7;
  one_account.EmailAccountId = 4;
  q.Push(one_account);
  jobs::EmailRequestEvent all;
  all.UserId = 7;
  all.FetchOnlyEmailHeader = true;
  all.SkipBroadcastAuthenticationFailure = true;
  q.Push(all);
  const std::vector<std::string> expected{
      "FetchAllEmails 7 3 INBOX",
      "FetchAllEmailFoldersForEmailAccount 7 3 true true true",
      "FetchAllEmailFoldersForEmailAccount 7 3 false false false",
      "FetchAllEmailFolders 7 true false false",
      "FetchAllEmailFolders 7 true true true",
  };
  EXPECT_EQ(calls_.WaitFor(expected.size()), expected);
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
  const std::vector<std::string> expected{"ProcessPendingEmailsHeaderBatchDownload 5 3 2 3"};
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
  // One distinct call; wait a little for anything unexpected.
  calls_.WaitFor(expected.size());
  std::this_thread::sleep_for(100ms);
  auto calls = calls_.WaitFor(expected.size());
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, expected);
}

TEST_F(RequestQueuesTest, FolderSyncPassesTheOnlyFolderIdentifier) {
  auto& q = jobs::Queues().PublishEmailSyncRequest;
  q.Push({5, 3, {Folder(1, "INBOX"), Folder(2, "Sent")}});
  q.Push({5, 3, {Folder(1, "INBOX")}});
  q.Push({0, 3, {Folder(1, "INBOX")}});
  const std::vector<std::string> expected{
      "FetchAllEmailFoldersStatus 5 3 []", "SyncAllEmails 5 3 2",
      "FetchAllEmailFoldersStatus 5 3 [INBOX]", "SyncAllEmails 5 3 1"};
  EXPECT_EQ(calls_.WaitFor(expected.size()), expected);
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
  w.mail.FetchAllEmails = [&](std::int64_t, std::int64_t, const std::string&) {
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
  };
  UseWork(std::move(w));
  StartConsumers();
  jobs::EmailRequestEvent fetch;
  fetch.UserId = 1;
  fetch.EmailAccountId = 3;
  fetch.FolderIdentifier = "INBOX";
  jobs::Queues().PublishEmailRequest.Push(fetch);
  jobs::Queues().PublishEmailRequest.Push({});  // no work, still a pause
  jobs::Queues().PublishEmailRequest.Push(fetch);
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
