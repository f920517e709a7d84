#pragma once
// The one database of the process and raw SQL with bound values.
//
// Connections come from a pool; every connection the pool opens gets the three settings
// (WAL journal, synchronous NORMAL, 60000 ms busy time-out) and the store's SQL functions,
// so a writer waits for another instead of failing. Any thread may run any statement; the
// store keeps no transaction open between calls.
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

// Opens (creating when missing) the database file and makes it the process's database.
// Reopening another path closes the former pool first.
Status OpenDatabase(const std::string& path);
void CloseDatabase();
bool DatabaseIsOpen();
std::string DatabasePath();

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

// Runs `work` with one connection held for its whole length inside BEGIN IMMEDIATE ...
// COMMIT (rolled back when it returns an error). Statements that `work` runs on this
// thread use that connection.
Status InTransaction(const std::function<Status()>& work);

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
