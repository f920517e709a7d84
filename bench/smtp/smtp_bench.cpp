// Delivery speed: one message per connection (greeting, EHLO, STARTTLS, EHLO, AUTH, MAIL, RCPT,
// DATA, QUIT), as every send does, to the local aiosmtpd peer; then swaks sending the same
// message the same way, and the ratio of the two rates.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "mime/message_writer.hpp"
#include "net/smtp.hpp"
#include "support/smtp_peer/smtp_peer.hpp"

namespace {

// Times whole SMTP deliveries of one fixed message to a peer server run for the benchmark, then
// prints the rate beside that of swaks. The main function owns the peer and publishes it through
// this pointer, from which the benchmarks and the comparison read ports, CA file and work
// directory, so it must be set before either runs. The registered benchmarks run first, the
// comparison afterwards with its own simple timer.
qvx::testing::SmtpPeer* g_peer = nullptr;

std::string SampleMessage() {
  qvx::mime::Message m = qvx::mime::NewMixedMessage(
      "Weekly figures", "<p>Hello,</p><p>the figures are attached.</p>", "Hello,\r\n\r\nthe figures are attached.");
  m.From = {"Alice", "alice@example.com"};
  m.To = {"bob@example.com"};
  m.MessageId = "bench@example.com";
  qvx::mime::Attachment a;
  a.Filename = a.DisplayName = "figures.pdf";
  a.Data = std::string(30 * 1024, 'x');
  m.Attachments.push_back(a);
  return m.Render();
}

qvx::net::smtp::Options Opts() {
  qvx::net::smtp::Options o;
  o.ca_file = g_peer->ca_file();
  return o;
}

std::string Address(bool starttls) {
  return starttls ? "localhost:" + std::to_string(g_peer->starttls_port())
                  : "127.0.0.1:" + std::to_string(g_peer->plain_port());
}

// A failed send marks the benchmark as errored, so a refused delivery is not reported as a fast
// one.
void SendOne(benchmark::State& state, bool starttls, const std::string& data) {
  auto result = qvx::net::smtp::SendMail(Address(starttls), starttls ? "STARTTLS" : "plain", nullptr,
                                         "alice@example.com", data, {"bob@example.com"}, "alice", "alicepw", Opts());
  if (!result.ok()) state.SkipWithError(result.error().message.c_str());
}

void BM_SendMailStartTls(benchmark::State& state) {
  // Rendered once, ahead of the timed loop, so building the message and its 30 KiB attachment does
  // not count as delivery time.
  const std::string data = SampleMessage();
  for (auto _ : state) SendOne(state, true, data);
  state.SetItemsProcessed(state.iterations());
}
// Wall time is the base for the rate because a send spends much of its time waiting for the peer,
// which this process's CPU time would miss.
BENCHMARK(BM_SendMailStartTls)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendMailPlain(benchmark::State& state) {
  const std::string data = SampleMessage();
  for (auto _ : state) SendOne(state, false, data);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendMailPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Messages per second for `count` sends, each by `send`.
template <class F>
double Rate(int count, F send) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    // One failure voids the whole measurement: 0 stands for "failed", not for a slow rate.
    // Otherwise 40 sends in 2 s give 20.
    if (!send()) return 0;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return count / took.count();
}

void CompareWithSwaks() {
  const std::string data = SampleMessage();
  const std::string file = g_peer->root() + "/message.eml";
  // The temporary stream closes at the end of this statement, so the file is complete before swaks
  // reads it.
  std::ofstream(file, std::ios::binary) << data;
  constexpr int kCount = 40;
  for (bool starttls : {true, false}) {
    const double ours = Rate(kCount, [&] {
      return qvx::net::smtp::SendMail(Address(starttls), starttls ? "STARTTLS" : "plain", nullptr, "alice@example.com",
                                      data, {"bob@example.com"}, "alice", "alicepw", Opts())
          .ok();
    });
    const std::string port = std::to_string(starttls ? g_peer->starttls_port() : g_peer->plain_port());
    const std::string swaks = "swaks --silent 2 --server 127.0.0.1 --port " + port +
                              " --ehlo localhost --from alice@example.com --to bob@example.com" +
                              (starttls ? " --tls --auth PLAIN" : " --auth LOGIN") +
                              " --auth-user alice --auth-password alicepw --data " + file + " >/dev/null 2>&1";
    // Each send starts a shell and a new swaks process, so their start-up time is part of this
    // rate.
    const double theirs = Rate(kCount, [&] { return std::system(swaks.c_str()) == 0; });
    // Above 1 means qvx is faster: 200 against 10 msg/s prints 20.00. A failed swaks run has rate
    // 0 and prints ratio 0.00 instead of dividing by zero.
    std::printf("%-9s qvx %.1f msg/s, swaks %.1f msg/s, ratio %.2f\n", starttls ? "STARTTLS" : "plain", ours, theirs,
                theirs > 0 ? ours / theirs : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto peer = qvx::testing::SmtpPeer::Start(&error, qvx::testing::SmtpPeerConfig{.store_messages = false});
  if (!peer) {
    std::cerr << "cannot start the SMTP peer: " << error << "\n";
    return 1;
  }
  g_peer = peer.get();
  // The client's diagnostic lines go to a file, not between the figures.
  (void)qvx::base::log::SetLoggerWithLogRotateCallback(
      "file", nullptr, R"({"filename":")" + peer->root() + R"(/bench.log","daily":false,"rotate":false})");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs whatever benchmark filter was given on the command line, and needs the peer still alive.
  CompareWithSwaks();
  return 0;
}
