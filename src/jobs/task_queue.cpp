#include "jobs/task_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/time.hpp"
#include "jobs/cron.hpp"

namespace qvx::jobs {

namespace log = base::log;

namespace {

std::atomic<bool> g_claiming{true};

// Firings and job threads still running, for the end of the process.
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

// Worker ids whose jobs are still running in this process (a job runs on past its time-out):
// their rows are never reaped, so a job is never run twice at once.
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

// Writes the outcome of one attempt into the row and saves it, at most three times.
void WriteOutcome(store::Task task, const base::Status& result, bool overran) {
  if (overran) task.Log += "execute task timeout\n";
  if (!result) {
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

// The hand-off between a job's thread and the attempt that waits for it.
struct Attempt {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool finished = false;  // the job returned
  bool written = false;   // its outcome is saved
  bool abandoned = false; // the attempt stopped waiting at the time-out
  bool ok = false;
};

// One attempt of a claimed row: the job runs on a thread of its own, which writes the row's
// outcome when the job ends. The attempt waits at most the row's time-out; a job that overruns
// keeps its row "running" until it ends, so the row is neither reaped nor run twice.
bool RunAttempt(const store::Task& task, const ConsumeFn& run) {
  auto attempt = std::make_shared<Attempt>();
  AddLive(task.WorkerId);
  std::thread([task, run, attempt] {
    ActivityGuard active;
    base::Status result = run(task.Input, task.WorkerId);
    bool overran = false;
    {
      std::lock_guard lock(attempt->mu);
      attempt->finished = true;
      overran = attempt->abandoned;
    }
    if (overran) {
      log::Warning("task", task.Topic, task.Id, "ended after its time-out");
    }
    WriteOutcome(task, result, overran);
    RemoveLive(task.WorkerId);
    std::lock_guard lock(attempt->mu);
    attempt->written = true;
    attempt->ok = result.ok();
    attempt->cv.notify_all();
  }).detach();

  std::unique_lock lock(attempt->mu);
  const auto limit = std::chrono::milliseconds(task.Timeout > 0 ? task.Timeout : 0);
  if (!attempt->cv.wait_for(lock, limit, [&] { return attempt->finished; })) {
    attempt->abandoned = true;
    log::Error("task", task.Topic, task.Id, "execute task timeout");
    return false;
  }
  attempt->cv.wait(lock, [&] { return attempt->written; });
  return attempt->ok;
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
  return {};
}

base::Status MsgQPublish(const MsgQ& job) { return Insert(job, job.Timeout(), 0); }

base::Status MsgQPublishWithRetry(const MsgQ& job, std::chrono::duration<double> timeout, std::int64_t retry) {
  return Insert(job, static_cast<std::int64_t>(timeout.count() * 1000.0), retry);
}

base::Status MsgQInitTask(const MsgQ& job) {
  std::shared_ptr<const MsgQ> prototype = job.New();
  return Cron().Add(job.Topic(), job.TaskSpec(), [prototype] { return MsgQConsume(*prototype); });
}

base::Status MsgQConsume(const MsgQ& job) {
  std::shared_ptr<const MsgQ> prototype = job.New();
  ConsumeFn run = [prototype](const std::string& input, std::uint64_t worker) -> base::Status {
    std::unique_ptr<MsgQ> fresh = prototype->New();
    if (auto decoded = fresh->Decode(input); !decoded) return decoded;
    return fresh->Exec(worker);
  };
  auto count = Consume(job.Topic(), run, job.Concurency());
  if (!count) return count.error();
  return {};
}

base::Result<int> Consume(const std::string& topic, const ConsumeFn& run, int limit) {
  if (limit <= 0) limit = 1;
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
  auto claimed = store::ClaimTasks(topic, worker, limit);
  if (!claimed) return claimed.error();
  if (*claimed == 0) return 0;

  auto rows = store::GetRunningTasksOfWorker(topic, worker);
  if (!rows) return rows.error();
  if (rows->empty()) return 0;

  // Each row on a thread of its own; wait for one report per row.
  std::vector<std::thread> attempts;
  std::atomic<int> succeeded{0};
  for (const store::Task& task : *rows) {
    attempts.emplace_back([&succeeded, &run, task] {
      if (RunAttempt(task, run)) ++succeeded;
    });
  }
  for (auto& t : attempts) t.join();
  return succeeded.load();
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
void ResumeClaiming() { g_claiming = true; }

bool WaitForRunningTasks(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_activity_mu);
  return g_activity_cv.wait_for(lock, limit, [] { return g_activity == 0; });
}

}  // namespace qvx::jobs
