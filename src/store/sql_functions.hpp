#pragma once
// SQL functions every connection of the store gets (installed when the pool opens it).
#include <string>
#include <string_view>

struct sqlite3;

namespace qvx::store {

// Installs "qvx_fold(text)": full Unicode case folding, so subjects in any script compare
// without regard to letter case ("ΣΊΣΥΦΟΣ" and "σίσυφος" fold alike; SQLite's own lower()
// knows ASCII only). Statements of this program may call it; no schema object may (no
// index, view, trigger or generated column), so that any SQLite tool can check and write
// the database.
void InstallSqlFunctions(sqlite3* db);

// The same folding in C++.
std::string FoldCase(std::string_view utf8);

}  // namespace qvx::store
