// Threading cost as the store grows, and the newest page of one folder.
//
// Threads 10,000 arriving messages into stores of 10,000 and of 100,000 copies (half of them
// replies found through References, half new subjects that fall through to the subject
// lookup) and reads the newest 50 copies of one folder of the 100,000-copy store. Prints the
// cost per message at both sizes, their ratio (goal: at most 1.5) and the page time (goal:
// under 5 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/config.hpp"
#include "store/conversation.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_data.hpp"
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

double PerMessage(int store_size) {
  const std::string dir = TempDir();
  (void)OpenDatabaseForTesting(dir + "/bench.sqlite");
  Seed(store_size);
  double per = ThreadMessages(store_size, 10000);
  CloseDatabase();
  fs::remove_all(dir);
  return per;
}

void BM_FolderPage(benchmark::State& state) {
  const std::string dir = TempDir();
  (void)OpenDatabaseForTesting(dir + "/bench.sqlite");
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
  (void)OpenDatabaseForTesting(dir + "/bench.sqlite");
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
  benchmark::Shutdown();
  return 0;
}
