#pragma once
// The mail fetch work of the background runner: the periodic mail job, the on-demand
// after-authentication and folder check jobs and their queuing, the consumers of the mail
// fetch, folder sync and header download queues, and the one dispatcher of a mail fetch
// request that the fetch queue's consumer and the after-authentication job share.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "jobs/registry.hpp"
#include "jobs/request_queues.hpp"
#include "store/folder.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

// Periodic: puts a headers-only fetch of every account on the fetch queue.
struct EmailsTask : jobs::Job<EmailsTask> {
  std::string Name;
  std::int64_t FetchInterval = 0;  // minutes; fixes the schedule
  bool SkipBroadcastAuthenticationFailure = false;
  std::string TriggeredBy;
  template <class S, class V> static void Fields(S& s, V& v) {
    v("Name", s.Name), v("FetchInterval", s.FetchInterval),
        v("SkipBroadcastAuthenticationFailure", s.SkipBroadcastAuthenticationFailure),
        v("TriggeredBy", s.TriggeredBy);
  }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "EmailsTask"; }
};

// On demand: the first fetch of an account after its setup. Its input is the mail fetch
// request itself: the same struct, the same fields in the same order (its stored JSON).
struct AfterEmailAuthenticationTask : jobs::JobWith<AfterEmailAuthenticationTask, SyncServices>,
                                      jobs::EmailRequestEvent {
  using jobs::EmailRequestEvent::Fields;
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return "AfterEmailAuthenticationTask"; }
};

// On demand: a folder's counters and mail when the user looks at it.
struct CheckEmailTask : jobs::JobWith<CheckEmailTask, SyncServices> {
  std::string Name;
  std::int64_t FetchInterval = 0;
  std::int64_t EmailAccountId = 0;
  std::int64_t UserId = 0;
  std::string FolderIdentifier;
  template <class S, class V> static void Fields(S& s, V& v) {
    v("Name", s.Name), v("FetchInterval", s.FetchInterval), v("EmailAccountId", s.EmailAccountId),
        v("UserId", s.UserId), v("FolderIdentifier", s.FolderIdentifier);
  }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 120000; }
  std::string Topic() const override { return "CheckEmailTask"; }
};

// Binds the three job types with their seeds; the jobs run with `services`.
void RegisterSyncJobs(jobs::JobRegistry& registry, const SyncServices& services);

// The consumers, each bound under its documented name (start order is the caller's).
void AddMailFetchConsumer(jobs::JobRegistry& registry, const SyncServices& services);   // InitEmailFetchChannel
void AddFolderSyncConsumer(jobs::JobRegistry& registry, const SyncServices& services);  // InitEmailSyncRequestChannel
// InitPendingEmailHeaderDownloadProcessChannel
void AddHeaderDownloadConsumer(jobs::JobRegistry& registry, const SyncServices& services);

// The fetch a mail request asks for, the first that applies: one folder of an account; an
// account's folders with its inbox mail; an account's folders alone; every enabled account of
// the user (also for a request that names an account without a folder or either flag).
enum class MailFetch { kOneFolder, kAccountWithInbox, kAccountFolders, kAllAccounts };
MailFetch ChooseMailFetch(const jobs::EmailRequestEvent& request);
// Runs that fetch on the calling thread; every account is fetched only for a positive user.
void FetchForRequest(const SyncServices& services, const jobs::EmailRequestEvent& request);

// The first fetch after start-up, on a background run: after `delay`, a fetch of every account
// for the user on the fetch queue, then the IDLE watches of the user's inboxes.
void FetchMailAfterStart(const SyncServices& services, std::int64_t user, std::chrono::milliseconds delay);

// On-demand queuing: nothing is queued while an equal job waits or runs.
base::Status ScheduleAfterEmailAuthenticationTask(const jobs::EmailRequestEvent& request);
// The first fetch of an account after its setup: its folders, the inbox with the next pages
// prefetched, and IDLE on the inbox.
base::Status ScheduleFirstFetchOfAccount(std::int64_t user, std::int64_t account);
base::Status ScheduleCheckEmailTask(std::int64_t user_id, std::int64_t account_id,
                                    const std::string& folder_identifier);

}  // namespace qvx::sync
