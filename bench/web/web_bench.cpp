// The local server under load: GET / from a few kept-alive clients for a fixed time, first
// alone, then with 2,000 idle connections held open beside them. Prints requests per second,
// the 99th percentile latency and the ratio of the two throughputs (goal: at least 0.8).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/web_startup.hpp"
#include "app/wiring.hpp"
#include "base/config.hpp"
#include "session/entry_page.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "support/temp_home.hpp"
#include "support/web_client.hpp"
#include "web/raw_socket.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double per_second = 0;
  double p99_ms = 0;
  long failures = 0;
};

Figures Load(int port, int clients, std::chrono::seconds length) {
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<long> failures{0};
  std::vector<std::thread> threads;
  const auto end = Clock::now() + length;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      qvx::test::HttpConnection connection(port);
      // Like a browser: the entry page's session cookie goes with every later request.
      qvx::test::HttpReply first = connection.Call("GET", "/");
      const std::string set = first.Header("Set-Cookie");
      const qvx::test::HeaderList cookie = {{"Cookie", set.substr(0, set.find(';'))}};
      while (Clock::now() < end) {
        const auto start = Clock::now();
        qvx::test::HttpReply r = connection.Call("GET", "/", cookie);
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (r.status != 200) {
          ++failures;
          break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  f.failures = failures;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.per_second = static_cast<double>(all.size()) / static_cast<double>(length.count());
  f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

}  // namespace

int main() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 4200) {
    std::printf("web bench: needs a descriptor limit of 4,200 (hard limit %lu)\n", static_cast<unsigned long>(limit.rlim_max));
    return 1;
  }
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &limit);

  qvx::test::TempHome home;
  home.SetUpUserFolders();
  (void)qvx::store::OpenDatabaseAt(home.path() + "/bench.sqlite", qvx::store::DropChanges);
  const std::string web = qvx::test::SourceDir() + "/web";
  qvx::session::SetInstallPaths({web + "/static", web + "/views", web + "/conf"});
  auto port = qvx::app::StartWebServer(qvx::app::SyncServicesOfRooms(), 0);
  if (!port) {
    std::printf("web bench: %s\n", port.error().message.c_str());
    return 1;
  }
  constexpr int kClients = 4;
  constexpr int kRounds = 5;
  const auto length = std::chrono::seconds(2);
  (void)Load(*port, kClients, std::chrono::seconds(1));  // warm-up
  // Rounds alternate, so that the load of a shared machine falls on both alike; the median
  // round of each kind counts.
  std::vector<Figures> alone, crowded;
  for (int round = 0; round < kRounds; ++round) {
    alone.push_back(Load(*port, kClients, length));
    std::vector<qvx::test::RawSocket> idle;
    for (int i = 0; i < 2000; ++i) idle.emplace_back(*port);
    // A request head begun on each: the server holds every one of them in a read.
    for (auto& s : idle) s.Send("GET / HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    crowded.push_back(Load(*port, kClients, length));
  }
  qvx::web::StopWebServer();
  qvx::store::CloseDatabase();

  auto median = [](std::vector<Figures> v) {
    std::sort(v.begin(), v.end(), [](const Figures& a, const Figures& b) { return a.per_second < b.per_second; });
    Figures m = v[v.size() / 2];
    std::vector<double> p99;
    for (const auto& f : v) p99.push_back(f.p99_ms);
    std::sort(p99.begin(), p99.end());
    m.p99_ms = p99[p99.size() / 2];
    for (const auto& f : v) m.failures += f.failures;
    return m;
  };
  const Figures a = median(alone), c = median(crowded);
  std::printf("GET / from %d kept-alive clients, median of %d rounds of %lds:\n", kClients, kRounds,
              static_cast<long>(length.count()));
  std::printf("  alone:                       %8.0f requests/s, p99 %.3f ms, failures %ld\n", a.per_second, a.p99_ms,
              a.failures);
  std::printf("  with 2,000 idle connections: %8.0f requests/s, p99 %.3f ms, failures %ld\n", c.per_second, c.p99_ms,
              c.failures);
  std::printf("  throughput ratio %.2f (goal >= 0.8)\n", a.per_second > 0 ? c.per_second / a.per_second : 0.0);
  return 0;
}
