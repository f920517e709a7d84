// Quit while work waits on peers that never answer: an IMAP greeting, an SMTP greeting and an
// HTTP answer, each allowed a minute, on threads of their own (one of them inside a job's stop
// scope, as the job runtime runs it). Measures the time from the end of all network calls
// until every one of those threads has ended, and prints it beside the goal for the whole
// quit (under 2 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/stop.hpp"
#include "jobs/silent_peer.hpp"
#include "net/network_stop.hpp"

namespace {

using namespace std::chrono_literals;

double g_worst_ms = 0;

void BM_QuitWithCallsBlockedOnSilentPeers(benchmark::State& state) {
  qvx::test::SilentPeer peer;
  for (auto _ : state) {
    state.PauseTiming();
    std::atomic<int> started{0};
    std::stop_source job;  // never fired: only the end of all network calls ends the calls
    std::vector<std::thread> threads;
    for (auto call : {qvx::test::PeerCall::kImap, qvx::test::PeerCall::kSmtp, qvx::test::PeerCall::kHttp}) {
      threads.emplace_back([&, call] {
        const qvx::base::StopScope scope(job.get_token());
        ++started;
        (void)qvx::test::CallSilentPeer(call, peer.port());
      });
    }
    while (started < 3) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // every call is in its wait
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    qvx::net::StopAllNetworkCalls();
    for (auto& t : threads) t.join();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - begin;
    g_worst_ms = std::max(g_worst_ms, took.count());
    state.PauseTiming();
    qvx::net::ResumeNetworkCalls();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QuitWithCallsBlockedOnSilentPeers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("quit with IMAP, SMTP and HTTP calls blocked on silent peers: all ended within %.1f ms at worst "
              "(goal for the whole quit < 2000 ms; before, they waited for their 60 s deadlines)\n",
              g_worst_ms);
  return 0;
}
