#include "jobs/task_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/stop.hpp"
#include "base/time.hpp"
#include "jobs/cron.hpp"
#include "jobs/registry.hpp"

namespace qvx::jobs {

namespace log = base::log;

namespace {

std::atomic<bool> g_claiming{true};

// Firings still running (with the attempts they run), for the end of the process.
std::mutex g_activity_mu;  // guards g_activity
std::condition_variable g_activity_cv;
int g_activity = 0;

struct ActivityGuard {
  ActivityGuard() {
    std::lock_guard lock(g_activity_mu);
    ++g_activity;
  }
  ~ActivityGuard() {
    std::lock_guard lock(g_activity_mu);
    --g_activity;
    g_activity_cv.notify_all();
  }
  ActivityGuard(const ActivityGuard&) = delete;
  ActivityGuard& operator=(const ActivityGuard&) = delete;
};

// Worker ids whose firings still run in this process (a job that does not heed its stop runs
// on past its time-out): their rows are never reaped, so a job is never run twice at once.
std::mutex g_live_mu;  // guards g_live
std::map<std::uint64_t, int> g_live;

void AddLive(std::uint64_t worker) {
  std::lock_guard lock(g_live_mu);
  ++g_live[worker];
}

void RemoveLive(std::uint64_t worker) {
  std::lock_guard lock(g_live_mu);
  if (--g_live[worker] <= 0) g_live.erase(worker);
}

std::vector<std::uint64_t> LiveWorkers() {
  std::lock_guard lock(g_live_mu);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, count] : g_live) ids.push_back(id);
  return ids;
}

std::string Describe(const store::Task& t) {
  return fmt::format("&{{Id:{} Topic:{} Status:{} Timeout:{} Retry:{} Input:{} WorkerId:{} Created:{} Updated:{} Log:{}}}",
                     t.Id, t.Topic, t.Status, t.Timeout, t.Retry, t.Input, t.WorkerId, t.Created, t.Updated,
                     t.Log);
}

// How one attempt ended, besides the job's own result.
struct AttemptEnd {
  bool timed_out = false;      // the row's time-out passed first
  bool process_ending = false; // the end of the process stopped it
};

// Writes the outcome of one attempt into the row and saves it, at most three times.
void WriteOutcome(store::Task task, const base::Status& result, AttemptEnd end) {
  if (end.timed_out) {
    // Whatever the job returned after its stop came too late: the attempt timed out.
    task.Log += "execute task timeout\n";
    task.Retry -= 1;
    task.Status = task.Retry > 0 ? "retry" : "failed";
  } else if (!result && end.process_ending) {
    // Cut off by the end of the process, not failed: the next start takes it up again.
    task.Status = "pending";
  } else if (!result) {
    task.Log += result.error().message + "\n";
    task.Retry -= 1;
    task.Status = task.Retry > 0 ? "retry" : "failed";
  } else {
    task.Status = "success";
  }
  task.WorkerId = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto saved = store::UpdateTaskById(task);
    if (saved) return;
    log::Error(fmt::format("set task state failed: err={}, task={}", saved.error().message, Describe(task)));
  }
}

// The attempts that run now: their deadlines, and their stop sources for the end of the
// process. One thread fires the stop of every attempt whose time-out passed.
class Attempts {
 public:
  struct State {
    std::stop_source stop;
    std::atomic<bool> timed_out{false};
    std::atomic<bool> process_ending{false};
  };

  static Attempts& Get() {
    static Attempts* attempts = new Attempts();  // lives for the whole process
    return *attempts;
  }

  std::uint64_t Add(std::chrono::steady_clock::time_point deadline, std::shared_ptr<State> state) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++next_id_;
    running_.emplace(id, Entry{deadline, std::move(state), false});
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
    wake_.notify_all();
    return id;
  }

  void Remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    running_.erase(id);
  }

  void StopAll() {
    std::lock_guard lock(mu_);
    for (auto& [id, entry] : running_) {
      entry.state->process_ending = true;
      entry.state->stop.request_stop();
    }
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<State> state;
    bool fired = false;
  };

  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> earliest;
      for (auto& [id, entry] : running_) {
        if (entry.fired) continue;
        if (entry.deadline <= now) {
          entry.fired = true;
          entry.state->timed_out = true;
          entry.state->stop.request_stop();
        } else if (!earliest || entry.deadline < *earliest) {
          earliest = entry.deadline;
        }
      }
      const std::uint64_t seen = next_id_;
      if (earliest) {
        wake_.wait_until(lock, stop, *earliest, [&] { return next_id_ != seen; });
      } else {
        wake_.wait(lock, stop, [&] { return next_id_ != seen; });
      }
    }
  }

  std::mutex mu_;  // guards running_, next_id_ and thread_
  std::condition_variable_any wake_;
  std::map<std::uint64_t, Entry> running_;
  std::uint64_t next_id_ = 0;
  std::jthread thread_;
};

// One attempt of a claimed row, on the firing's thread. The row's time-out (or the end of
// the process, or the firing's own stop) fires the job's stop token; a job that does not
// heed it keeps its firing and its row until it returns, so the row is never run twice.
bool RunAttempt(const store::Task& task, const ConsumeFn& run, std::stop_token outer) {
  auto state = std::make_shared<Attempts::State>();
  std::stop_callback forward(outer, [state] {
    state->process_ending = true;
    state->stop.request_stop();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(task.Timeout, 0));
  const std::uint64_t id = Attempts::Get().Add(deadline, state);
  if (!g_claiming) {
    // The end of the process began after this row was claimed: stop at once.
    state->process_ending = true;
    state->stop.request_stop();
  }
  const std::stop_token token = state->stop.get_token();
  const base::StopScope scope(token);  // network calls deep in the job end with it too
  base::Status result =
      base::Guarded(task.Topic, [&]() -> base::Status { return run(task.Input, task.WorkerId, token); });
  Attempts::Get().Remove(id);
  AttemptEnd end{state->timed_out.load(), state->process_ending.load()};
  if (end.timed_out) log::Error("task", task.Topic, task.Id, "execute task timeout");
  WriteOutcome(task, result, end);
  return result.ok() && !end.timed_out;
}

base::Status Insert(const MsgQ& job, std::int64_t timeout_ms, std::int64_t retry) {
  auto input = job.Encode();
  if (!input) return input.error();
  store::Task task;
  task.Topic = job.Topic();
  task.Status = "pending";
  task.Timeout = timeout_ms;
  task.Retry = retry;
  task.Input = std::move(*input);
  task.WorkerId = 0;
  return Publish(task);
}

}  // namespace

std::uint64_t NewWorkerId() {
  static std::mutex mu;
  static std::uint64_t last = 0;
  std::lock_guard lock(mu);
  // Milliseconds since 1970 in the high bits and a sequence in the low 16: ordered by time,
  // unique within the process, and small enough for a signed 64-bit column.
  std::uint64_t id = static_cast<std::uint64_t>(base::NowUnixMillis()) << 16;
  if (id <= last) id = last + 1;
  last = id;
  return id;
}

base::Status Publish(store::Task& task) {
  auto id = store::AddTask(task);
  if (!id) return id.error();
  Cron().Wake(task.Topic);
  return {};
}

base::Status MsgQPublish(const MsgQ& job) { return Insert(job, job.Timeout(), 0); }

base::Status MsgQPublishWithRetry(const MsgQ& job, std::chrono::duration<double> timeout, std::int64_t retry) {
  return Insert(job, static_cast<std::int64_t>(timeout.count() * 1000.0), retry);
}

base::Result<bool> MsgQPublishOnce(const MsgQ& job, std::chrono::duration<double> timeout, std::int64_t retry) {
  auto input = job.Encode();
  if (!input) return input.error();
  auto waiting = CheckTaskInProgress(job.Topic(), *input);
  if (!waiting) return waiting.error();
  if (*waiting) return false;
  if (auto st = MsgQPublishWithRetry(job, timeout, retry); !st) return st.error();
  return true;
}

base::Status MsgQInitTask(const MsgQ& job) {
  std::shared_ptr<const MsgQ> prototype = job.New();
  // On-demand topics start queued rows at once; a periodic chain keeps its period, since each
  // run queues its own successor.
  const bool wakes_on_queue = !Jobs().IsPeriodic(job.Topic());
  if (auto st = Cron().Add(
          job.Topic(), job.TaskSpec(), [prototype](std::stop_token stop) { return MsgQConsume(*prototype, stop); },
          job.Firings(), wakes_on_queue);
      !st) {
    return st;
  }
  // Rows queued before the entry existed (the seeding queues them first) had no one to wake.
  if (wakes_on_queue) {
    if (auto waiting = store::HasPendingTasks(job.Topic()); waiting && *waiting) Cron().Wake(job.Topic());
  }
  return {};
}

base::Status MsgQConsume(const MsgQ& job, std::stop_token stop) {
  std::shared_ptr<const MsgQ> prototype = job.New();
  ConsumeFn run = [prototype](const std::string& input, std::uint64_t worker, std::stop_token token) -> base::Status {
    std::unique_ptr<MsgQ> fresh = prototype->New();
    if (auto decoded = fresh->Decode(input); !decoded) return decoded;
    return fresh->Exec(token, worker);
  };
  auto count = Consume(job.Topic(), run, job.Concurency(), stop, job.Lane());
  if (!count) return count.error();
  return {};
}

base::Result<int> Consume(const std::string& topic, const ConsumeFn& run, int limit, std::stop_token stop,
                          const store::TaskLane& lane) {
  if (limit <= 0 || !lane.empty()) limit = 1;
  const std::uint64_t worker = NewWorkerId();
  if (!g_claiming) return 0;
  ActivityGuard active;

  if (auto reaped = store::ReapDeadRunningTasks(topic, LiveWorkers()); !reaped) {
    log::Error(fmt::format("update dead running task to waiting failed: {}", reaped.error().message));
  }
  if (!g_claiming) return 0;
  // The worker counts as live from its claim on, so no other firing reaps its rows before
  // their attempts have started.
  AddLive(worker);
  struct LiveGuard {
    std::uint64_t worker;
    ~LiveGuard() { RemoveLive(worker); }
  } live{worker};
  auto claimed = store::ClaimTasks(topic, worker, limit, lane);
  if (!claimed) return claimed.error();
  if (*claimed == 0) return 0;

  auto rows = store::GetRunningTasksOfWorker(topic, worker);
  if (!rows) return rows.error();
  if (rows->empty()) return 0;

  // The claimed rows run in turn on this thread, each under its own time-out.
  int succeeded = 0;
  for (const store::Task& task : *rows) {
    if (RunAttempt(task, run, stop)) ++succeeded;
  }
  // The wake that started this firing may have been spent on an older row: rows still waiting
  // for their first attempt start at once. After a failed attempt they wait for the schedule,
  // so a failing row is not retried in a burst ahead of them.
  if (succeeded == static_cast<int>(rows->size()) && !stop.stop_requested() && g_claiming) {
    if (auto more = store::HasPendingTasks(topic); more && *more) Cron().Wake(topic);
  }
  return succeeded;
}

base::Result<bool> CheckTaskInProgress(const std::string& topic, const std::string& input) {
  auto count = store::CountUnfinishedTasks(topic, input);
  if (!count) return count.error();
  if (*count > 0) {
    log::Info("Processing the same folder already.");
    return true;
  }
  return false;
}

bool IsLastAttempt(const std::string& topic, std::uint64_t worker_id, const std::string& input) {
  auto rows = store::GetRunningTasksOfWorker(topic, worker_id);
  if (!rows) return true;
  for (const auto& row : *rows) {
    if (row.Input == input) return row.Retry <= 1;
  }
  return true;
}

void RemoveAllPendingBackgroundTasks() {
  log::Info("Removing pending background tasks");
  if (auto st = store::DeleteTasksExceptUnfinished(
          {"CopyToImapFolderTask", "SendQvxEncryptedEmailTask", "UploadedEmailsTask"});
      !st) {
    log::Error(st.error().message);
  }
}

void RemoveSpecificBackgroundTasks(const std::string& topic) {
  log::Info("DELETE FROM task WHERE topic = ?");
  if (auto st = store::DeleteTasksByTopic(topic); !st) log::Error(st.error().message);
}

void RemoveAllBackgroundTasks() {
  log::Info("DELETE FROM task");
  if (auto st = store::DeleteAllTasks(); !st) log::Error(st.error().message);
}

void RemoveWaitingBackgroundTasks(const std::string& topic) {
  if (auto st = store::DeleteWaitingTasksByTopic(topic); !st) log::Error(st.error().message);
}

void StopClaiming() { g_claiming = false; }

void RequestStopOfRunningTasks() { Attempts::Get().StopAll(); }
void ResumeClaiming() { g_claiming = true; }

bool WaitForRunningTasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_activity_mu);
  return g_activity_cv.wait_for(lock, limit, [] { return g_activity == 0; });
}

}  // namespace qvx::jobs
