// The store traces every statement its connections start (it counts them); the benchmark
// stands in for sqlite3_trace_v2 so that, besides the store's own callback, a recording on
// the running thread receives each statement with its values. Nothing of the store changes.
#include "statement_replay.hpp"

#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <mutex>

#include "store/sql_functions.hpp"

namespace {

using TraceCallback = int (*)(unsigned, void*, void*, void*);

// What RecordingTrace needs to pass an event on: the callback and context given by whoever asked
// for tracing. SQLite gets the address of this struct as its own context.
struct Traced {
  TraceCallback callback;
  void* context;
};

// Null while nothing records on this thread. It points into the live Recording, and being per
// thread it needs no lock.
thread_local std::vector<std::string>* t_recording = nullptr;

std::mutex g_traced_mu;
// A list, because SQLite keeps the address of an element and later insertions must not move it, as
// a growing vector would.
std::list<Traced> g_traced;  // one for each connection the store traces; kept for the process

int RecordingTrace(unsigned type, void* context, void* p, void* x) {
  const auto* traced = static_cast<const Traced*>(context);
  const int rc = traced->callback ? traced->callback(type, traced->context, p, x) : 0;
  const char* text = static_cast<const char*>(x);
  // A trigger's steps arrive as comments ("-- TRIGGER name").
  if (type == SQLITE_TRACE_STMT && t_recording && !(text && text[0] == '-' && text[1] == '-')) {
    // The expanded text comes from SQLite's allocator, so it is copied and then freed with
    // sqlite3_free. A null result, as when memory runs out, leaves the statement unrecorded.
    if (char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p))) {
      t_recording->emplace_back(expanded);
      sqlite3_free(expanded);
    }
  }
  return rc;
}

}  // namespace

extern "C" int sqlite3_trace_v2(sqlite3* db, unsigned mask, TraceCallback callback, void* context) {
  using Real = int (*)(sqlite3*, unsigned, TraceCallback, void*);
  // RTLD_NEXT finds the definition after this one; a plain lookup could return this function and
  // recurse. The static does the lookup once.
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "sqlite3_trace_v2"));
  if (!real) return SQLITE_ERROR;
  // Calls that switch tracing off or don't ask for statement events pass through unwrapped.
  if (!callback || !(mask & SQLITE_TRACE_STMT)) return real(db, mask, callback, context);
  Traced* traced = nullptr;
  {
    std::lock_guard lock(g_traced_mu);
    traced = &g_traced.emplace_back(Traced{callback, context});
  }
  return real(db, mask, RecordingTrace, traced);
}

namespace qvx::bench {

// Recordings nest: an inner one takes the statements until it ends, then the outer one resumes.
// They must end in reverse order on the thread that made them.
Recording::Recording() : outer_(t_recording) { t_recording = &statements_; }
Recording::~Recording() { t_recording = outer_; }

struct Replay::Impl {
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*> prepared;
  std::vector<sqlite3_stmt*> order;  // as recorded, a statement run twice appears twice
};

Replay::Replay(const std::string& path, const std::vector<std::string>& statements) : impl_(new Impl) {
  if (sqlite3_open_v2(path.c_str(), &impl_->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return;
  }
  sqlite3_busy_timeout(impl_->db, 60000);
  sqlite3_exec(impl_->db, "PRAGMA cache_size=-8192; PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
  store::InstallSqlFunctions(impl_->db);
  for (const auto& sql : statements) {
    // Statements recorded as A, B, A give two prepared entries and an order of three.
    auto [it, inserted] = impl_->prepared.emplace(sql, nullptr);
    if (inserted) {
      sqlite3_prepare_v3(impl_->db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &it->second,
                         nullptr);
    }
    // Text that failed to prepare has a null statement and is counted here too, once for each
    // occurrence.
    if (!it->second || !sqlite3_stmt_readonly(it->second)) {
      ++left_out_;
      continue;
    }
    impl_->order.push_back(it->second);
  }
}

Replay::~Replay() {
  // Finalizing the null entries does nothing.
  for (auto& [sql, st] : impl_->prepared) sqlite3_finalize(st);
  sqlite3_close_v2(impl_->db);
  delete impl_;
}

double Replay::RunOnce() {
  bool ok = true;
  const auto start = std::chrono::steady_clock::now();
  for (sqlite3_stmt* st : impl_->order) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int n = sqlite3_column_count(st);
      for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_INTEGER:
            (void)sqlite3_column_int64(st, c);
            break;
          case SQLITE_FLOAT:
            (void)sqlite3_column_double(st, c);
            break;
          case SQLITE_NULL:
            break;
          default:
            (void)sqlite3_column_blob(st, c);
            (void)sqlite3_column_bytes(st, c);
        }
      }
    }
    if (rc != SQLITE_DONE) ok = false;
    // The same statement may come again later in the order, so it must be rewound here.
    sqlite3_reset(st);
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The sign carries the failure: 12.5 ms with a failed statement returns -12.5.
  return ok ? ms : -ms;
}

double Replay::Median(int runs) {
  if (impl_->order.empty()) return 0;
  (void)RunOnce();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const double ms = RunOnce();
    if (ms < 0) return -1;
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  // With 7 runs this is index 3, the fourth smallest; with 8 it is index 4, the upper of the two
  // middle ones. Needs at least one run.
  return times[times.size() / 2];
}

}  // namespace qvx::bench
