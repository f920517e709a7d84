/*
 * Checks how a database file comes into being, survives an interrupted start, is refused when
 * damaged, and is brought from an earlier schema to the current one. The InitDatabase tests that
 * call initDatabase need a TempHome first, since the database path lies below it, and
 * QVX_DB_TEMPLATE must name the template before the call. The SchemaSync tests open a current
 * file, turn it back into an older shape with SQL, close it and open it again, which runs the
 * migration. ExpectWholeForPlainSqlite then looks at a closed file through a bare SQLite
 * connection.
 */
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

#include "store/conversation.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/entities.hpp"
#include "store/sql_functions.hpp"
#include "store/threading.hpp"
#include "store_fixture.hpp"

namespace qvx::store {
namespace {

std::string BuiltTemplate() { return std::string(QVX_TEST_BINARY_DIR) + "/database/qvx_db_structure.sqlite"; }

TEST(InitDatabase, CopiesTheTemplateOnceAndOpensWithSettings) {
  testing::TempHome home;
  setenv("QVX_DB_TEMPLATE", BuiltTemplate().c_str(), 1);
  ASSERT_TRUE(std::filesystem::exists(BuiltTemplate()));
  ASSERT_TRUE(initDatabase(DropChanges).ok());
  const std::string file = DatabaseFile();
  EXPECT_EQ(file, home.path() + "/Library/Application Support/com.velmora.quorvex/database/qvx_db.sqlite");
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto mode = Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->rows[0][0].AsText(), "wal");
  // The template has no such table, so marker tells a kept file from a new copy: it counts 1 after
  // the second start and 0 once the file was deleted.
  ASSERT_TRUE(Exec("CREATE TABLE marker (x integer)").ok());
  CloseDatabase();

  // A second start keeps the file as it is.
  ASSERT_TRUE(initDatabase(DropChanges).ok());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE name = 'marker'"), 1);
  CloseDatabase();

  // A file the user deleted comes back from the template.
  std::filesystem::remove(file);
  ASSERT_TRUE(initDatabase(DropChanges).ok());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE name = 'marker'"), 0);
  unsetenv("QVX_DB_TEMPLATE");
}

TEST(InitDatabase, AnEmptyTemplateStillYieldsEveryTable) {
  testing::TempHome home;
  // SQLite takes a file of zero bytes as an empty database, so it can serve as a template here and
  // the tables must come from the schema sync that runs at opening.
  const std::string empty = home.path() + "/empty.sqlite";
  { std::ofstream(empty).flush(); }
  setenv("QVX_DB_TEMPLATE", empty.c_str(), 1);
  ASSERT_TRUE(initDatabase(DropChanges).ok());
  for (const auto* t : RegisteredTables()) {
    EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE type = 'table' AND name = ?", {t->name}), 1)
        << t->name;
  }
  unsetenv("QVX_DB_TEMPLATE");
}

TEST(InitDatabase, AMissingTemplateIsAnErrorAndLeavesNoFile) {
  testing::TempHome home;
  setenv("QVX_DB_TEMPLATE", (home.path() + "/nowhere.sqlite").c_str(), 1);
  EXPECT_FALSE(initDatabase(DropChanges).ok());
  // A failed start must not leave a file behind: the next one would find a database and not copy
  // the template.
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
  // The child runs the copy and reads the pipe; it gets no end of file while the parent holds the
  // write end open, so it stays stuck halfway.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // _exit leaves out the exit handlers and buffered output that the child inherited from the test
  // process.
  if (child == 0) _exit(initDatabase(DropChanges).ok() ? 0 : 1);

  // Blocks until the child has opened the pipe for reading, so the child must be forked first.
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
  // The kill must come before close(fd): closing would give the child its end of file, and it
  // could finish with a truncated copy. The result of the wait is asserted later, so that a
  // failure does not leave the child running.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(fd);
  ASSERT_TRUE(copied_half);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The copy has its temporary name until it is complete, so a half never shows up as the
  // database.
  EXPECT_FALSE(std::filesystem::exists(DatabaseFile()));

  setenv("QVX_DB_TEMPLATE", BuiltTemplate().c_str(), 1);
  ASSERT_TRUE(initDatabase(DropChanges).ok());
  EXPECT_TRUE(CheckDatabase().ok());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE name = 'email'"), 1);
  // The half copy left by the killed child has been removed by this start.
  EXPECT_EQ(StrayFiles(), std::vector<std::string>{});
  unsetenv("QVX_DB_TEMPLATE");
}

TEST(InitDatabase, ADamagedDatabaseIsReportedAndNotServed) {
  struct Case {
    const char* what;
    void (*damage)(const std::string& file);
  } cases[] = {
      {"cut in half", [](const std::string& f) {
         // The header survives this damage, so the file still looks like SQLite; the second case
         // has no valid header at all.
         ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(std::filesystem::file_size(f) / 2)), 0);
       }},
      {"overwritten", [](const std::string& f) {
         std::ofstream(f, std::ios::binary | std::ios::trunc) << std::string(8192, 'x');
       }},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    setenv("QVX_DB_TEMPLATE", BuiltTemplate().c_str(), 1);
    ASSERT_TRUE(initDatabase(DropChanges).ok()) << c.what;
    // Closing moves the write-ahead log into the main file, so the damage below hits the complete
    // database.
    CloseDatabase();
    c.damage(DatabaseFile());
    auto s = initDatabase(DropChanges);
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_NE(s.error().message.find("database check failed"), std::string::npos) << c.what << ": " << s.error().message;
    EXPECT_FALSE(DatabaseIsOpen()) << c.what;
    EXPECT_TRUE(std::filesystem::exists(DatabaseFile())) << c.what;  // kept for the user, not replaced
    unsetenv("QVX_DB_TEMPLATE");
  }
}

TEST(InitDatabase, TheTemplateHoldsEveryStoreTable) {
  // No database is opened through the program here, so the table list has to be filled by an
  // explicit call. Reading the template directly keeps schema sync from adding a missing table
  // before the check.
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


// What any SQLite tool makes of a database file: a connection without the program's SQL
// functions runs the full integrity check and writes a message copy.
void ExpectWholeForPlainSqlite(const std::string& file) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << file;
  std::vector<std::string> answers;
  char* err = nullptr;
  const int rc = sqlite3_exec(
      db, "PRAGMA integrity_check",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
        return 0;
      },
      &answers, &err);
  EXPECT_EQ(rc, SQLITE_OK) << file << ": " << (err ? err : "");
  sqlite3_free(err);
  // A sound file answers with the one row "ok"; otherwise the rows describe the problems found.
  EXPECT_EQ(answers, std::vector<std::string>{"ok"}) << file;
  err = nullptr;
  // Writing updates the indexes of email, so an index that calls a program function would fail
  // here with an unknown function. The row stays in the file, so callers must pass a file that may
  // change.
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO email (email_account_id, subject, message_id) VALUES (3, 'Hi', 'plain@x')",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << file << ": " << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(PlainSqlite, TheTemplateAndAStoredDatabaseNeedNoFunctionOfTheProgram) {
  testing::TempHome home;
  const std::string stored = home.path() + "/stored.sqlite";
  ASSERT_TRUE(OpenDatabaseAt(stored, qvx::store::DropChanges).ok());
  QvxEmail e;
  e.EmailAccountId = 3;
  e.Subject = "ΣΊΣΥΦΟΣ report";
  e.MessageId = "m@x";
  ASSERT_TRUE(AddQvxEmail(e).ok());
  CloseDatabase();
  ExpectWholeForPlainSqlite(stored);

  const std::string copy = home.path() + "/template.sqlite";
  // The check inserts a row, so it gets a copy and the built template stays as it was.
  std::filesystem::copy_file(BuiltTemplate(), copy);
  ExpectWholeForPlainSqlite(copy);

  // What plain tools wrote reads back, and threading finds it by subject.
  ASSERT_TRUE(OpenDatabaseAt(stored, qvx::store::DropChanges).ok());
  // The stored capitals ΣΊΣΥΦΟΣ and the query with its final ς fold to the same text, and the
  // leading "Re:" does not count.
  auto found = GetQvxEmailBySubject(3, "Re: σίσυφος REPORT");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(found->MessageId, "m@x");
  EXPECT_TRUE(CheckDatabase().ok());
}

// A database written by an earlier version: the subject index over qvx_fold and attachment
// rows without their account. Schema sync drops that index, fills the new columns from the
// rows already there and keeps every row.
TEST(SchemaSync, AnEarlierDatabaseIsMigratedWithoutLosingRows) {
  testing::TempHome home;
  const std::string file = home.path() + "/earlier.sqlite";
  ASSERT_TRUE(OpenDatabaseAt(file, qvx::store::DropChanges).ok());
  // Both accounts hold sent@x, so this Message-ID alone cannot tell whose attachment row it is.
  QvxEmail mine, theirs;
  mine.EmailAccountId = 1;
  mine.MessageId = "sent@x";
  theirs.EmailAccountId = 2;
  theirs.MessageId = "sent@x";
  ASSERT_TRUE(AddQvxEmail(mine).ok());
  ASSERT_TRUE(AddQvxEmail(theirs).ok());
  QvxEmailData their_content;
  their_content.EmailAccountId = 2;
  their_content.MessageId = "sent@x";
  their_content.Identifier = "c2";
  // Past the copies' ids, so that only the content record has its id.
  ASSERT_TRUE(Exec("INSERT INTO sqlite_sequence (name, seq) SELECT 'qvx_email_data', 50 WHERE NOT EXISTS "
                   "(SELECT 1 FROM sqlite_sequence WHERE name = 'qvx_email_data')").ok());
  // SQLite keeps the last AUTOINCREMENT id in sqlite_sequence, with a row for a table only after
  // its first insert; hence the insert before this update. The content record then gets 51, while
  // the mail copies have 1, 2 and 3, so an email_id of 51 can only mean the content record.
  ASSERT_TRUE(Exec("UPDATE sqlite_sequence SET seq = 50 WHERE name = 'qvx_email_data'").ok());
  ASSERT_TRUE(AddQvxEmailData(their_content).ok());
  ASSERT_GT(their_content.Id, 50);
  QvxEmail lonely;
  lonely.EmailAccountId = 1;
  lonely.MessageId = "only-mine@x";
  ASSERT_TRUE(AddQvxEmail(lonely).ok());

  // The earlier shape, made with the program's connection (which has qvx_fold).
  for (const char* sql : {
           "DROP INDEX idx_email_email_account_id_subject_folded",
           "ALTER TABLE email DROP COLUMN subject_folded",
           "CREATE INDEX idx_email_email_account_id_qvx_fold_subject ON email (email_account_id, qvx_fold(subject))",
           "DROP INDEX idx_email_attachment_message_id_email_account_id",
           "ALTER TABLE email_attachment DROP COLUMN email_account_id",
           "CREATE INDEX idx_email_attachment_message_id ON email_attachment (message_id)",
       }) {
    // Order matters: SQLite refuses to drop a column that an index still uses, so each index goes
    // before its column.
    ASSERT_TRUE(Exec(sql).ok()) << sql;
  }
  // This insert fills the index over qvx_fold, so it needs the program's connection. The row has
  // no folded subject until the sync computes it.
  ASSERT_TRUE(Exec("INSERT INTO email (email_account_id, subject, message_id) VALUES (1, 'ΣΊΣΥΦΟΣ report', 'old@x')").ok());
  struct Row {
    const char* what;
    std::int64_t email_id;
    std::string message_id;
    std::int64_t account;  // expected after the migration
  };
  // The expected account follows from the id where it matches a mail copy or content record, else
  // from the Message-ID if a single account holds it. Row 998 matches no id and sent@x belongs to
  // accounts 1 and 2, so it stays at 0.
  const Row rows[] = {
      {"a copy's row", mine.Id, "sent@x", 1},
      {"a row of the content record that decryption wrote", their_content.Id, "sent@x", 2},
      {"a row whose copy is gone, of a Message-ID only one account holds", 999, "only-mine@x", 1},
      {"a row whose copy is gone, of a Message-ID two accounts hold", 998, "sent@x", 0},
      {"a compose upload", 0, "", 0},
  };
  // The label goes into file_name, which is how the loop after the migration finds each row again.
  for (const auto& r : rows) {
    ASSERT_TRUE(Exec("INSERT INTO email_attachment (email_id, message_id, file_name) VALUES (?, ?, ?)",
                     {r.email_id, r.message_id, std::string(r.what)})
                    .ok());
  }
  CloseDatabase();

  ASSERT_TRUE(OpenDatabaseAt(file, qvx::store::DropChanges).ok());
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE sql LIKE '%qvx_fold%'"), 0);
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM email"), 4);
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM email_attachment"), 5);
  for (const auto& r : rows) {
    auto got = Query("SELECT email_account_id FROM email_attachment WHERE file_name = ?", {std::string(r.what)});
    ASSERT_TRUE(got.ok() && got->rows.size() == 1) << r.what;
    EXPECT_EQ(got->rows[0][0].AsInt(), r.account) << r.what;
  }
  auto folded = Query("SELECT subject_folded FROM email WHERE message_id = 'old@x'");
  ASSERT_TRUE(folded.ok() && folded->rows.size() == 1);
  EXPECT_EQ(folded->rows[0][0].AsText(), FoldCase("σίσυφος report"));

  // The subject look-up finds the old row, through the index on the stored column.
  auto found = GetQvxEmailBySubject(1, "RE: Σίσυφος Report");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->MessageId, "old@x");
  auto plan = Query("EXPLAIN QUERY PLAN SELECT * FROM email WHERE email_account_id = ? AND subject_folded = ? LIMIT 1",
                    {std::int64_t{1}, std::string("x")});
  ASSERT_TRUE(plan.ok());
  std::string details;
  for (const auto& row : plan->rows) details += row.back().AsText() + "\n";
  EXPECT_NE(details.find("USING INDEX idx_email_email_account_id_subject_folded"), std::string::npos) << details;

  // A changed subject is folded again when the copy is written.
  auto copy = GetQvxEmailById(found->Id);
  ASSERT_TRUE(copy.ok());
  copy->Subject = "Ärger";
  ASSERT_TRUE(UpdateQvxEmailById(*copy).ok());
  // The old subject must stop matching; a folded column left as it was would still find the row.
  EXPECT_FALSE(GetQvxEmailBySubject(1, "σίσυφος report").ok());
  ASSERT_TRUE(GetQvxEmailBySubject(1, "ÄRGER").ok());
  CloseDatabase();
  ExpectWholeForPlainSqlite(file);
}

// Thread-folder rows stored before each thread had one row per folder: schema sync folds a
// thread's rows of one folder into its oldest row with their latest send time, gives rows
// their thread's account, and from then on a second row is refused.
TEST(SchemaSync, ThreadFolderRowsAreFoldedToOnePerFolder) {
  testing::TempHome home;
  const std::string file = home.path() + "/earlier.sqlite";
  ASSERT_TRUE(OpenDatabaseAt(file, qvx::store::DropChanges).ok());
  QvxEmailConversation thread, other;
  thread.EmailAccountId = 1;
  other.EmailAccountId = 2;
  ASSERT_TRUE(AddQvxEmailConversation(thread).ok());
  ASSERT_TRUE(AddQvxEmailConversation(other).ok());
  // The unique index has to go before the duplicate rows can be inserted; the plain index takes
  // its place and is checked to be gone after the sync.
  ASSERT_TRUE(Exec("DROP INDEX uq_qvx_email_conversation_folders_conversation_id_folder_id").ok());
  ASSERT_TRUE(Exec("CREATE INDEX idx_qvx_email_conversation_folders_conversation_id_folder_id ON "
                   "qvx_email_conversation_folders (conversation_id, folder_id)").ok());
  struct Row {
    std::int64_t thread, account, folder, time;
  };
  // Inserted in this order the rows get ids 1 to 6. Ids 1, 2 and 3 share thread and folder, so
  // they become row 1 with the largest time, 700, even though row 3 names account 9. Row 5 moves
  // from account 1 to 2, the account of its thread. Thread 77 does not exist.
  for (const Row& r : {Row{thread.Id, 1, 10, 300}, Row{thread.Id, 1, 10, 700}, Row{thread.Id, 9, 10, 500},
                       Row{thread.Id, 1, 20, 100}, Row{other.Id, 1, 10, 400}, Row{77, 3, 10, 50}}) {
    ASSERT_TRUE(Exec("INSERT INTO qvx_email_conversation_folders (conversation_id, email_account_id, folder_id, "
                     "latest_time_sent) VALUES (?, ?, ?, ?)",
                     {r.thread, r.account, r.folder, r.time})
                    .ok());
  }
  CloseDatabase();

  ASSERT_TRUE(OpenDatabaseAt(file, qvx::store::DropChanges).ok());
  auto rows = Query(
      "SELECT id, conversation_id, email_account_id, folder_id, latest_time_sent FROM qvx_email_conversation_folders "
      "ORDER BY id");
  ASSERT_TRUE(rows.ok());
  std::vector<std::vector<std::int64_t>> got;
  for (const auto& row : rows->rows) got.push_back({row[0].AsInt(), row[1].AsInt(), row[2].AsInt(), row[3].AsInt(), row[4].AsInt()});
  EXPECT_EQ(got, (std::vector<std::vector<std::int64_t>>{{1, thread.Id, 1, 10, 700},
                                                         {4, thread.Id, 1, 20, 100},
                                                         {5, other.Id, 2, 10, 400},
                                                         {6, 77, 3, 10, 50}}));  // no thread: kept as it was
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM sqlite_master WHERE name = "
                        "'idx_qvx_email_conversation_folders_conversation_id_folder_id'"),
            0);
  QvxEmailConversationFolder second;
  second.ConversationID = thread.Id;
  second.EmailAccountId = 1;
  second.FolderId = 20;
  // Row 4 already stands for this thread and folder 20, so the unique index turns the insert down.
  EXPECT_FALSE(AddQvxEmailConversationFolder(second).ok());
  // The writes that record a thread in a folder keep its one row and move its time on.
  second.LatestTimeSent = 900;
  ASSERT_TRUE(CreateOrUpdateQvxEmailConversationFolder(second).ok());
  EXPECT_EQ(GetQvxEmailConversationFolderByConversationIdFolderId(1, thread.Id, 20)->LatestTimeSent, 900);
  EXPECT_EQ(*QueryCount("SELECT count(*) AS total FROM qvx_email_conversation_folders"), 4);
  CloseDatabase();
}

}  // namespace
}  // namespace qvx::store
