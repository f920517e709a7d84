// Messages per second: our client fetching ENVELOPE, FLAGS and BODY.PEEK[HEADER] of every
// message of a 10,000-message mailbox, and mbsync (FSync no) pulling the same mailbox into
// an empty maildir. Prints both rates and their ratio.
//
//   bench_imap_fetch [--messages=N] [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "net/imap_client.hpp"
#include "support/dovecot/dovecot_server.hpp"

namespace {

using qvx::testing::DovecotServer;
namespace imap = qvx::net::imap;

// Borrowed from the owner in main, which sets it before the benchmarks start and keeps the server
// alive until they are done.
DovecotServer* g_server = nullptr;
// Used for seeding, for checking each fetch and for the rate of mbsync, so it must not change once
// the mailbox is seeded.
int g_messages = 10000;

void BM_QvxFetchHeaders(benchmark::State& state) {
  std::int64_t fetched = 0;
  for (auto _ : state) {
    // Each iteration connects and logs in anew, and this is timed, just as every mbsync run has to
    // open its own connection.
    imap::ClientOptions o;
    o.host = "localhost";
    o.port = g_server->imaps_port();
    o.tls.ca_file = g_server->ca_file();
    auto c = imap::ImapClient::Dial(o);
    if (!c || !(*c)->Login("bob", "bobpw") || !(*c)->Examine("INBOX")) {
      state.SkipWithError("cannot open the mailbox");
      return;
    }
    std::int64_t n = 0;
    // The range has to cover the whole mailbox, as the count below checks. BODY.PEEK, like the
    // read-only EXAMINE, leaves \Seen unset, so every iteration finds the same flags.
    auto st = (*c)->UidFetch(imap::SeqSet::Range(1, 0), {"UID", "ENVELOPE", "FLAGS", "BODY.PEEK[HEADER]"},
                             [&](imap::Message m) {
                               benchmark::DoNotOptimize(m);
                               ++n;
                             });
    // A fetch that ends without an error but delivers fewer or more messages is rejected too, so
    // no rate is computed from a partial mailbox.
    if (!st || n != g_messages) {
      state.SkipWithError(st ? "wrong message count" : st.error().message.c_str());
      return;
    }
    fetched += n;
    (void)(*c)->Logout();
  }
  // kIsRate divides the total by the measured time: three iterations of 10,000 messages in 6 s
  // give 5,000 per second.
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(fetched), benchmark::Counter::kIsRate);
}

void BM_MbsyncPull(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path work = fs::path(g_server->root()) / "mbsync";
  std::int64_t pulled = 0;
  for (auto _ : state) {
    // Clearing the folder and writing the configuration are kept out of the measured time.
    state.PauseTiming();
    // SyncState * keeps mbsync's record of finished messages with the local mailbox. Removing the
    // folder discards both, so the next run pulls everything again and not just what is new.
    fs::remove_all(work);
    fs::create_directories(work / "local");
    const fs::path rc = work / "mbsyncrc";
    // Sync Pull copies in one direction only, and Create Near lets mbsync make the local mailbox.
    // It stores whole messages, whereas the benchmark above fetches headers.
    std::ofstream(rc) << "FSync no\n\n"
                      << "IMAPAccount test\nHost localhost\nPort " << g_server->imaps_port()
                      << "\nUser bob\nPass bobpw\nSSLType IMAPS\nCertificateFile " << g_server->ca_file()
                      << "\nAuthMechs PLAIN\nPipelineDepth 50\n\n"
                      << "IMAPStore remote\nAccount test\n\n"
                      << "MaildirStore local\nPath " << (work / "local").string() << "/\nInbox "
                      << (work / "local" / "INBOX").string() << "\nSubFolders Verbatim\n\n"
                      << "Channel inbox\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\n"
                      << "Sync Pull\nSyncState *\n";
    const std::string command = "mbsync -q -c '" + rc.string() + "' inbox >'" + (work / "log").string() + "' 2>&1";
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("mbsync failed");
      return;
    }
    pulled += g_messages;
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(pulled), benchmark::Counter::kIsRate);
}

// Prints as usual and keeps each benchmark's rate for the closing comparison.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("msgs_per_s");
      // Only plain iteration runs count; the mean and deviation lines that the library adds for
      // repetitions are skipped. The key is the bare function name without the appended settings,
      // which is how main looks it up.
      if (it != run.counters.end() && !run.error_occurred && run.run_type == Run::RT_Iteration)
        rates[run.run_name.function_name] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

BENCHMARK(BM_QvxFetchHeaders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MbsyncPull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
  // The prefix is 11 characters long, so the number starts at argv[i] + 11. This has to happen
  // before the mailbox is seeded.
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--messages=", 11) == 0) g_messages = std::atoi(argv[i] + 11);
  benchmark::Initialize(&argc, argv);
  std::string error;
  auto server = DovecotServer::Start(&error);
  if (!server) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (!server->Seed("bob", "INBOX", g_messages)) {
    std::fprintf(stderr, "cannot seed the mailbox\n");
    return 1;
  }
  g_server = server.get();
  {
    // Dovecot builds its index and cache on the first look at the mailbox: neither side
    // should pay for that.
    imap::ClientOptions o;
    o.host = "localhost";
    o.port = server->imaps_port();
    o.tls.ca_file = server->ca_file();
    // Fetches the same items as the timed benchmark and throws them away. Its result is ignored
    // because it only warms the server, and a connection that fails here would be reported by the
    // benchmark itself.
    if (auto c = imap::ImapClient::Dial(o); c && (*c)->Login("bob", "bobpw") && (*c)->Examine("INBOX"))
      (void)(*c)->UidFetch(imap::SeqSet::Range(1, 0), {"ENVELOPE", "FLAGS", "BODY.PEEK[HEADER]"}, [](imap::Message) {});
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark that failed or was filtered out has no entry, so the lookup gives 0, and the ratio
  // is then printed as 0.00 without a division by zero.
  double ours = reporter.rates["BM_QvxFetchHeaders"], theirs = reporter.rates["BM_MbsyncPull"];
  std::printf("\nheaders of %d messages: qvx %.0f msg/s, mbsync %.0f msg/s, ratio qvx/mbsync %.2f\n", g_messages,
              ours, theirs, theirs > 0 ? ours / theirs : 0.0);
  benchmark::Shutdown();
  return 0;
}
