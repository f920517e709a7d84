#pragma once
// The one database of the process and raw SQL with bound values.
//
// One write connection, used under the store's write lock (a statement at a time, or a whole
// transaction), so writers of this process queue instead of spinning on SQLITE_BUSY; reads
// go to a pool of query-only connections, which WAL lets run beside the writer. Every
// connection gets the settings (WAL journal, synchronous NORMAL, 60000 ms busy time-out,
// temporary storage in memory) and the store's SQL functions, and keeps its prepared statements for reuse. Any thread may run
// any statement; the store keeps no transaction open between calls.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "store/schema.hpp"
#include "store/value.hpp"

namespace qvx::store {

using base::Result;
using base::Status;

// What the database's writes announce (store/changes.hpp), and who hears it.
struct Change;
using ChangeListener = std::function<void(const Change&)>;
// The listener of a database whose changes nobody watches (tools, benchmarks, tests of other
// things).
void DropChanges(const Change& change);

// Opens (creating when missing) the database file and makes it the process's database, its
// announced changes going to `listener` (which must not be empty: DropChanges for a database
// nobody watches). Reopening another path closes the former pool first.
Status OpenDatabase(const std::string& path, ChangeListener listener);
// The open database's listener; empty while none is open.
ChangeListener OpenDatabaseChangeListener();
void CloseDatabase();
bool DatabaseIsOpen();
std::string DatabasePath();
// The engine's quick check of the whole file: an error unless it answers "ok".
Status CheckDatabase();

// Raw statements. Every value is bound to one "?"; the count of values must equal the count
// of placeholders (a mismatch is an error, not a silent NULL).
// Exec returns the number of rows the statement changed.
Result<std::int64_t> Exec(std::string_view sql, const Values& args = {});
Result<QueryResult> Query(std::string_view sql, const Values& args = {});
// A count statement whose count column is named "total".
Result<std::int64_t> QueryCount(std::string_view sql, const Values& args = {});
// Runs several statements without values (schema work).
Status ExecScript(std::string_view sql);
// An INSERT: returns the new row id.
Result<std::int64_t> Insert(std::string_view sql, const Values& args);
// "?, ?, ?" for an IN list of n values (n >= 1).
std::string Placeholders(std::size_t n);

// Runs `work` as one transaction: the write lock and the writer are held for its whole
// length inside BEGIN IMMEDIATE ... COMMIT, rolled back when it returns an error or throws.
// Every statement `work` runs on this thread (reads included) uses that connection. A call
// inside another one is a savepoint: its failure undoes only its own writes and is returned
// to the outer work. Keep `work` to store operations: no network, no waiting on another
// thread that writes (it would wait for this lock). Builds with writer checks stop the process
// when a network call starts inside `work`.
Status InTransaction(const std::function<Status()>& work);
// As InTransaction, but inside a transaction of this thread `work` simply runs as part of it,
// without a savepoint of its own (a savepoint copies every page it touches). Only for work
// that writes nothing before a failure it returns: a look-up and one insert or update (one
// statement fails whole), as the find-or-create steps do.
Status JoinOrBeginTransaction(const std::function<Status()>& work);
// Runs `step` once the outermost transaction of this thread has committed (files removed only
// when the rows that name them are gone); dropped when that transaction, or the savepoint
// it was added in, rolls back. Outside a transaction it runs at once.
void AfterCommit(std::function<void()> step);

// The tables that schema sync knows. A table registers itself the first time its
// declaration is built (see mapper.hpp); RegisterTable may also be called directly.
void RegisterTable(const TableSchema* table);
std::vector<const TableSchema*> RegisteredTables();

// Schema sync: creates every missing registered table, adds every missing column (with a
// default), creates missing indexes; never drops or alters anything.
Status SyncSchema();
Status SyncTable(const TableSchema& table);
// Syncs the table once per open database (the generic operations call it, so a table
// declared after start-up still exists when first used).
Status EnsureTable(const TableSchema& table);

// "YYYY-MM-DD HH:MM:SS" in UTC, the form date-time columns hold.
std::string DateTimeNow();

}  // namespace qvx::store
