#pragma once
// The table `task`: one row per queued job of the durable task queue, and the statements the
// queue runs on it (reap, claim, load, the duplicate check and the housekeeping deletes).
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/mapper.hpp"

namespace qvx::store {

struct Task {
  std::int64_t Id = 0;
  std::string Topic;         // the job type's topic, also the name of its cron entry
  std::string Status;        // "pending", "running", "retry", "success" or "failed"
  std::int64_t Timeout = 0;  // one attempt, in milliseconds
  std::int64_t Retry = 0;    // attempts still allowed; may become negative
  std::string Input;         // the job as JSON
  std::uint64_t WorkerId = 0;  // 0 unless claimed
  std::string Created;       // UTC, "2006-01-02 15:04:05.999999999+00:00"
  std::string Updated;       // set on insert and on every whole-row save
  std::string Log;           // the error texts of the failed attempts, each followed by "\n"

  static const Table<Task>& Schema();
};

// Inserts the row (its Id, Created and Updated are set).
base::Result<std::int64_t> AddTask(Task& task);
base::Result<Task> GetTaskById(std::int64_t id);
// Rewrites every column of the row with that id; Updated becomes now.
base::Status UpdateTaskById(Task& task);
// Every row of the topic (all topics when empty), oldest first.
base::Result<std::vector<Task>> GetTasksByTopic(const std::string& topic);

// Puts "running" rows of the topic back to "pending" (worker 0) when more than twice their
// time-out has passed since their last save, except the rows of the given workers, whose
// attempts are still running in this process. Returns the number of rows changed.
base::Result<std::int64_t> ReapDeadRunningTasks(const std::string& topic,
                                                const std::vector<std::uint64_t>& live_workers);
// What makes rows of one topic run one at a time: a field of the job's input (its JSON), or the
// mail account of the message copy that field names. Rows whose lane is the same wait for each
// other; a row whose field is missing or empty (or names no copy) has no lane.
struct TaskLane {
  std::string input_field;        // letters, digits and "_" only; empty: the topic has no lanes
  bool account_of_email = false;  // the field is a copy's id in `email`; its account is the lane
  bool empty() const { return input_field.empty(); }
};

// Marks at most `limit` waiting rows ("pending" or "retry", worker 0) of the topic "running"
// with the worker id, oldest first, in one statement. With a `lane`, a waiting row whose lane is that of a "running" row of the topic is passed
// over; a NULL lane never is. A row that a dead process left "running" holds its lane until
// start-up or the reap puts it back. Returns the number of rows claimed.
base::Result<std::int64_t> ClaimTasks(const std::string& topic, std::uint64_t worker_id, int limit,
                                      const TaskLane& lane = {});
// The rows of the topic that the worker holds ("running" with its id).
base::Result<std::vector<Task>> GetRunningTasksOfWorker(const std::string& topic, std::uint64_t worker_id);
// Whether a row of the topic waits for its first attempt ("pending", worker 0).
base::Result<bool> HasPendingTasks(const std::string& topic);
// Start-up: puts every "running" row of the topics back to "pending" (worker 0), so the rows a
// dead process left running are taken up at the next firing. Returns the number of rows changed.
base::Result<std::int64_t> RequeueRunningTasks(const std::vector<std::string>& topics);
// How many rows of the topic with exactly this input wait or run ("pending", "running", "retry").
base::Result<std::int64_t> CountUnfinishedTasks(const std::string& topic, const std::string& input);

// Deletes every row but the unfinished rows of the given topics (their "success" rows go too).
base::Status DeleteTasksExceptUnfinished(const std::vector<std::string>& kept_topics);
base::Status DeleteTasksByTopic(const std::string& topic);
// Deletes the rows of the topic that wait ("pending" or "retry").
base::Status DeleteWaitingTasksByTopic(const std::string& topic);
base::Status DeleteAllTasks();

}  // namespace qvx::store
