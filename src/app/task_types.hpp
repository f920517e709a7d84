#pragma once
// The job types of the durable task queue that still live here until their rooms take them:
// seven periodic types whose runs queue their own successor, three on-demand types fired
// every few seconds (the relay and delivery types live in their rooms); their binding
// (with their seeds), the schedule plan and the on-demand queuing operations.
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "jobs/registry.hpp"
#include "jobs/request_queues.hpp"
#include "jobs/schedule.hpp"
#include "relay/upload.hpp"

namespace qvx::app {

// Periodic types.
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

struct EncryptedEmailsTask : jobs::Job<EncryptedEmailsTask> {
  std::string Name;
  std::int64_t FetchInterval = 0;
  template <class S, class V> static void Fields(S& s, V& v) {
    v("Name", s.Name), v("FetchInterval", s.FetchInterval);
  }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "EncryptedEmailsTask"; }
};

// The periodic types that carry only a name.
#define QVX_NAMED_TASK(Type, TimeoutMs)                                                     \
  struct Type : jobs::Job<Type> {                                                           \
    std::string Name;                                                                       \
    template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }       \
    base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;              \
    std::string TaskSpec() const override;                                                  \
    std::int64_t Timeout() const override { return TimeoutMs; }                             \
    std::string Topic() const override { return #Type; }                                    \
  }
QVX_NAMED_TASK(ContactsTask, 30000);
QVX_NAMED_TASK(CheckNewPrivateKeyTask, 60000);
QVX_NAMED_TASK(NotificationsTask, 30000);
QVX_NAMED_TASK(DeviceNotificationsTask, 30000);
QVX_NAMED_TASK(CheckVersionUpdateTask, 60000);
#undef QVX_NAMED_TASK

// On-demand types.
// Its input is the mail fetch request itself: the same struct, the same fields in the same
// order (the members of its stored JSON).
struct AfterEmailAuthenticationTask : jobs::Job<AfterEmailAuthenticationTask>, jobs::EmailRequestEvent {
  using jobs::EmailRequestEvent::Fields;
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 900000; }
  std::string Topic() const override { return "AfterEmailAuthenticationTask"; }
};

struct CheckEmailTask : jobs::Job<CheckEmailTask> {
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

struct CheckContactsTask : jobs::Job<CheckContactsTask> {
  std::string Name;
  std::int64_t FetchInterval = 0;
  std::int64_t UserId = 0;
  template <class S, class V> static void Fields(S& s, V& v) {
    v("Name", s.Name), v("FetchInterval", s.FetchInterval), v("UserId", s.UserId);
  }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 300000; }
  std::string Topic() const override { return "CheckContactsTask"; }
};

// The relay upload type lives in the relay room.
using relay::SendQvxEncryptedEmailTask;

// Binds the types that live here with their seeds.
void RegisterShellJobs(jobs::JobRegistry& registry);

// Which of these types are seeded, in which order, and what sign-in and logout replace.
jobs::SchedulePlan ShellSchedulePlan();

// On-demand queuing.
base::Status ScheduleAfterEmailAuthenticationTask(const jobs::EmailRequestEvent& request);
base::Status ScheduleCheckEmailTask(std::int64_t user_id, std::int64_t account_id,
                                    const std::string& folder_identifier);
// The contacts sync action: no duplicate check.
base::Status ScheduleCheckContactsTask(std::int64_t user_id);

}  // namespace qvx::app
