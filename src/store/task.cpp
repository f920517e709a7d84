/*
 * Keeps a durable job queue in one table, where status and worker id together tell whether a row
 * waits or is held. ClaimTasks moves waiting rows to "running" under a worker id,
 * GetRunningTasksOfWorker loads them, and UpdateTaskById saves what became of them.
 * ReapDeadRunningTasks and RequeueRunningTasks put rows of vanished workers back in the queue.
 */
#include "store/task.hpp"

#include <algorithm>
#include <cctype>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace qvx::store {

namespace {

// UTC with nanoseconds and a zero offset, a form SQLite's date functions read (the reap
// computes a row's age from it).
std::string NowText() {
  const auto now = std::chrono::system_clock::now();
  // One clock reading feeds both date and fraction, so they belong to the same instant: 1500000000
  // ns prints as "1970-01-01 00:00:01.500000000+00:00".
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:09}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ns % 1000000000);
}

// One JSON array lets the reap bind a single value for any number of workers: 3 and 8 give
// "[3,8]". No ids give "[]", which spares no row.
std::string LiveList(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out + "]";
}

base::Status Done(const Result<std::int64_t>& changed) {
  if (!changed) return changed.error();
  return {};
}

}  // namespace

const Table<Task>& Task::Schema() {
  static const Table<Task> table("task",
                                 {
                                     QVX_FIELD(Task, Id).Auto(),
                                     QVX_FIELD(Task, Topic),
                                     QVX_FIELD(Task, Status),
                                     QVX_FIELD(Task, Timeout),
                                     QVX_FIELD(Task, Retry),
                                     QVX_FIELD(Task, Input).Text(),
                                     QVX_FIELD(Task, WorkerId),
                                     QVX_FIELD(Task, Created).DateTime(),
                                     QVX_FIELD(Task, Updated).DateTime(),
                                     QVX_FIELD(Task, Log).Text(),
                                 },
                                 {Index({"topic", "status"})});
  return table;
}

Result<std::int64_t> AddTask(Task& task) {
  task.Created = task.Updated = NowText();
  return Add(task);
}

Result<Task> GetTaskById(std::int64_t id) { return GetById<Task>(id); }

Status UpdateTaskById(Task& task) {
  // Restarts the age the reap measures. The whole row is written, so a Task loaded before a claim
  // would undo that claim; a row saved as "retry" needs WorkerId 0, or ClaimTasks passes it over.
  task.Updated = NowText();
  return UpdateById(task);
}

Result<std::vector<Task>> GetTasksByTopic(const std::string& topic) {
  ListQuery q;
  if (!topic.empty()) q.query.push_back({"Topic", Value(topic)});
  q.sortby = {"Id"};
  q.order = {"asc"};
  q.limit = -1;
  return List<Task>(q);
}

Result<std::int64_t> ReapDeadRunningTasks(const std::string& topic, const std::vector<std::uint64_t>& live_workers) {
  if (auto s = EnsureTable(Task::Schema().schema()); !s) return s.error();
  // julianday counts days of 86400000 ms. With a timeout of 60000, an age of 130000 leaves 70000
  // and the row is reaped; 110000 leaves 50000 and it stays. A claim does not touch updated, so a
  // row that waited long can pass this test at once, and only the live list spares it.
  return Exec(
      "UPDATE task SET status = 'pending', worker_id = 0 WHERE topic = ? AND status = 'running'"
      " AND CAST((julianday('now') - julianday(updated)) * 86400000 AS INTEGER) - timeout > timeout"
      " AND worker_id NOT IN (SELECT value FROM json_each(?))",
      {topic, LiveList(live_workers)});
}

namespace {

// The lane of a row as an SQL expression over its columns; empty for a lane that cannot be read.
std::string LaneExpression(const TaskLane& lane) {
  // The name is joined into the SQL text, where a quote or dot would alter the statement or the
  // path: "account_id" passes, "a.b" does not.
  const bool plain = std::all_of(lane.input_field.begin(), lane.input_field.end(),
                                 [](unsigned char c) { return std::isalnum(c) || c == '_'; });
  if (lane.input_field.empty() || !plain) return {};
  // json_extract gives NULL for a missing field and NULLIF does so for an empty text, so both mean
  // no lane.
  const std::string field = "NULLIF(json_extract(input, '$." + lane.input_field + "'), '')";
  return lane.account_of_email ? "(SELECT email_account_id FROM email WHERE id = " + field + ")" : field;
}

}  // namespace

Result<std::int64_t> ClaimTasks(const std::string& topic, std::uint64_t worker_id, int limit,
                                const TaskLane& task_lane) {
  const std::string lane = LaneExpression(task_lane);
  // Refused, because claiming without lanes would let rows run together that must wait for each
  // other.
  if (!task_lane.empty() && lane.empty()) return base::MakeError("task lane field is not a plain name");
  if (auto s = EnsureTable(Task::Schema().schema()); !s) return s.error();
  // One statement, so two firings never claim the same row, and each claim sees the rows (and
  // so the lanes) that the claims before it took; the oldest rows go first.
  Values args{static_cast<std::int64_t>(worker_id), topic, topic};
  std::string free_lane;
  if (!lane.empty()) {
    const std::string l = "(" + lane + ")";
    // NOT IN over a list with a NULL is never true, so running rows without a lane are left out;
    // one of them would block every waiting row that has a lane. With lane 7 running, waiting row
    // 5 (lane 7) is skipped and row 6 (lane 8) taken.
    free_lane = " AND (" + l + " IS NULL OR " + l + " NOT IN (SELECT " + l +
                " FROM task WHERE topic = ? AND status = 'running' AND " + l + " IS NOT NULL))";
    args.push_back(topic);
  }
  args.push_back(static_cast<std::int64_t>(limit));
  // A subquery picks the oldest rows, as SQLite accepts ORDER BY and LIMIT directly on an UPDATE
  // only when built for it.
  return Exec(
      "UPDATE task SET status = 'running', worker_id = ?"
      " WHERE topic = ? AND worker_id = 0 AND status IN ('pending', 'retry') AND id IN ("
      "SELECT id FROM task WHERE topic = ? AND worker_id = 0 AND status IN ('pending', 'retry')" +
          free_lane + " ORDER BY id LIMIT ?)",
      args);
}

Result<std::vector<Task>> GetRunningTasksOfWorker(const std::string& topic, std::uint64_t worker_id) {
  if (auto s = EnsureTable(Task::Schema().schema()); !s) return s.error();
  return QueryRows<Task>("SELECT * FROM task WHERE topic = ? AND status = 'running' AND worker_id = ? ORDER BY id",
                         {topic, static_cast<std::int64_t>(worker_id)});
}

Result<bool> HasPendingTasks(const std::string& topic) {
  if (auto s = EnsureTable(Task::Schema().schema()); !s) return s.error();
  auto n = QueryCount(
      "SELECT COUNT(*) AS total FROM (SELECT 1 FROM task WHERE topic = ? AND worker_id = 0 AND status = 'pending'"
      " LIMIT 1)",
      {topic});
  if (!n) return n.error();
  return *n > 0;
}

// Unlike the reap this spares no live worker, so it must run before workers start, or a row in
// progress could be claimed again.
Result<std::int64_t> RequeueRunningTasks(const std::vector<std::string>& topics) {
  if (topics.empty()) return std::int64_t{0};
  if (auto s = EnsureTable(Task::Schema().schema()); !s) return s.error();
  Values args(topics.begin(), topics.end());
  return Exec("UPDATE task SET status = 'pending', worker_id = 0 WHERE status = 'running' AND topic IN (" +
                  Placeholders(topics.size()) + ")",
              args);
}

Result<std::int64_t> CountUnfinishedTasks(const std::string& topic, const std::string& input) {
  if (auto s = EnsureTable(Task::Schema().schema()); !s) return s.error();
  // Inputs are compared as text: the same JSON with other spacing does not match.
  return QueryCount(
      "SELECT COUNT(*) AS total FROM task WHERE topic = ? AND status IN ('pending', 'running', 'retry')"
      " AND input = ?",
      {topic, input});
}

Status DeleteTasksExceptUnfinished(const std::vector<std::string>& kept_topics) {
  if (auto s = EnsureTable(Task::Schema().schema()); !s) return s.error();
  Values args(kept_topics.begin(), kept_topics.end());
  const std::string in = kept_topics.empty() ? "''" : Placeholders(kept_topics.size());
  if (auto st = Done(Exec("DELETE FROM task WHERE topic NOT IN (" + in + ")", args)); !st) return st;
  // Of the kept topics only "success" rows go; "failed" ones stay beside the unfinished.
  return Done(Exec("DELETE FROM task WHERE topic IN (" + in + ") AND status = 'success'", args));
}

Status DeleteTasksByTopic(const std::string& topic) {
  if (auto s = EnsureTable(Task::Schema().schema()); !s) return s.error();
  return Done(Exec("DELETE FROM task WHERE topic = ?", {topic}));
}

Status DeleteWaitingTasksByTopic(const std::string& topic) {
  if (auto s = EnsureTable(Task::Schema().schema()); !s) return s.error();
  // Running rows stay, so their workers can still save them.
  return Done(Exec("DELETE FROM task WHERE topic = ? AND status IN ('pending', 'retry')", {topic}));
}

Status DeleteAllTasks() {
  if (auto s = EnsureTable(Task::Schema().schema()); !s) return s.error();
  return Done(Exec("DELETE FROM task"));
}

}  // namespace qvx::store
