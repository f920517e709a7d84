// Writes the template database: every store table, created from the entity declarations,
// in a single self-contained file (rollback journal, so no -wal file belongs to it).
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "store/db.hpp"
#include "store/entities.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
    return 2;
  }
  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(tmp + suffix, ec);
  if (auto s = qvx::store::OpenDatabase(tmp, qvx::store::DropChanges); !s) {
    std::fprintf(stderr, "cannot create %s: %s\n", tmp.c_str(), s.error().message.c_str());
    return 1;
  }
  qvx::store::RegisterStoreEntities();
  if (auto s = qvx::store::SyncSchema(); !s) {
    std::fprintf(stderr, "schema: %s\n", s.error().message.c_str());
    return 1;
  }
  qvx::store::CloseDatabase();  // the last connection checkpoints and removes the WAL
  sqlite3* db = nullptr;
  // A plain connection: VACUUM rebuilds every index, so a schema object that needed one of
  // the program's own SQL functions would fail the build here.
  (void)sqlite3_open(tmp.c_str(), &db);
  if (!db ||
      sqlite3_exec(db, "PRAGMA journal_mode=DELETE; VACUUM;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "finish: %s\n", db ? sqlite3_errmsg(db) : "open failed");
    sqlite3_close(db);
    return 1;
  }
  sqlite3_close(db);
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::fprintf(stderr, "rename: %s\n", ec.message().c_str());
    return 1;
  }
  return 0;
}
