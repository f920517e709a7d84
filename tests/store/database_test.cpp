#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "store/database.hpp"
#include "store/db.hpp"
#include "store/entities.hpp"
#include "store_fixture.hpp"

namespace qvx::store {
namespace {

std::string BuiltTemplate() { return std::string(QVX_TEST_BINARY_DIR) + "/database/qvx_db_structure.sqlite"; }

TEST(InitDatabase, CopiesTheTemplateOnceAndOpensWithSettings) {
  testing::TempHome home;
  setenv("QVX_DB_TEMPLATE", BuiltTemplate().c_str(), 1);
  ASSERT_TRUE(std::filesystem::exists(BuiltTemplate()));
  ASSERT_TRUE(initDatabase().ok());
  const std::string file = DatabaseFile();
  EXPECT_EQ(file, home.path() + "/Library/Application Support/com.velmora.quorvex/database/qvx_db.sqlite");
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto mode = Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->rows[0][0].AsText(), "wal");
  ASSERT_TRUE(Exec("CREATE TABLE marker (x integer)").ok());
  CloseDatabase();

  // A second start keeps the file as it is.
  ASSERT_TRUE(initDatabase().ok());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE name = 'marker'"), 1);
  CloseDatabase();

  // A file the user deleted comes back from the template.
  std::filesystem::remove(file);
  ASSERT_TRUE(initDatabase().ok());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE name = 'marker'"), 0);
  unsetenv("QVX_DB_TEMPLATE");
}

TEST(InitDatabase, AnEmptyTemplateStillYieldsEveryTable) {
  testing::TempHome home;
  const std::string empty = home.path() + "/empty.sqlite";
  { std::ofstream(empty).flush(); }
  setenv("QVX_DB_TEMPLATE", empty.c_str(), 1);
  ASSERT_TRUE(initDatabase().ok());
  for (const auto* t : RegisteredTables()) {
    EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE type = 'table' AND name = ?", {t->name}), 1)
        << t->name;
  }
  unsetenv("QVX_DB_TEMPLATE");
}

TEST(InitDatabase, AMissingTemplateIsAnErrorAndLeavesNoFile) {
  testing::TempHome home;
  setenv("QVX_DB_TEMPLATE", (home.path() + "/nowhere.sqlite").c_str(), 1);
  EXPECT_FALSE(initDatabase().ok());
  EXPECT_FALSE(std::filesystem::exists(DatabaseFile()));
  EXPECT_FALSE(DatabaseIsOpen());
  unsetenv("QVX_DB_TEMPLATE");
}

TEST(InitDatabase, TheTemplateHoldsEveryStoreTable) {
  RegisterStoreEntities();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(BuiltTemplate().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const auto* t : RegisteredTables()) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", -1, &st,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, t->name.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1) << t->name;
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace qvx::store
