#include "store/db.hpp"

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "store/sql_functions.hpp"

namespace qvx::store {
namespace {

using base::MakeError;

constexpr int kBusyTimeoutMs = 60000;
constexpr std::size_t kMaxIdleConnections = 8;

// The pool of one open database. Connections are opened on demand and handed back after
// each operation; the lock guards `idle` and `synced`.
struct Pool {
  std::string path;
  std::mutex mu;
  std::vector<std::unique_ptr<SQLite::Database>> idle;
  std::set<std::string> synced;  // tables EnsureTable has brought up to date
};

std::mutex g_pool_mu;  // guards g_pool (the pointer, not the pool)
std::shared_ptr<Pool> g_pool;

// Schema work is serialised so two threads never add the same column at once.
std::recursive_mutex g_schema_mu;

// The connection a transaction holds on this thread (statements inside it use it).
thread_local SQLite::Database* t_tx_conn = nullptr;

void ApplyConnectionSettings(SQLite::Database& db) {
  // The busy handler first, so the journal switch itself waits behind a writer.
  db.setBusyTimeout(kBusyTimeoutMs);
  struct Setting {
    const char* sql;
    const char* failure;
  };
  static const Setting kSettings[] = {
      {"PRAGMA journal_mode=WAL;", "Failed to Exec PRAGMA journal_mode:"},
      {"PRAGMA synchronous=NORMAL;", "Failed to Exec PRAGMA synchronous:"},
      {"PRAGMA busy_timeout=60000;", "Failed to Exec PRAGMA busy_timeout:"},
  };
  for (const auto& s : kSettings) {
    char* err = nullptr;
    if (sqlite3_exec(db.getHandle(), s.sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::fprintf(stderr, "%s %s\n", s.failure, err ? err : "unknown error");
      sqlite3_free(err);
    }
  }
  InstallSqlFunctions(db.getHandle());
}

std::shared_ptr<Pool> CurrentPool() {
  std::lock_guard lock(g_pool_mu);
  return g_pool;
}

// One connection borrowed from the pool for the length of one operation.
class Conn {
 public:
  static Result<Conn> Acquire() {
    if (t_tx_conn) return Conn(nullptr, t_tx_conn);
    auto pool = CurrentPool();
    if (!pool) return MakeError("database is not open", base::ErrorKind::kDb);
    {
      std::lock_guard lock(pool->mu);
      if (!pool->idle.empty()) {
        auto db = std::move(pool->idle.back());
        pool->idle.pop_back();
        return Conn(pool, db.release());
      }
    }
    try {
      auto db = std::make_unique<SQLite::Database>(pool->path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      ApplyConnectionSettings(*db);
      return Conn(pool, db.release());
    } catch (const std::exception& e) {
      return MakeError(e.what(), base::ErrorKind::kDb);
    }
  }
  Conn(Conn&& o) noexcept : pool_(std::move(o.pool_)), db_(o.db_) { o.db_ = nullptr; }
  Conn& operator=(Conn&&) = delete;
  ~Conn() {
    if (!pool_ || !db_) return;  // borrowed from a transaction, or moved from
    std::unique_ptr<SQLite::Database> db(db_);
    std::lock_guard lock(pool_->mu);
    if (pool_->idle.size() < kMaxIdleConnections) pool_->idle.push_back(std::move(db));
  }
  sqlite3* handle() const { return db_->getHandle(); }
  SQLite::Database& db() const { return *db_; }

 private:
  Conn(std::shared_ptr<Pool> pool, SQLite::Database* db) : pool_(std::move(pool)), db_(db) {}
  std::shared_ptr<Pool> pool_;  // null when the connection belongs to a transaction
  SQLite::Database* db_;
};

base::Error DbError(sqlite3* h, std::string_view context = {}) {
  std::string msg = sqlite3_errmsg(h);
  if (!context.empty()) msg = std::string(context) + ": " + msg;
  return MakeError(std::move(msg), base::ErrorKind::kDb);
}

// A prepared statement with its values bound; finalised on destruction.
class Stmt {
 public:
  ~Stmt() { sqlite3_finalize(stmt_); }
  static Result<std::unique_ptr<Stmt>> Prepare(sqlite3* h, std::string_view sql, const Values& args) {
    auto s = std::unique_ptr<Stmt>(new Stmt());
    if (sqlite3_prepare_v2(h, sql.data(), static_cast<int>(sql.size()), &s->stmt_, nullptr) != SQLITE_OK) {
      return DbError(h);
    }
    int want = s->stmt_ ? sqlite3_bind_parameter_count(s->stmt_) : 0;
    if (want != static_cast<int>(args.size())) {
      return MakeError("statement has " + std::to_string(want) + " placeholders but " + std::to_string(args.size()) +
                           " values were given",
                       base::ErrorKind::kDb);
    }
    for (int i = 0; i < want; ++i) {
      const Value& v = args[static_cast<std::size_t>(i)];
      int rc = SQLITE_OK;
      if (v.IsNull()) {
        rc = sqlite3_bind_null(s->stmt_, i + 1);
      } else if (v.IsInt()) {
        rc = sqlite3_bind_int64(s->stmt_, i + 1, v.AsInt());
      } else if (v.IsReal()) {
        rc = sqlite3_bind_double(s->stmt_, i + 1, v.AsReal());
      } else {
        const std::string* t = v.TextPtr();
        rc = sqlite3_bind_text64(s->stmt_, i + 1, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) return DbError(h);
    }
    return s;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  Stmt() = default;
  sqlite3_stmt* stmt_ = nullptr;
};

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

// Runs a statement to its end; collects rows when `out` is given.
Status Run(sqlite3* h, std::string_view sql, const Values& args, QueryResult* out) {
  auto st = Stmt::Prepare(h, sql, args);
  if (!st) return st.error();
  sqlite3_stmt* s = (*st)->get();
  if (!s) return {};  // empty statement
  if (out) {
    int n = sqlite3_column_count(s);
    out->columns.clear();
    for (int c = 0; c < n; ++c) out->columns.emplace_back(sqlite3_column_name(s, c));
  }
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return DbError(h);
    if (out) {
      Values row;
      row.reserve(out->columns.size());
      for (int c = 0; c < static_cast<int>(out->columns.size()); ++c) row.push_back(ColumnValue(s, c));
      out->rows.push_back(std::move(row));
    }
  }
}

}  // namespace

Status OpenDatabase(const std::string& path) {
  auto pool = std::make_shared<Pool>();
  pool->path = path;
  {
    std::lock_guard lock(g_pool_mu);
    g_pool = pool;
  }
  // Open one connection now so a file that cannot be opened fails here, not later.
  auto conn = Conn::Acquire();
  if (!conn) {
    CloseDatabase();
    return conn.error();
  }
  return {};
}

void CloseDatabase() {
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lock(g_pool_mu);
    old.swap(g_pool);
  }
  // Connections still borrowed close when their operation hands them back.
}

bool DatabaseIsOpen() { return CurrentPool() != nullptr; }

std::string DatabasePath() {
  auto pool = CurrentPool();
  return pool ? pool->path : std::string();
}

Result<std::int64_t> Exec(std::string_view sql, const Values& args) {
  auto conn = Conn::Acquire();
  if (!conn) return conn.error();
  if (auto s = Run(conn->handle(), sql, args, nullptr); !s) return s.error();
  return static_cast<std::int64_t>(sqlite3_changes(conn->handle()));
}

Result<QueryResult> Query(std::string_view sql, const Values& args) {
  auto conn = Conn::Acquire();
  if (!conn) return conn.error();
  QueryResult r;
  if (auto s = Run(conn->handle(), sql, args, &r); !s) return s.error();
  return r;
}

Result<std::int64_t> QueryCount(std::string_view sql, const Values& args) {
  auto r = Query(sql, args);
  if (!r) return r.error();
  int c = r->ColumnIndex("total");
  if (c < 0 || r->rows.empty()) return static_cast<std::int64_t>(0);
  return r->rows.front()[static_cast<std::size_t>(c)].AsInt();
}

Status ExecScript(std::string_view sql) {
  auto conn = Conn::Acquire();
  if (!conn) return conn.error();
  char* err = nullptr;
  std::string text(sql);
  if (sqlite3_exec(conn->handle(), text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    return MakeError(msg, base::ErrorKind::kDb);
  }
  return {};
}

Result<std::int64_t> Insert(std::string_view sql, const Values& args) {
  auto conn = Conn::Acquire();
  if (!conn) return conn.error();
  if (auto s = Run(conn->handle(), sql, args, nullptr); !s) return s.error();
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn->handle()));
}

std::string Placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

Status InTransaction(const std::function<Status()>& work) {
  if (t_tx_conn) return work();  // already inside one: join it
  auto conn = Conn::Acquire();
  if (!conn) return conn.error();
  sqlite3* h = conn->handle();
  if (sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return DbError(h, "begin");
  t_tx_conn = &conn->db();
  Status result;
  try {
    result = work();
  } catch (...) {
    t_tx_conn = nullptr;
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  t_tx_conn = nullptr;
  if (!result) {
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
  }
  if (sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    auto e = DbError(h, "commit");
    sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  }
  return {};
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
  std::lock_guard lock(g_schema_mu);
  auto exists = QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE type = 'table' AND name = ?", {table.name});
  if (!exists) return exists.error();
  if (*exists == 0) {
    if (auto s = ExecScript(table.CreateSql()); !s) return s;
  } else {
    auto info = Query("SELECT name FROM pragma_table_info(?)", {table.name});
    if (!info) return info.error();
    std::set<std::string> have;
    for (const auto& row : info->rows) have.insert(row[0].AsText());
    for (const auto& c : table.columns) {
      if (have.count(c.column)) continue;
      auto s = ExecScript("ALTER TABLE \"" + table.name + "\" ADD COLUMN \"" + c.column + "\" " + c.Definition(true));
      if (!s) return s;
      if (c.unique) {
        // SQLite cannot add a UNIQUE column; a unique index does the same for new rows once
        // the existing rows (all holding the default) allow it.
        auto u = ExecScript("CREATE UNIQUE INDEX IF NOT EXISTS \"uq_" + table.name + "_" + c.column + "\" ON \"" +
                            table.name + "\" (\"" + c.column + "\")");
        if (!u) std::fprintf(stderr, "unique index on %s.%s: %s\n", table.name.c_str(), c.column.c_str(), u.error().message.c_str());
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
    auto s = ExecScript(std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS \"" +
                        ix.Name(table.name) + "\" ON \"" + table.name + "\" (" + cols + ")");
    if (!s) {
      // A missing index costs speed, not data: report it and keep the table usable.
      std::fprintf(stderr, "index %s: %s\n", ix.Name(table.name).c_str(), s.error().message.c_str());
    }
  }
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
  return first;
}

Status EnsureTable(const TableSchema& table) {
  auto pool = CurrentPool();
  if (!pool) return MakeError("database is not open", base::ErrorKind::kDb);
  {
    std::lock_guard lock(pool->mu);
    if (pool->synced.count(table.name)) return {};
  }
  return SyncTable(table);
}

std::string DateTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace qvx::store
