// Threading cost as the store grows, storing in transactions, and the newest page of one
// folder.
//
// Threads 10,000 arriving messages into stores of 10,000 and of 100,000 copies (half of them
// replies found through References, half new subjects that fall through to the subject
// lookup) and reads the newest 50 copies of one folder of the 100,000-copy store. Prints the
// cost per message at both sizes, their ratio (goal: at most 1.5) and the page time (goal:
// under 5 ms).
//
// Stores 10,000 message headers with their participants and conversations (content record,
// threading, copy, sender and recipient) into a 10,000-copy store in transactions of 500
// messages, and has the sqlite3 shell insert the same rows from a prepared script into the
// same seeded store. Prints the cost per message (goal: under 50 us) and its ratio to the
// shell's. The shell compiles every INSERT anew, so the same rows are also inserted through
// one prepared statement per table on a connection set up as the store's writer: the floor
// that the B-trees and indexes alone set, without any look-up.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "store/conversation.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_data.hpp"
#include "store/recipient.hpp"
#include "store/sql_functions.hpp"
#include "store/threading.hpp"

namespace {

using namespace qvx::store;
namespace fs = std::filesystem;

constexpr int kFolders = 20;

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qvx-store-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// A store of `n` copies of account 1 over kFolders folders, each with its content record
// and a conversation of its own.
void Seed(int n) {
  (void)InTransaction([&]() -> qvx::base::Status {
    for (int i = 0; i < n; ++i) {
      QvxEmailConversation c;
      c.EmailAccountId = 1;
      c.ConversationID = "seed-" + std::to_string(i);
      c.NumMessages = 1;
      (void)AddQvxEmailConversation(c);
      QvxEmail e;
      e.EmailAccountId = 1;
      e.FolderId = 1 + i % kFolders;
      e.QvxUserId = 7;
      e.MessageId = "seed" + std::to_string(i) + "@bench";
      e.Subject = "Seeded subject " + std::to_string(i);
      e.TimeSent = 1700000000 + i;
      e.ConversationID = c.Id;
      e.Identifier = "id" + std::to_string(i);
      (void)AddQvxEmail(e);
      QvxEmailData d;
      d.EmailAccountId = 1;
      d.MessageId = e.MessageId;
      d.References = "<seed" + std::to_string(i / 2) + "@bench>";
      (void)AddQvxEmailData(d);
    }
    return {};
  });
}

// Threads `count` arriving messages and stores each copy; seconds per message.
double ThreadMessages(int store_size, int count) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    MailHeaders h;
    h["Message-ID"] = "<new" + std::to_string(i) + "@bench>";
    h["From"] = "sender" + std::to_string(i % 50) + "@bench";
    h["To"] = "me@bench";
    h["Date"] = "Mon, 1 Jun 2026 10:00:00 +0000";
    std::string subject;
    if (i % 2 == 0) {
      h["References"] = "<seed" + std::to_string((i * 7) % store_size) + "@bench>";
      subject = "Re: Seeded subject " + std::to_string((i * 7) % store_size);
    } else {
      subject = "Brand new topic " + std::to_string(i);
    }
    auto conv = getConversationID(1, 1 + i % kFolders, h, subject);
    QvxEmail e;
    e.EmailAccountId = 1;
    e.FolderId = 1 + i % kFolders;
    e.QvxUserId = 7;
    e.MessageId = "new" + std::to_string(i) + "@bench";
    e.Subject = subject;
    e.ConversationID = conv.ok() ? *conv : 0;
    (void)AddQvxEmail(e);
  }
  std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
  return d.count() / count;
}

// ---- storing in transactions, beside the sqlite3 shell ----

constexpr int kChunk = 500;

// One arriving message as intake and synchronisation store it: its content record, its
// conversation, its copy and its two participants.
qvx::base::Status StoreMessage(int store_size, int i) {
  const std::string id = "new" + std::to_string(i) + "@bench";
  const std::string from = "sender" + std::to_string(i % 50) + "@bench";
  MailHeaders h;
  h["Message-ID"] = "<" + id + ">";
  h["From"] = from;
  h["To"] = "me@bench";
  h["Date"] = "Mon, 1 Jun 2026 10:00:00 +0000";
  std::string subject;
  if (i % 2 == 0) {
    h["References"] = "<seed" + std::to_string((i * 7) % store_size) + "@bench>";
    subject = "Re: Seeded subject " + std::to_string((i * 7) % store_size);
  } else {
    subject = "Brand new topic " + std::to_string(i);
  }
  QvxEmailData d;
  d.EmailAccountId = 1;
  d.MessageId = id;
  d.Identifier = "c" + std::to_string(i);
  d.FromEmailAddress = from;
  d.ToEmailAddress = "me@bench";
  d.Subject = subject;
  d.TimeSent = 1780308000;
  d.References = h["References"];
  if (auto a = AddQvxEmailData(d); !a) return a.error();
  auto conv = getConversationID(1, 1 + i % kFolders, h, subject);
  if (!conv) return conv.error();
  QvxEmail e;
  e.EmailAccountId = 1;
  e.FolderId = 1 + i % kFolders;
  e.QvxUserId = 7;
  e.MessageId = id;
  e.Identifier = "n" + std::to_string(i);
  e.UniqueIdentifier = std::to_string(i + 1);
  e.FromEmailAddress = from;
  e.Subject = subject;
  e.TimeSent = d.TimeSent;
  e.ConversationID = *conv;
  if (auto a = AddQvxEmail(e); !a) return a.error();
  // The participants as intake stores them.
  return StoreMessageParticipants(id, {{from, from, "From"}, {"me@bench", "me@bench", "To"}});
}

const char* const kStoredTables[] = {"qvx_email_data", "qvx_email_conversations", "qvx_email_conversation_folders",
                                     "email", "email_user", "recipient_email"};

std::int64_t MaxId(const std::string& table) {
  auto r = Query("SELECT COALESCE(MAX(id), 0) AS m FROM \"" + table + "\"");
  return r && !r->rows.empty() ? r->rows[0][0].AsInt() : 0;
}

std::string Literal(const Value& v) {
  if (v.IsNull()) return "NULL";
  if (v.IsInt()) return std::to_string(v.AsInt());
  if (v.IsReal()) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v.AsReal());
    return buf;
  }
  std::string out = "'";
  for (char c : v.AsText()) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Processor time, which a loaded machine disturbs far less than the clock on the wall.
double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ChildrenCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct ChunkedFigures {
  double store_us = 0;      // per message, the store, wall clock
  double shell_us = 0;      // per message, sqlite3 inserting the same rows, wall clock
  double store_cpu_us = 0;  // the same two in processor time
  double shell_cpu_us = 0;
  double floor_us = 0;      // per message, the same rows through prepared statements
  double floor_cpu_us = 0;
  double plain_floor_us = 0;  // the same with plain INSERT, which keeps a statement journal
  double plain_floor_cpu_us = 0;
  bool ok = false;
};
ChunkedFigures g_chunked;

// The rows one chunk added: per stored table, its rows in id order.
using ChunkRows = std::vector<std::vector<Values>>;

ChunkRows RowsAdded(const std::vector<std::int64_t>& before, const std::vector<std::int64_t>& after) {
  ChunkRows out(std::size(kStoredTables));
  for (std::size_t t = 0; t < std::size(kStoredTables); ++t) {
    auto rows = Query("SELECT * FROM \"" + std::string(kStoredTables[t]) + "\" WHERE id > ? AND id <= ? ORDER BY id",
                      {before[t], after[t]});
    if (rows) out[t] = std::move(rows->rows);
  }
  return out;
}

// The chunk as INSERT statements with their values written out, in one transaction.
void AppendChunkScript(std::string& script, const ChunkRows& chunk) {
  script += "BEGIN;\n";
  for (std::size_t t = 0; t < chunk.size(); ++t) {
    for (const auto& row : chunk[t]) {
      script += "INSERT OR FAIL INTO \"" + std::string(kStoredTables[t]) + "\" VALUES (";
      for (std::size_t c = 0; c < row.size(); ++c) script += (c ? ", " : "") + Literal(row[c]);
      script += ");\n";
    }
  }
  script += "COMMIT;\n";
}

bool Step(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool BindRow(sqlite3_stmt* st, const Values& row) {
  for (std::size_t c = 0; c < row.size(); ++c) {
    const int i = static_cast<int>(c) + 1;
    const Value& v = row[c];
    int rc = SQLITE_OK;
    if (v.IsNull()) {
      rc = sqlite3_bind_null(st, i);
    } else if (v.IsInt()) {
      rc = sqlite3_bind_int64(st, i, v.AsInt());
    } else if (v.IsReal()) {
      rc = sqlite3_bind_double(st, i, v.AsReal());
    } else {
      rc = sqlite3_bind_text64(st, i, v.TextPtr()->data(), v.TextPtr()->size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return false;
  }
  return true;
}

// Inserts the chunks through one prepared statement per table (`verb` INTO ...), on a
// connection with the writer's settings and SQL functions; fills `us` and `cpu_us` per message.
bool InsertPrepared(const std::string& path, const std::vector<ChunkRows>& chunks, int messages,
                    const std::string& verb, double& us, double& cpu_us) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  InstallSqlFunctions(db);
  bool ok = Step(db, "PRAGMA journal_mode=WAL") && Step(db, "PRAGMA synchronous=NORMAL") &&
            Step(db, "PRAGMA cache_size=-65536") && Step(db, "PRAGMA temp_store=MEMORY");
  std::vector<sqlite3_stmt*> inserts(std::size(kStoredTables), nullptr);
  double seconds = 0, cpu = 0;
  for (const auto& chunk : chunks) {
    if (!ok) break;
    const double c0 = ThreadCpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    ok = Step(db, "BEGIN IMMEDIATE");
    for (std::size_t t = 0; ok && t < chunk.size(); ++t) {
      for (const auto& row : chunk[t]) {
        if (!inserts[t]) {
          const std::string sql = verb + " INTO \"" + std::string(kStoredTables[t]) + "\" VALUES (" +
                                  Placeholders(row.size()) + ")";
          ok = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &inserts[t], nullptr) == SQLITE_OK;
        }
        ok = ok && BindRow(inserts[t], row) && sqlite3_step(inserts[t]) == SQLITE_DONE;
        if (inserts[t]) sqlite3_reset(inserts[t]);
        if (!ok) break;
      }
    }
    ok = ok && Step(db, "COMMIT");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += ThreadCpuSeconds() - c0;
  }
  for (auto* st : inserts) sqlite3_finalize(st);
  sqlite3_close(db);
  us = seconds / messages * 1e6;
  cpu_us = cpu / messages * 1e6;
  return ok;
}

void BM_StoreInChunksBesideSqlite3(benchmark::State& state) {
  constexpr int kSeed = 10000, kMessages = 10000;
  for (auto _ : state) {
    const std::string dir = TempDir();
    const std::string db = dir + "/bench.sqlite", baseline = dir + "/baseline.sqlite";
    (void)OpenDatabaseAt(db, qvx::store::DropChanges);
    Seed(kSeed);
    CloseDatabase();  // the last connection checkpoints: the file alone holds the seeded store
    fs::copy_file(db, baseline);
    const std::string prepared = dir + "/prepared.sqlite", plain = dir + "/plain.sqlite";
    fs::copy_file(db, prepared);
    fs::copy_file(db, plain);
    (void)OpenDatabaseAt(db, qvx::store::DropChanges);
    std::vector<ChunkRows> chunks;

    std::string script = "PRAGMA synchronous=NORMAL;\nPRAGMA temp_store=MEMORY;\n";
    std::vector<std::int64_t> before;
    for (const char* t : kStoredTables) before.push_back(MaxId(t));
    double seconds = 0, cpu = 0;
    bool ok = true;
    for (int start = 0; start < kMessages; start += kChunk) {
      const double c0 = ThreadCpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      auto s = InTransaction([&]() -> qvx::base::Status {
        for (int i = start; i < start + kChunk; ++i) {
          if (auto m = StoreMessage(kSeed, i); !m) return m;
        }
        return {};
      });
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu += ThreadCpuSeconds() - c0;
      if (!s) {
        std::fprintf(stderr, "store failed: %s\n", s.error().message.c_str());
        ok = false;
        break;
      }
      std::vector<std::int64_t> after;
      for (const char* t : kStoredTables) after.push_back(MaxId(t));
      chunks.push_back(RowsAdded(before, after));
      AppendChunkScript(script, chunks.back());
      before = std::move(after);
    }
    CloseDatabase();

    // The shell works on the same schema: no index of the store needs a function of ours.
    const std::string script_path = dir + "/insert.sql";
    std::ofstream(script_path) << script;
    const std::string run = "sqlite3 -bail '" + baseline + "' < '" + script_path + "'";
    double shell_seconds = 0, shell_cpu = 0;
    {
      const double c0 = ChildrenCpuSeconds();
      auto t0 = std::chrono::steady_clock::now();
      ok = std::system(run.c_str()) == 0 && ok;
      shell_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      shell_cpu = ChildrenCpuSeconds() - c0;
    }
    // The store's own verb (no statement journal under the count triggers), and plain INSERT
    // as the floor was first measured.
    ok = InsertPrepared(prepared, chunks, kMessages, "INSERT OR FAIL", g_chunked.floor_us, g_chunked.floor_cpu_us) &&
         ok;
    ok = InsertPrepared(plain, chunks, kMessages, "INSERT", g_chunked.plain_floor_us, g_chunked.plain_floor_cpu_us) &&
         ok;
    fs::remove_all(dir);
    g_chunked.store_us = seconds / kMessages * 1e6;
    g_chunked.shell_us = shell_seconds / kMessages * 1e6;
    g_chunked.store_cpu_us = cpu / kMessages * 1e6;
    g_chunked.shell_cpu_us = shell_cpu / kMessages * 1e6;
    g_chunked.ok = ok;
    state.SetIterationTime(seconds);
  }
  state.counters["us_per_message"] = g_chunked.store_us;
  state.counters["sqlite3_us_per_message"] = g_chunked.shell_us;
  state.counters["ratio_to_sqlite3"] = g_chunked.shell_us > 0 ? g_chunked.store_us / g_chunked.shell_us : 0;
  state.counters["cpu_us_per_message"] = g_chunked.store_cpu_us;
  state.counters["sqlite3_cpu_us_per_message"] = g_chunked.shell_cpu_us;
  state.counters["prepared_us_per_message"] = g_chunked.floor_us;
}
BENCHMARK(BM_StoreInChunksBesideSqlite3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double PerMessage(int store_size) {
  const std::string dir = TempDir();
  (void)OpenDatabaseAt(dir + "/bench.sqlite", qvx::store::DropChanges);
  Seed(store_size);
  double per = ThreadMessages(store_size, 10000);
  CloseDatabase();
  fs::remove_all(dir);
  return per;
}

void BM_FolderPage(benchmark::State& state) {
  const std::string dir = TempDir();
  (void)OpenDatabaseAt(dir + "/bench.sqlite", qvx::store::DropChanges);
  Seed(100000);
  ListQuery q;
  q.query = {{"FolderId", 3}, {"QvxUserId", 7}};
  q.sortby = {"TimeSent"};
  q.order = {"desc"};
  q.limit = 50;
  for (auto _ : state) {
    auto page = GetAllQvxEmail(q);
    benchmark::DoNotOptimize(page);
  }
  CloseDatabase();
  fs::remove_all(dir);
}
BENCHMARK(BM_FolderPage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qvx::base::SetRuntimeKey("qvx_mail_dir", fs::temp_directory_path().string());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The two figures the store promises, printed plainly.
  double small = PerMessage(10000);
  double large = PerMessage(100000);
  const std::string dir = TempDir();
  (void)OpenDatabaseAt(dir + "/bench.sqlite", qvx::store::DropChanges);
  Seed(100000);
  ListQuery q;
  q.query = {{"FolderId", 3}, {"QvxUserId", 7}};
  q.sortby = {"TimeSent"};
  q.order = {"desc"};
  q.limit = 50;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) (void)GetAllQvxEmail(q);
  std::chrono::duration<double, std::milli> page = std::chrono::steady_clock::now() - start;
  CloseDatabase();
  fs::remove_all(dir);
  std::printf("threading: %.1f us/message at 10,000 copies, %.1f us/message at 100,000 copies, ratio %.2f (goal <= 1.5)\n",
              small * 1e6, large * 1e6, large / small);
  std::printf("folder page (newest 50 of one folder, 100,000 copies): %.3f ms (goal < 5 ms)\n", page.count() / 100);
  if (g_chunked.ok) {
    std::printf("storing in transactions of %d (headers, participants, conversations; 10,000 messages): %.1f us/message "
                "(goal < 50 us), sqlite3 inserting the same rows from a script: %.1f us/message, ratio %.2f; "
                "processor time %.1f us/message against %.1f, ratio %.2f\n",
                kChunk, g_chunked.store_us, g_chunked.shell_us, g_chunked.store_us / g_chunked.shell_us,
                g_chunked.store_cpu_us, g_chunked.shell_cpu_us, g_chunked.store_cpu_us / g_chunked.shell_cpu_us);
    std::printf("  the same rows through one prepared statement per table (INSERT OR FAIL, as the store), no look-ups: "
                "%.1f us/message "
                "(processor %.1f), the store's ratio to it %.2f\n",
                g_chunked.floor_us, g_chunked.floor_cpu_us, g_chunked.store_us / g_chunked.floor_us);
    std::printf("  the same rows through plain INSERT statements (a statement journal each under the count triggers): "
                "%.1f us/message (processor %.1f), the store's ratio to it %.2f\n",
                g_chunked.plain_floor_us, g_chunked.plain_floor_cpu_us, g_chunked.store_us / g_chunked.plain_floor_us);
  } else if (g_chunked.store_us > 0) {
    std::printf("storing in transactions of %d: %.1f us/message (goal < 50 us); the sqlite3 comparison failed\n", kChunk,
                g_chunked.store_us);
  }
  benchmark::Shutdown();
  return 0;
}
