#include "store/db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/network_calls.hpp"
#include "store/db_watch.hpp"
#include "store/sql_functions.hpp"
#include "store/unread_counts.hpp"

namespace qvx::store {
namespace {

using base::MakeError;

constexpr int kBusyTimeoutMs = 60000;
constexpr std::size_t kMaxIdleReaders = 8;
// Enough for every fixed statement of the store; IN lists of many lengths push out the
// least recently used.
constexpr std::size_t kStatementCacheSize = 192;

// Statements started on each thread, counted by the trace every connection carries, and
// the engine's steps in them.
thread_local std::uint64_t t_statements_started = 0;
thread_local std::uint64_t t_statement_steps = 0;

int CountStatement(unsigned type, void*, void*, void* sql) {
  const char* text = static_cast<const char*>(sql);
  // A trigger's steps arrive as comments ("-- TRIGGER name").
  if (type == SQLITE_TRACE_STMT && !(text && text[0] == '-' && text[1] == '-')) ++t_statements_started;
  return 0;
}

// The write generations: per table, plus one that counts for every table (another database
// opened, or changed rows the writer could not name).
std::mutex g_generation_mu;  // guards the two below
std::map<std::string, std::uint64_t, std::less<>> g_table_generation;
std::uint64_t g_every_table_generation = 0;

void BumpEveryTable() {
  std::lock_guard lock(g_generation_mu);
  ++g_every_table_generation;
}

base::Error DbError(sqlite3* h, std::string_view context = {}) {
  std::string msg = h ? sqlite3_errmsg(h) : "out of memory";
  if (!context.empty()) msg = std::string(context) + ": " + msg;
  return MakeError(std::move(msg), base::ErrorKind::kDb);
}

base::Error NotOpen() { return MakeError("database is not open", base::ErrorKind::kDb); }

// Statement texts run to hundreds of bytes and the cache is looked up for every statement
// run, so the hash reads the length and both ends only: texts of one shape differ there (the
// table near the start, the conditions near the end). Texts that differ only in between share
// a bucket and are told apart by comparing them.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    constexpr std::size_t kEnd = 48;
    const std::hash<std::string_view> whole;
    if (s.size() <= 2 * kEnd) return whole(s);
    const std::size_t head = whole(s.substr(0, kEnd));
    const std::size_t tail = whole(s.substr(s.size() - kEnd));
    return head ^ (tail + 0x9e3779b97f4a7c15ULL + (head << 6) + (head >> 2)) ^ s.size();
  }
};

// The engine keeps no statistics of its memory for this process (nothing here reads them): with
// them, every allocation of every statement takes a process-wide lock. Only possible before the
// engine's first use; later it is refused and nothing changes.
void ConfigureEngineOnce() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

// One SQLite connection and the statements prepared on it. The pool hands a connection to
// one thread at a time, so neither the handle nor the cache needs a lock of its own.
class Connection {
 public:
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, bool reader) {
    ConfigureEngineOnce();
    sqlite3* h = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr); rc != SQLITE_OK) {
      auto e = DbError(h, "open " + path);
      sqlite3_close_v2(h);
      return e;
    }
    auto c = std::unique_ptr<Connection>(new Connection(h, reader));
    c->ApplySettings();
    return c;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
    sqlite3_close_v2(db_);
  }

  sqlite3* handle() const { return db_; }
  bool reader() const { return reader_; }

  // The statement for `sql`, prepared once per connection and reused; it comes reset and
  // with no values bound. nullptr for a text without a statement.
  Result<sqlite3_stmt*> Prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.pos);
      last_ = &it->second;
      return it->second.stmt;
    }
    last_ = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
      return DbError(db_);
    }
    if (!st) return st;
    auto [it, inserted] = cache_.emplace(std::string(sql), Entry{st, {}, {}});
    lru_.push_front(&it->first);
    it->second.pos = lru_.begin();
    last_ = &it->second;
    if (cache_.size() > kStatementCacheSize) {
      auto victim = cache_.find(*lru_.back());
      if (&victim->second == last_) last_ = nullptr;
      sqlite3_finalize(victim->second.stmt);
      lru_.pop_back();
      cache_.erase(victim);
    }
    return st;
  }

  // The column names of `st`, the statement Prepare handed out last: read from the engine
  // the first time, and again only when their count changed (a "SELECT *" prepared anew
  // after schema sync added a column).
  ColumnNames Columns(sqlite3_stmt* st) {
    const int n = sqlite3_column_count(st);
    auto read = [&] {
      auto names = std::make_shared<std::vector<std::string>>();
      names->reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) names->emplace_back(sqlite3_column_name(st, i));
      return names;
    };
    if (!last_ || last_->stmt != st) return ColumnNames(read());
    if (!last_->columns || last_->columns->size() != static_cast<std::size_t>(n)) last_->columns = read();
    return ColumnNames(last_->columns);
  }

 private:
  struct Entry {
    sqlite3_stmt* stmt;
    std::list<const std::string*>::iterator pos;
    std::shared_ptr<const std::vector<std::string>> columns;
  };

  Connection(sqlite3* h, bool reader) : db_(h), reader_(reader) {}

  // WAL journal, synchronous NORMAL and the busy wait on every connection (a writer of
  // another process is waited for, not failed); readers are further made query-only, so a
  // write can never slip past the write lock.
  void ApplySettings() {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    struct Setting {
      const char* sql;
      const char* failure;
      bool writer_only;
    };
    static const Setting kSettings[] = {
        {"PRAGMA journal_mode=WAL;", "Failed to Exec PRAGMA journal_mode:", true},
        {"PRAGMA synchronous=NORMAL;", "Failed to Exec PRAGMA synchronous:", false},
        {"PRAGMA busy_timeout=60000;", "Failed to Exec PRAGMA busy_timeout:", false},
        {"PRAGMA query_only=1;", "Failed to Exec PRAGMA query_only:", false},
    };
    // The writer keeps its pages across transactions, so a larger cache spares it rereading
    // the indexes every insert walks; a reader's cache is dropped whenever the writer commits.
    const char* cache = reader_ ? "PRAGMA cache_size=-8192;" : "PRAGMA cache_size=-65536;";
    if (sqlite3_exec(db_, cache, nullptr, nullptr, nullptr) != SQLITE_OK) base::log::Error("cache size:", sqlite3_errmsg(db_));
    // Statement journals (a write statement that fires triggers keeps one inside a transaction)
    // and the sorts of a query stay in memory instead of going through temporary files.
    if (sqlite3_exec(db_, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr) != SQLITE_OK) {
      base::log::Error("temp store:", sqlite3_errmsg(db_));
    }
    for (const auto& s : kSettings) {
      const bool query_only = std::string_view(s.sql).find("query_only") != std::string_view::npos;
      if ((s.writer_only && reader_) || (query_only && !reader_)) continue;
      char* err = nullptr;
      if (sqlite3_exec(db_, s.sql, nullptr, nullptr, &err) != SQLITE_OK) {
        base::log::Error(s.failure, err ? err : "unknown error");
      }
      sqlite3_free(err);
    }
    InstallSqlFunctions(db_);
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, CountStatement, nullptr);
  }

  sqlite3* db_;
  bool reader_;
  std::list<const std::string*> lru_;  // cache keys, most recently used first
  Entry* last_ = nullptr;  // the entry of the statement Prepare handed out last
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> cache_;
};

// The connections of one open database.
struct Pool {
  std::string path;
  // The write lock: one writer in the process at a time, so writers queue here instead of
  // spinning on SQLITE_BUSY. Guards `writer`, and is held for a whole transaction.
  std::mutex write_mu;
  std::unique_ptr<Connection> writer;
  // What the writer changed since the write lock was last released (guarded by write_mu):
  // the tables its row-change hook named, how many rows it named, and the writer's change
  // total when last looked at.
  std::set<std::string, std::less<>> touched;
  std::int64_t hooked_rows = 0;
  std::int64_t noted_changes = 0;
  std::mutex mu;  // guards `readers` and `synced`
  std::vector<std::unique_ptr<Connection>> readers;  // idle, query-only
  std::set<std::string, std::less<>> synced;  // tables EnsureTable has brought up to date
  std::uint64_t serial = 0;  // tells the databases opened in this process apart
  ChangeListener listener;   // set at open, never changed
};

// The serial of the open database's pool, 0 while none is open.
std::atomic<std::uint64_t> g_open_serial{0};
std::atomic<std::uint64_t> g_last_serial{0};

// The tables this thread has seen synced in the database of `serial` (a subset of its
// pool's `synced`).
struct SyncedHere {
  std::uint64_t serial = 0;
  std::vector<std::string> names;
};
thread_local SyncedHere t_synced;

void OnRowChange(void* arg, int, const char*, const char* table, sqlite3_int64) {
  auto* pool = static_cast<Pool*>(arg);
  ++pool->hooked_rows;
  if (pool->touched.find(std::string_view(table)) == pool->touched.end()) pool->touched.emplace(table);
}

// Called with the write lock held, before it is released: the tables written since become
// newer. Rows changed without the hook naming them (a whole table emptied at once) make every
// table newer.
void NoteWrites(Pool& pool) {
  const std::int64_t total = sqlite3_total_changes64(pool.writer->handle());
  if (total == pool.noted_changes && pool.touched.empty()) return;
  {
    std::lock_guard lock(g_generation_mu);
    if (total - pool.noted_changes > pool.hooked_rows) ++g_every_table_generation;
    for (const auto& table : pool.touched) ++g_table_generation[table];
  }
  pool.noted_changes = total;
  pool.hooked_rows = 0;
  pool.touched.clear();
}

// The write lock; releasing it publishes what the writer changed meanwhile.
class WriterLock {
 public:
  explicit WriterLock(Pool& pool) : pool_(pool), lock_(pool.write_mu) {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() { unlock(); }
  void unlock() {
    if (!lock_.owns_lock()) return;
    NoteWrites(pool_);
    lock_.unlock();
  }

 private:
  Pool& pool_;
  std::unique_lock<std::mutex> lock_;
};

std::mutex g_pool_mu;  // guards g_pool (the pointer, not the pool)
std::shared_ptr<Pool> g_pool;

std::shared_ptr<Pool> CurrentPool() {
  std::lock_guard lock(g_pool_mu);
  return g_pool;
}

// The transaction this thread holds: its connection (the writer, under the write lock) and
// how deeply InTransaction calls are nested in it.
struct ThreadTx {
  Connection* conn = nullptr;
  int depth = 0;
  std::vector<std::function<void()>> after_commit;  // run once the outermost commit is done
};
thread_local ThreadTx t_tx;

#if defined(QVX_WRITER_CHECKS)
// Checked builds: a network call that starts on a thread inside a transaction would keep
// every other writer of the process waiting for that peer. It stops the process, naming the
// call and where it was made.
void StopNetworkCallUnderWriter(std::string_view what) {
  if (!t_tx.conn) return;
  const std::string text = "network call (" + std::string(what) + ") started while this thread holds the store's writer";
  base::log::Error(text);
  std::fprintf(stderr, "%s\n", text.c_str());
  for (const auto& frame : base::CurrentStack(1)) std::fprintf(stderr, "  at %s\n", frame.c_str());
  std::fflush(stderr);
  std::abort();
}
#endif

// Runs `fn` on the writer: the transaction's when this thread holds one, else under the
// write lock for the length of one statement.
template <class T, class F>
Result<T> WithWriter(F&& fn) {
  if (t_tx.conn) {
    // An I/O error or a full disk makes the engine end the transaction itself; a write after
    // that would be committed alone, outside the work it belongs to.
    if (sqlite3_get_autocommit(t_tx.conn->handle())) {
      return MakeError("the transaction was rolled back by the database", base::ErrorKind::kDb);
    }
    return fn(*t_tx.conn);
  }
  auto pool = CurrentPool();
  if (!pool) return NotOpen();
  WriterLock lock(*pool);
  return fn(*pool->writer);
}

// Runs `fn` on an idle reader (opened when none is idle); inside a transaction on the
// transaction's connection, so the thread reads what it has written.
template <class T, class F>
Result<T> WithReader(F&& fn) {
  if (t_tx.conn) return fn(*t_tx.conn);
  auto pool = CurrentPool();
  if (!pool) return NotOpen();
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(pool->mu);
    if (!pool->readers.empty()) {
      conn = std::move(pool->readers.back());
      pool->readers.pop_back();
    }
  }
  if (!conn) {
    auto opened = Connection::Open(pool->path, true);
    if (!opened) return opened.error();
    conn = std::move(*opened);
  }
  Result<T> r = fn(*conn);
  std::lock_guard lock(pool->mu);
  if (pool->readers.size() < kMaxIdleReaders) pool->readers.push_back(std::move(conn));
  return r;
}

Status Bind(sqlite3* h, sqlite3_stmt* s, const Values& args) {
  const int want = s ? sqlite3_bind_parameter_count(s) : 0;
  if (want != static_cast<int>(args.size())) {
    return MakeError("statement has " + std::to_string(want) + " placeholders but " + std::to_string(args.size()) +
                         " values were given",
                     base::ErrorKind::kDb);
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = args[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (v.IsNull()) {
      rc = sqlite3_bind_null(s, i + 1);
    } else if (v.IsInt()) {
      rc = sqlite3_bind_int64(s, i + 1, v.AsInt());
    } else if (v.IsReal()) {
      rc = sqlite3_bind_double(s, i + 1, v.AsReal());
    } else {
      const std::string* t = v.TextPtr();
      // The values outlive the statement's run (its bindings are cleared before Run returns),
      // so SQLite need not copy them.
      rc = sqlite3_bind_text64(s, i + 1, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return DbError(h);
  }
  return {};
}

Value ColumnValue(sqlite3_stmt* st, int c) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(st, c)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, c));
    case SQLITE_NULL:
      return Value();
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
      int n = sqlite3_column_bytes(st, c);
      return Value(std::string(p ? p : "", p ? static_cast<std::size_t>(n) : 0));
    }
  }
}

// Hands a cached statement back reset (its read ends, so a checkpoint is never held back)
// and with its values cleared.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* s) : s_(s) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  ~StatementUse() {
    if (!s_) return;
    t_statement_steps += static_cast<std::uint64_t>(sqlite3_stmt_status(s_, SQLITE_STMTSTATUS_VM_STEP, 1));
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  sqlite3_stmt* s_;
};

// Runs one statement to its end on `c`; collects rows when `out` is given.
Status Run(Connection& c, sqlite3_stmt* s, const Values& args, QueryResult* out) {
  StatementUse use(s);
  if (auto b = Bind(c.handle(), s, args); !b) return b;
  if (!s) return {};  // a text without a statement
  if (out) out->columns = c.Columns(s);
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return DbError(c.handle());
    if (out) {
      Values row;
      row.reserve(out->columns.size());
      for (int i = 0; i < static_cast<int>(out->columns.size()); ++i) row.push_back(ColumnValue(s, i));
      out->rows.push_back(std::move(row));
    }
  }
}

Status Run(Connection& c, std::string_view sql, const Values& args, QueryResult* out) {
  auto st = c.Prepare(sql);
  if (!st) return st.error();
  return Run(c, *st, args, out);
}

// A fixed statement without values (transaction control), through the statement cache.
Status ExecCached(Connection& c, const std::string& sql, std::string_view context) {
  if (auto s = Run(c, sql, {}, nullptr); !s) {
    return MakeError(std::string(context) + ": " + s.error().message, base::ErrorKind::kDb);
  }
  return {};
}

}  // namespace

Status OpenDatabase(const std::string& path, ChangeListener listener) {
  if (!listener) return base::MakeError("a database needs a listener for its changes");
#if defined(QVX_WRITER_CHECKS)
  base::SetNetworkCallWatcher(StopNetworkCallUnderWriter);
#endif
  auto pool = std::make_shared<Pool>();
  pool->path = path;
  pool->listener = std::move(listener);
  // The writer is opened now, so a file that cannot be opened fails here, not later.
  auto writer = Connection::Open(path, false);
  if (!writer) {
    CloseDatabase();
    return writer.error();
  }
  pool->writer = std::move(*writer);
  sqlite3_update_hook(pool->writer->handle(), OnRowChange, pool.get());
  BumpEveryTable();
  pool->serial = ++g_last_serial;
  const std::uint64_t serial = pool->serial;
  std::lock_guard lock(g_pool_mu);
  g_pool = std::move(pool);
  g_open_serial.store(serial, std::memory_order_release);
  return {};
}

void DropChanges(const Change&) {}

ChangeListener OpenDatabaseChangeListener() {
  auto pool = CurrentPool();
  return pool ? pool->listener : ChangeListener{};
}

void CloseDatabase() {
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lock(g_pool_mu);
    old.swap(g_pool);
    g_open_serial.store(0, std::memory_order_release);
  }
  BumpEveryTable();
  // Operations still running keep the pool alive; its connections close with the last one.
}

bool DatabaseIsOpen() { return CurrentPool() != nullptr; }

std::string DatabasePath() {
  auto pool = CurrentPool();
  return pool ? pool->path : std::string();
}

Status CheckDatabase() {
  auto r = Query("PRAGMA quick_check(1)");
  if (!r) return MakeError("database check failed: " + r.error().message, base::ErrorKind::kDb);
  if (r->rows.empty() || r->rows.front().empty() || r->rows.front().front().AsText() != "ok") {
    std::string what = r->rows.empty() || r->rows.front().empty() ? "no answer" : r->rows.front().front().AsText();
    return MakeError("database check failed: " + what, base::ErrorKind::kDb);
  }
  return {};
}

Result<std::int64_t> Exec(std::string_view sql, const Values& args) {
  return WithWriter<std::int64_t>([&](Connection& c) -> Result<std::int64_t> {
    if (auto s = Run(c, sql, args, nullptr); !s) return s.error();
    return static_cast<std::int64_t>(sqlite3_changes64(c.handle()));
  });
}

Result<QueryResult> Query(std::string_view sql, const Values& args) {
  bool needs_writer = false;
  auto read = [&](Connection& c) -> Result<QueryResult> {
    auto st = c.Prepare(sql);
    if (!st) return st.error();
    if (c.reader() && *st && !sqlite3_stmt_readonly(*st)) {
      needs_writer = true;  // a statement that writes goes to the writer
      return QueryResult{};
    }
    QueryResult r;
    if (auto s = Run(c, *st, args, &r); !s) return s.error();
    return r;
  };
  auto r = WithReader<QueryResult>(read);
  if (!needs_writer) return r;
  return WithWriter<QueryResult>(read);
}

Result<std::int64_t> QueryCount(std::string_view sql, const Values& args) {
  auto r = Query(sql, args);
  if (!r) return r.error();
  int c = r->ColumnIndex("total");
  if (c < 0 || r->rows.empty()) return static_cast<std::int64_t>(0);
  return r->rows.front()[static_cast<std::size_t>(c)].AsInt();
}

Status ExecScript(std::string_view sql) {
  auto r = WithWriter<bool>([&](Connection& c) -> Result<bool> {
    const std::string text(sql);
    char* err = nullptr;
    if (sqlite3_exec(c.handle(), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(c.handle());
      sqlite3_free(err);
      return MakeError(std::move(msg), base::ErrorKind::kDb);
    }
    return true;
  });
  if (!r) return r.error();
  return {};
}

Result<std::int64_t> Insert(std::string_view sql, const Values& args) {
  return WithWriter<std::int64_t>([&](Connection& c) -> Result<std::int64_t> {
    if (auto s = Run(c, sql, args, nullptr); !s) return s.error();
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(c.handle()));
  });
}

std::string Placeholders(std::size_t n) {
  std::string s;
  s.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

namespace {

// A nested transaction: a savepoint, so a failing inner step undoes only its own writes (and
// drops its after-commit steps) and the outer work decides what happens next.
Status InSavepoint(const std::function<Status()>& work) {
  Connection& c = *t_tx.conn;
  // Per depth: begin, undo, release. A deque, so deeper levels added later never move these.
  static thread_local std::deque<std::array<std::string, 3>> names;
  while (names.size() <= static_cast<std::size_t>(t_tx.depth)) {
    const std::string n = "qvx_tx_" + std::to_string(names.size());
    names.push_back({"SAVEPOINT " + n, "ROLLBACK TO " + n, "RELEASE " + n});
  }
  const auto& sql = names[static_cast<std::size_t>(t_tx.depth)];
  if (auto s = ExecCached(c, sql[0], "savepoint"); !s) return s;
  ++t_tx.depth;
  const std::size_t mark = t_tx.after_commit.size();
  auto undo = [&] {
    --t_tx.depth;
    t_tx.after_commit.erase(t_tx.after_commit.begin() + static_cast<std::ptrdiff_t>(mark), t_tx.after_commit.end());
    for (int i : {1, 2}) {
      if (auto s = ExecCached(c, sql[static_cast<std::size_t>(i)], "savepoint"); !s) base::log::Error(s.error().message);
    }
  };
  Status result;
  try {
    result = work();
  } catch (...) {
    undo();
    throw;
  }
  if (!result) {
    undo();
    return result;
  }
  if (auto s = ExecCached(c, sql[2], "release"); !s) {
    undo();
    return s;
  }
  --t_tx.depth;
  return {};
}

// The steps queued for after the commit; a step that throws is logged and the rest still run.
void RunAfterCommitSteps(std::vector<std::function<void()>>& after) {
  for (auto& step : after) {
    try {
      step();
    } catch (const std::exception& e) {
      base::log::Error("after-commit step failed:", e.what());
    }
  }
}

// The outermost transaction, on the writer, with its after-commit steps run once the writer
// is free again.
Status InOutermostTransaction(const std::function<Status()>& work) {
  auto pool = CurrentPool();
  if (!pool) return NotOpen();
  WriterLock lock(*pool);
  Connection& conn = *pool->writer;
  sqlite3* h = conn.handle();
  static const std::string kBegin = "BEGIN IMMEDIATE", kCommit = "COMMIT";
  if (auto s = ExecCached(conn, kBegin, "begin"); !s) return s;
  t_tx.conn = pool->writer.get();
  t_tx.depth = 1;
  t_tx.after_commit.clear();
  auto rollback = [&] {
    t_tx = {};
    if (!sqlite3_get_autocommit(h)) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  };
  Status result;
  try {
    result = work();
  } catch (...) {
    rollback();
    throw;
  }
  if (!result) {
    rollback();
    return result;
  }
  if (sqlite3_get_autocommit(h)) {
    // The engine ended the transaction itself (a full disk, an I/O error): nothing is kept.
    t_tx = {};
    return MakeError("the transaction was rolled back by the database", base::ErrorKind::kDb);
  }
  if (auto s = ExecCached(conn, kCommit, "commit"); !s) {
    rollback();
    return s;
  }
  auto after = std::move(t_tx.after_commit);
  t_tx = {};
  lock.unlock();
  RunAfterCommitSteps(after);
  return {};
}

}  // namespace

Status InTransaction(const std::function<Status()>& work) {
  if (t_tx.conn) return InSavepoint(work);
  return InOutermostTransaction(work);
}

Status JoinOrBeginTransaction(const std::function<Status()>& work) {
  if (t_tx.conn) return work();
  return InTransaction(work);
}

void AfterCommit(std::function<void()> step) {
  if (!t_tx.conn) {
    step();
    return;
  }
  t_tx.after_commit.push_back(std::move(step));
}

// ---- registry and schema sync ----

namespace {
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<const TableSchema*>& Registry() {
  static std::vector<const TableSchema*> tables;
  return tables;
}
}  // namespace

void RegisterTable(const TableSchema* table) {
  std::lock_guard lock(RegistryMutex());
  auto& r = Registry();
  if (std::find(r.begin(), r.end(), table) == r.end()) r.push_back(table);
}

std::vector<const TableSchema*> RegisteredTables() {
  std::lock_guard lock(RegistryMutex());
  return Registry();
}

Status SyncTable(const TableSchema& table) {
  // Under the write lock, so two threads never add the same column at once.
  auto s = InTransaction([&]() -> Status {
    auto exists =
        QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE type = 'table' AND name = ?", {table.name});
    if (!exists) return exists.error();
    if (*exists == 0) {
      if (auto c = ExecScript(table.CreateSql()); !c) return c;
    } else {
      for (const auto& name : table.retired_indexes) {
        if (auto d = Exec("DROP INDEX IF EXISTS \"" + name + "\""); !d) return d.error();
      }
      auto info = Query("SELECT name FROM pragma_table_info(?)", {table.name});
      if (!info) return info.error();
      std::set<std::string> have;
      for (const auto& row : info->rows) have.insert(row[0].AsText());
      for (const auto& c : table.columns) {
        if (have.count(c.column)) continue;
        auto a = ExecScript("ALTER TABLE \"" + table.name + "\" ADD COLUMN \"" + c.column + "\" " + c.Definition(true));
        if (!a) return a;
        if (!c.fill_on_add.empty()) {
          // Its own savepoint: rows that cannot be filled keep the default, and the column
          // stays added.
          auto f = InTransaction([&]() -> Status {
            auto n = Exec("UPDATE \"" + table.name + "\" SET \"" + c.column + "\" = (" + c.fill_on_add + ")");
            if (!n) return n.error();
            return {};
          });
          if (!f) base::log::Error("filling", table.name + "." + c.column, f.error().message);
        }
        if (c.unique) {
          // SQLite cannot add a UNIQUE column; a unique index does the same for new rows once
          // the existing rows (all holding the default) allow it.
          auto u = ExecScript("CREATE UNIQUE INDEX IF NOT EXISTS \"uq_" + table.name + "_" + c.column + "\" ON \"" +
                              table.name + "\" (\"" + c.column + "\")");
          if (!u) base::log::Error("unique index on", table.name + "." + c.column, u.error().message);
        }
      }
    }
    for (const auto& ix : table.indexes) {
      std::string cols;
      for (const auto& c : ix.columns) {
        if (!cols.empty()) cols += ", ";
        // An entry with "(" is an expression from the declaration itself, never outside text.
        cols += c.find('(') != std::string::npos ? c : "\"" + c + "\"";
      }
      if (ix.unique && !ix.fit_rows.empty()) {
        auto have_index =
            QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE type = 'index' AND name = ?",
                       {ix.Name(table.name)});
        if (!have_index) return have_index.error();
        if (*have_index == 0) {
          // Its own savepoint: rows that cannot be made to fit stay as they were.
          auto fit = InTransaction([&]() -> Status { return ExecScript(ix.fit_rows); });
          if (!fit) base::log::Error("fitting the rows of", table.name, "to", ix.Name(table.name), fit.error().message);
        }
      }
      auto x = ExecScript(std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS \"" +
                          ix.Name(table.name) + "\" ON \"" + table.name + "\" (" + cols + ")");
      // A missing index costs speed, not data: report it and keep the table usable.
      if (!x) base::log::Error("index", ix.Name(table.name), x.error().message);
    }
    return {};
  });
  if (!s) return s;
  if (auto pool = CurrentPool()) {
    std::lock_guard plock(pool->mu);
    pool->synced.insert(table.name);
  }
  return {};
}

Status SyncSchema() {
  Status first;
  for (const auto* t : RegisteredTables()) {
    auto s = SyncTable(*t);
    if (!s && first.ok()) first = s;  // one broken table does not keep the others back
  }
  // The kept unread counts, filled from the rows already stored when they are new.
  if (auto s = EnsureUnreadCounters(); !s && first.ok()) first = s;
  return first;
}

Status EnsureTable(const TableSchema& table) {
  // Every store call asks first, so the tables this thread already found synced in the open
  // database are answered without a lock.
  const std::uint64_t serial = g_open_serial.load(std::memory_order_acquire);
  if (serial != 0 && t_synced.serial == serial &&
      std::find(t_synced.names.begin(), t_synced.names.end(), table.name) != t_synced.names.end()) {
    return {};
  }
  auto pool = CurrentPool();
  if (!pool) return NotOpen();
  bool synced = false;
  {
    std::lock_guard lock(pool->mu);
    synced = pool->synced.find(table.name) != pool->synced.end();
  }
  if (!synced) {
    if (auto s = SyncTable(table); !s) return s;
  }
  if (t_synced.serial != pool->serial) {
    t_synced.serial = pool->serial;
    t_synced.names.clear();
  }
  t_synced.names.push_back(table.name);
  return {};
}

std::uint64_t WriteGeneration(std::initializer_list<std::string_view> tables) {
  std::lock_guard lock(g_generation_mu);
  std::uint64_t generation = g_every_table_generation;
  for (auto table : tables) {
    if (auto it = g_table_generation.find(table); it != g_table_generation.end()) generation += it->second;
  }
  return generation;
}

std::uint64_t StatementsStartedOnThisThread() { return t_statements_started; }

std::uint64_t StatementStepsOnThisThread() { return t_statement_steps; }

std::string DateTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace qvx::store
