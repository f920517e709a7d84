#pragma once
// Queuing the jobs that work on one stored email.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/log.hpp"
#include "jobs/task_queue.hpp"

namespace qvx::sending {

// The running attempt of a queued job: whether it is the job's last allowed one is asked of its
// task row only when a failure needs to know. Without a topic (a run outside the queue) every
// attempt is the last.
struct JobAttempt {
  std::string topic;
  std::uint64_t worker_id = 0;
  std::string input;
  bool IsLast() const { return topic.empty() || jobs::IsLastAttempt(topic, worker_id, input); }
};

// Queues the job type's job for the email with the type's own time-out, unless one for the
// email waits or runs already (which is logged); `name` heads the log line of the call.
template <class EmailJob>
base::Status ScheduleEmailJobOnce(const char* name, std::int64_t email_id) {
  base::log::Info(name, email_id);
  EmailJob job;
  job.EmailId = email_id;
  auto queued = jobs::MsgQPublishOnce(job, std::chrono::milliseconds(job.Timeout()), 3);
  if (!queued) return queued.error();
  if (!*queued) base::log::Info("Processing the same uploaded email already.", email_id);
  return {};
}

}  // namespace qvx::sending
