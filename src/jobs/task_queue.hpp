#pragma once
// The durable task queue: jobs stored as rows of the table `task`, consumed by the firings of
// their topic's cron entry. A firing runs the attempts of the rows it claimed on its own
// (pool) thread, one after another, each under its row's time-out: when the time-out passes
// the attempt's stop token fires, so the job stops instead of running on beside a retry.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "store/task.hpp"

namespace qvx::jobs {

// Runs one row's job: the row's input text, the firing's worker id and the attempt's stop
// token (its time-out, or the end of the process).
using ConsumeFn =
    std::function<base::Status(const std::string& input, std::uint64_t worker_id, std::stop_token stop)>;

// Registers (or replaces) the cron entry named by the job's topic with its specification; the
// entry consumes the topic's rows. The job's fields fix the schedule.
base::Status MsgQInitTask(const MsgQ& job);
// Queues the job: status "pending", the type's time-out, retry 0.
base::Status MsgQPublish(const MsgQ& job);
// Queues the job with the given time-out (whole milliseconds) and retry count.
base::Status MsgQPublishWithRetry(const MsgQ& job, std::chrono::duration<double> timeout, std::int64_t retry);
// Queues the job like MsgQPublishWithRetry unless a job of its topic with the same input
// waits, runs or waits for a retry: true when it queued the job, false when one was there.
base::Result<bool> MsgQPublishOnce(const MsgQ& job, std::chrono::duration<double> timeout, std::int64_t retry);
// One firing for the job's topic; `stop` fires when the process ends.
base::Status MsgQConsume(const MsgQ& job, std::stop_token stop = {});
// One firing: reap, claim at most `limit` rows, run each, write the outcomes. Returns the
// number of attempts that succeeded within their time-out. A job that throws fails its
// attempt (logged and reported); an attempt stopped by the end of the process puts its row
// back to "pending" unless the job still succeeded, so the next start takes it up again.
// With a `lane` (see MsgQ::Lane) it claims one row, never one whose lane runs.
base::Result<int> Consume(const std::string& topic, const ConsumeFn& run, int limit = 1,
                          std::stop_token stop = {}, const store::TaskLane& lane = {});
// Inserts the row.
base::Status Publish(store::Task& task);

// Whether a job of the topic with exactly this input waits, runs or waits for a retry.
base::Result<bool> CheckTaskInProgress(const std::string& topic, const std::string& input);

// Whether the attempt this worker runs for `input` is the last its task row allows. A row that
// cannot be read counts as the last, so that a job never leaves its outcome to a retry that
// may not come.
bool IsLastAttempt(const std::string& topic, std::uint64_t worker_id, const std::string& input);

// Start-up: drops every row but the unfinished rows of the three delivery topics.
void RemoveAllPendingBackgroundTasks();
void RemoveSpecificBackgroundTasks(const std::string& topic);
void RemoveAllBackgroundTasks();
// Seeding: drops the waiting rows of a topic, so a new chain never runs beside an old one.
void RemoveWaitingBackgroundTasks(const std::string& topic);

// The worker id of a firing: time-ordered, never 0, never repeated within the process.
std::uint64_t NewWorkerId();

// The end of the process: no firing claims rows any more.
void StopClaiming();
void ResumeClaiming();
// The end of the process: every running attempt's stop token fires.
void RequestStopOfRunningTasks();
// Waits until no firing and no job is running, at most `limit`; true when all ended.
bool WaitForRunningTasks(std::chrono::milliseconds limit);

}  // namespace qvx::jobs
