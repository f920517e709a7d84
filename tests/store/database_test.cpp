#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.hpp"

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

// Files in the database folder besides the database and its WAL companions.
std::vector<std::string> StrayFiles() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(DatabaseFolder(), ec)) {
    const std::string name = e.path().filename().string();
    if (name != "qvx_db.sqlite" && name != "qvx_db.sqlite-wal" && name != "qvx_db.sqlite-shm") out.push_back(name);
  }
  return out;
}

TEST(InitDatabase, AStartKilledDuringTheCopyLeavesNoDatabaseAndTheNextStartIsClean) {
  testing::TempHome home;
  auto bytes = base::ReadFile(BuiltTemplate());
  ASSERT_TRUE(bytes.ok());
  ASSERT_GT(bytes->size(), 16384u);
  // The template comes through a pipe, so the first start can be held (and killed) with
  // half of it copied.
  const std::string fifo = home.path() + "/template.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("QVX_DB_TEMPLATE", fifo.c_str(), 1);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(initDatabase().ok() ? 0 : 1);

  const int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::size_t half = bytes->size() / 2;
  for (std::size_t done = 0; done < half;) {
    const ssize_t n = write(fd, bytes->data() + done, half - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  // Wait until the half is on disk under the copy's temporary name.
  bool copied_half = false;
  for (int i = 0; i < 400 && !copied_half; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(DatabaseFolder(), ec)) {
      if (e.path().filename().string().rfind("qvx_db.sqlite.copy-", 0) == 0 && e.file_size(ec) >= half) copied_half = true;
    }
    if (!copied_half) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(fd);
  ASSERT_TRUE(copied_half);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(std::filesystem::exists(DatabaseFile()));

  setenv("QVX_DB_TEMPLATE", BuiltTemplate().c_str(), 1);
  ASSERT_TRUE(initDatabase().ok());
  EXPECT_TRUE(CheckDatabase().ok());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE name = 'email'"), 1);
  EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
  unsetenv("QVX_DB_TEMPLATE");
}

TEST(InitDatabase, ADamagedDatabaseIsReportedAndNotServed) {
  struct Case {
    const char* what;
    void (*damage)(const std::string& file);
  } cases[] = {
      {"cut in half", [](const std::string& f) {
         ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(std::filesystem::file_size(f) / 2)), 0);
       }},
      {"overwritten", [](const std::string& f) {
         std::ofstream(f, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
       }},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    setenv("QVX_DB_TEMPLATE", BuiltTemplate().c_str(), 1);
    ASSERT_TRUE(initDatabase().ok()) << c.what;
    CloseDatabase();
    c.damage(DatabaseFile());
    auto s = initDatabase();
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.error().message.find("database check failed"), std::string::npos) << c.what << ": " << s.error().message;
    EXPECT_FALSE(DatabaseIsOpen()) << c.what;
    EXPECT_TRUE(std::filesystem::exists(DatabaseFile())) << c.what;  // kept for the user, not replaced
    unsetenv("QVX_DB_TEMPLATE");
  }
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
