#pragma once
// Database start-up: the per-user database file (copied from the installed template on the
// first start), its registration with the store, the connection settings and schema sync.
#include <string>

#include "base/result.hpp"
#include "store/db.hpp"

namespace qvx::store {

// AppUserConfigDir/database and .../database/qvx_db.sqlite.
std::string DatabaseFolder();
std::string DatabaseFile();

// The installed template: "database/qvx_db_structure.sqlite" beside the executable (inside
// the bundle's Resources for BuildMode "MacApp"); the setting QVX_DB_TEMPLATE names
// another file.
std::string TemplatePath();

// Makes the database ready: copies the template when the file is missing (under a temporary
// name, synced, then renamed, so a killed first start leaves no half-written database),
// opens the pool (WAL, synchronous NORMAL, busy_timeout 60000 on every connection), checks
// the file, registers the store's entities and syncs the schema. Returns an error when the
// template cannot be copied, the database cannot be opened or fails its check ("DB
// initialization failed" is logged for the latter two, and the database is left closed;
// start-up ends the process). A failed sync is logged ("Migration error:") and start-up
// goes on. The database's announced changes go to `listener`.
base::Status initDatabase(ChangeListener listener);

// Opens (creating) a database at `path` and syncs every registered table, without the
// template or the user's folder: for tools, benchmarks and tests.
base::Status OpenDatabaseAt(const std::string& path, ChangeListener listener);

}  // namespace qvx::store
