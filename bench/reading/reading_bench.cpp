// The folder listing handlers over a large store.
//
// 100,000 copies in 20 folders, each with its content record and conversation; the listed
// folder's copies have part files of their own (most 2-8 KB of HTML, one in five a 300 KB
// newsletter, one in ten with attachment rows), the other folders share a few files. Senders
// are the user's own address, contacts with a friendship, and strangers. Times the handlers of
// /api/folders/:id and /:id/conversations for pages 1 and 40 of 50 (100 per page), cold (empty
// preview cache) and warm (the median of seven runs), the unread counts (right after a write
// that changes them, and again) and the encrypted count. Beside each time it prints the time
// of the same statements (recorded with their values while the handler ran) run through the
// sqlite3 library directly on the same file, and the ratio of the two: this machine's speed
// drifts by half within minutes, so the ratio is the figure to compare between runs. Prints ms
// (and the processor time of the warm runs) and the statements of each page. Goal: warm page 1
// under 5 ms; the statements of a page do not grow with its size.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "jobs/request_queues.hpp"
#include "reading/folder_api.hpp"
#include "reading/folder_queries.hpp"
#include "reading/unread_count.hpp"
#include "store/conversation.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/db_watch.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/friendship.hpp"
#include "store/qvx_user.hpp"
#include "statement_replay.hpp"
#include "web/http.hpp"

namespace {

using namespace qvx;
namespace fs = std::filesystem;

constexpr int kCopies = 100000;
constexpr int kFolders = 20;
constexpr int kPageSize = 100;
constexpr std::int64_t kUser = 4242;

std::string dir;
std::int64_t account_id = 0;
std::string folder_identifier;

std::string Html(std::size_t bytes, int seed) {
  std::string out = "<html><body>";
  while (out.size() < bytes) out += "<p>Line " + std::to_string(seed) + " of the message text, with <b>some</b> markup.</p>\n";
  return out + "</body></html>";
}

void SignIn() {
  store::OauthAccessToken t;
  t.ResourceOwnerId = kUser;
  store::SetCurrentOauthAccessToken(t);
}

// QVX_BENCH_REUSE names a directory that an earlier run kept (QVX_BENCH_KEEP): its store is
// read again instead of seeding a new one, so profiling sees the pages alone.
bool Reuse() {
  const char* kept = std::getenv("QVX_BENCH_REUSE");
  if (!kept || !*kept) return false;
  dir = kept;
  if (!store::OpenDatabaseAt(dir + "/bench.sqlite", qvx::store::DropChanges)) return false;
  auto account = store::Query("SELECT id FROM email_account WHERE email_account_email = 'me@example.org'");
  if (!account || account->rows.empty()) return false;
  account_id = account->rows.front()[0].AsInt();
  folder_identifier = "folder-0";
  SignIn();
  return true;
}

void Seed() {
  dir = [] {
    std::string t = (fs::temp_directory_path() / "qvx-reading-bench-XXXXXX").string();
    return std::string(mkdtemp(t.data()));
  }();
  (void)store::OpenDatabaseAt(dir + "/bench.sqlite", qvx::store::DropChanges);
  store::QvxUser me;
  me.QvxId = kUser;
  (void)store::AddQvxUser(me);
  store::EmailAccount a;
  a.EmailAccountEmail = "me@example.org";
  a.EmailAccountQvxUserId = kUser;
  a.EmailAccountEnabled = 1;
  account_id = *store::AddEmailAccount(a);
  for (int c = 0; c < 20; ++c) {  // contacts: their addresses and friendships
    store::QvxUser u;
    u.QvxId = 10000 + c;
    u.MediumAvatarUrl = "https://example.org/a.png";
    auto id = *store::AddQvxUser(u);
    store::EmailAccount ca;
    ca.EmailAccountEmail = "contact" + std::to_string(c) + "@example.net";
    ca.EmailAccountQvxUserId = u.QvxId;
    (void)store::AddEmailAccount(ca);
    store::Friendship f;
    f.UserId = me.Id ? me.Id : 1;
    f.FriendUserId = id;
    f.TrustLevel = "full";
    (void)store::AddFriendship(f);
  }
  std::vector<std::int64_t> folders;
  for (int i = 0; i < kFolders; ++i) {
    store::EmailFolder f;
    f.Name = f.FullName = "F" + std::to_string(i);
    f.Identifier = "folder-" + std::to_string(i);
    f.FolderEmailAccountId = account_id;
    f.QvxUserId = kUser;
    f.FolderType = i == 0 ? "inbox" : "unknown";
    f.MailCount = kCopies / kFolders;
    folders.push_back(*store::AddEmailFolder(f));
  }
  folder_identifier = "folder-0";
  fs::create_directories(dir + "/parts");
  const std::string shared_small = dir + "/parts/shared-small.html", shared_big = dir + "/parts/shared-big.html";
  std::ofstream(shared_small) << Html(5000, 0);
  std::ofstream(shared_big) << Html(300000, 0);
  (void)store::InTransaction([&]() -> base::Status {
    for (int i = 0; i < kCopies; ++i) {
      const int folder = i % kFolders;
      const bool big = i % 5 == 0;
      store::QvxEmailConversation c;
      c.EmailAccountId = account_id;
      c.ConversationID = "conv-" + std::to_string(i);
      c.Subject = "Subject " + std::to_string(i);
      c.NumMessages = 1;
      auto conv = *store::AddQvxEmailConversation(c);
      store::QvxEmailData d;
      d.EmailAccountId = account_id;
      d.Identifier = "d" + std::to_string(i);
      d.MessageId = "<m" + std::to_string(i) + "@x>";
      d.FromEmailAddress = i % 3 == 0 ? "me@example.org"
                                      : (i % 3 == 1 ? "contact" + std::to_string(i % 20) + "@example.net"
                                                    : "stranger" + std::to_string(i) + "@gmail.com");
      d.FromPersonalString = "Sender Name";
      d.ToEmailAddress = "me@example.org";
      d.Subject = c.Subject;
      d.TimeSent = 1700000000 + i;
      d.HasAttachments = i % 10 == 0 ? 1 : 0;
      if (i % 50 == 7) d.EncryptedDataFileName = dir + "/parts/enc.asc";
      if (folder == 0) {
        d.HtmlMessageFileName = dir + "/parts/" + d.Identifier + ".html";
        std::ofstream(d.HtmlMessageFileName) << Html(big ? 300000 : 2000 + (i % 7) * 1000, i);
      } else {
        d.HtmlMessageFileName = big ? shared_big : shared_small;
      }
      (void)store::AddQvxEmailData(d);
      if (d.HasAttachments) {
        store::EmailAttachment at;
        at.MessageId = d.MessageId;
        at.FileName = "file.pdf";
        (void)store::AddEmailAttachment(at);
      }
      store::QvxEmail e;
      e.Identifier = "e" + std::to_string(i);
      e.UniqueIdentifier = std::to_string(i + 1);
      e.FolderId = folders[static_cast<std::size_t>(folder)];
      e.EmailAccountId = account_id;
      e.TimeSent = d.TimeSent;
      e.Subject = d.Subject;
      e.QvxUserId = kUser;
      e.MessageId = d.MessageId;
      e.IsRead = i % 20 == 0 ? 0 : 1;  // one in twenty unread
      e.ConversationID = conv;
      (void)store::AddQvxEmail(e);
      store::QvxEmailConversationFolder cf;
      cf.ConversationID = conv;
      cf.EmailAccountId = account_id;
      cf.FolderId = e.FolderId;
      cf.LatestTimeSent = e.TimeSent;
      (void)store::AddQvxEmailConversationFolder(cf);
    }
    return {};
  });
  SignIn();
}

struct Run {
  double ms = 0;
  double cpu_ms = 0;  // this thread's processor time: what a busy machine changes least
  std::uint64_t statements = 0;
  std::uint64_t steps = 0;  // the engine's steps in them: the rows walked, whatever the load
  std::size_t bytes = 0;  // of the answer
};

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

Run Handler(void (*handler)(const sync::SyncServices&, web::Request&, web::Response&), int page, int limit = kPageSize,
            std::vector<std::string>* statements = nullptr) {
  web::Request request;
  request.route_params = {{"id", folder_identifier}};
  request.query = {{"email_account_id", std::to_string(account_id)},
                   {"page", std::to_string(page)},
                   {"limit", std::to_string(limit)}};
  web::Response response;
  const std::uint64_t before = store::StatementsStartedOnThisThread();
  const std::uint64_t steps_before = store::StatementStepsOnThisThread();
  const sync::SyncServices services;  // the pages are stored: nothing is fetched from a server
  const double cpu_start = ThreadCpuMs();
  const auto start = std::chrono::steady_clock::now();
  {
    bench::Recording recording;
    handler(services, request, response);
    if (statements) *statements = recording.statements();
  }
  Run run;
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  run.cpu_ms = ThreadCpuMs() - cpu_start;
  run.statements = store::StatementsStartedOnThisThread() - before;
  run.steps = store::StatementStepsOnThisThread() - steps_before;
  if (response.status != 200) std::fprintf(stderr, "status %d\n", response.status);
  // Page 1 of the inbox asks for the relayed mail; no consumer runs here, so the queue is
  // emptied before it fills.
  while (jobs::Queues().PublishEncryptedEmailRequest.TryPop()) {
  }
  run.bytes = response.body.size();
  return run;
}

// The same statements through the sqlite3 library: the median of seven warm runs.
double Floor(const std::vector<std::string>& statements) {
  bench::Replay replay(dir + "/bench.sqlite", statements);
  if (replay.left_out()) std::fprintf(stderr, "%zu writing statements left out of the floor\n", replay.left_out());
  return replay.Median();
}

double Ratio(double ms, double floor_ms) { return floor_ms > 0 ? ms / floor_ms : 0; }

double Millis(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The median of several warm runs: one run on a busy machine says little. `statements` gets
// those of the first run.
Run Warm(void (*handler)(const sync::SyncServices&, web::Request&, web::Response&), int page,
         std::vector<std::string>* statements) {
  std::vector<Run> runs;
  for (int i = 0; i < 7; ++i) runs.push_back(Handler(handler, page, kPageSize, i == 0 ? statements : nullptr));
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
  return runs[runs.size() / 2];
}

void BM_Pages(benchmark::State& state) {
  for (auto _ : state) {
    for (int page : {1, 40}) {
      std::vector<std::string> statements;
      const Run cold = Handler(reading::FoldersGetOne, page);
      const Run warm = Warm(reading::FoldersGetOne, page, &statements);
      const double floor = Floor(statements);
      std::printf("messages page %2d: cold %8.2f ms (page 1 goal < 20 ms)  warm %8.2f ms (cpu %6.2f ms)  sqlite3 %6.2f ms  "
                  "warm/sqlite3 %6.1f  statements %llu (steps %llu)\n",
                  page, cold.ms, warm.ms, warm.cpu_ms, floor, Ratio(warm.ms, floor),
                  static_cast<unsigned long long>(warm.statements), static_cast<unsigned long long>(warm.steps));
      const Run ccold = Handler(reading::FoldersGetConversations, page);
      const Run cwarm = Warm(reading::FoldersGetConversations, page, &statements);
      const double cfloor = Floor(statements);
      std::printf("conversations page %2d: cold %8.2f ms  warm %8.2f ms (cpu %6.2f ms; goal < 5 ms)  sqlite3 %6.2f ms  "
                  "warm/sqlite3 %6.1f  statements %llu (steps %llu)\n",
                  page, ccold.ms, cwarm.ms, cwarm.cpu_ms, cfloor, Ratio(cwarm.ms, cfloor),
                  static_cast<unsigned long long>(cwarm.statements), static_cast<unsigned long long>(cwarm.steps));
    }
    // The statements of a page do not grow with its size.
    for (int limit : {10, kPageSize}) {
      std::printf("statements per page of %3d: messages %llu, conversations %llu\n", limit,
                  static_cast<unsigned long long>(Handler(reading::FoldersGetOne, 2, limit).statements),
                  static_cast<unsigned long long>(Handler(reading::FoldersGetConversations, 2, limit).statements));
    }
    std::vector<reading::EmailCount> counts;
    // Writes that change the count (a copy read, then unread again), each followed by the count
    // and, after the same write again, by the count's statements through the library.
    std::vector<double> after_write, floor_after_write;
    double write_ms = 0;
    std::size_t write_statements = 0;
    for (int i = 0; i < 7; ++i) {
      write_ms += Millis([&] { (void)store::Exec("UPDATE email SET is_read = ? WHERE id = 1", {i % 2}); });
      std::vector<std::string> statements;
      after_write.push_back(Millis([&] {
        bench::Recording recording;
        counts = reading::GetUnreadEmailCount();
        statements = recording.statements();
      }));
      (void)store::Exec("UPDATE email SET is_read = ? WHERE id = 1", {i % 2});
      bench::Replay replay(dir + "/bench.sqlite", statements);
      floor_after_write.push_back(statements.empty() ? 0 : replay.RunOnce());
      write_statements = statements.size();
    }
    std::sort(after_write.begin(), after_write.end());
    std::sort(floor_after_write.begin(), floor_after_write.end());
    const double unread_cold = after_write[after_write.size() / 2];
    const double unread_cold_floor = floor_after_write[floor_after_write.size() / 2];
    std::vector<std::string> again_statements;
    const double unread_warm = Millis([&] {
      bench::Recording recording;
      counts = reading::GetUnreadEmailCount();
      again_statements = recording.statements();
    });
    const double unread_warm_floor = Floor(again_statements);
    base::Result<std::int64_t> enc = std::int64_t{0};
    std::vector<std::string> enc_statements;
    const double encrypted = Millis([&] {
      bench::Recording recording;
      enc = reading::GetEncryptedQvxEmailTotal({{"EmailAccountId", account_id}, {"QvxUserId", kUser}});
      enc_statements = recording.statements();
    });
    const double encrypted_floor = Floor(enc_statements);
    std::printf("unread count after a write %.3f ms (goal < 1 ms; median of 7, the write itself %.2f ms)  sqlite3 %.3f ms  "
                "ratio %.1f  statements %zu\n",
                unread_cold, write_ms / 7, unread_cold_floor, Ratio(unread_cold, unread_cold_floor),
                write_statements);
    std::printf("unread count again %.3f ms (%lld)  sqlite3 %.3f ms  ratio %.1f  statements %zu\n", unread_warm,
                static_cast<long long>(counts.empty() ? 0 : counts[0].Total), unread_warm_floor,
                Ratio(unread_warm, unread_warm_floor), again_statements.size());
    std::printf("encrypted count %.2f ms (%lld)  sqlite3 %.2f ms  ratio %.1f  statements %zu\n", encrypted,
                static_cast<long long>(enc ? *enc : 0), encrypted_floor, Ratio(encrypted, encrypted_floor),
                enc_statements.size());
  }
}
BENCHMARK(BM_Pages)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const bool reused = Reuse();
  if (!reused) Seed();
  // QVX_BENCH_PROFILE=messages|conversations runs that page 1 warm 200 times and nothing else,
  // for a profiler; =cold runs the first message page once.
  if (const char* only = std::getenv("QVX_BENCH_PROFILE"); only && *only) {
    const std::string what = only;
    if (what == "cold") {  // the first message page alone: empty preview cache, fresh connections
      const Run run = Handler(reading::FoldersGetOne, 1);
      std::printf("cold messages page 1: %.2f ms, %.2f ms cpu, %zu bytes\n", run.ms, run.cpu_ms, run.bytes);
      store::CloseDatabase();
      return 0;
    }
    const auto handler = what == "messages" ? reading::FoldersGetOne : reading::FoldersGetConversations;
    double cpu = 0;
    std::size_t bytes = 0;
    for (int i = 0; i < 200; ++i) {
      const Run run = Handler(handler, 1);
      cpu += run.cpu_ms;
      bytes = run.bytes;
    }
    std::printf("%s page 1: %.2f ms cpu on average, %zu bytes\n", only, cpu / 200, bytes);
    store::CloseDatabase();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  store::CloseDatabase();
  if (reused || std::getenv("QVX_BENCH_KEEP")) {
    std::printf("kept %s\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  return 0;
}
