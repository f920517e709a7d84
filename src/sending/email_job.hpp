#pragma once
// Queuing the jobs that work on one stored email.
#include <chrono>
#include <cstdint>

#include "base/log.hpp"
#include "jobs/task_queue.hpp"

namespace qvx::sending {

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
