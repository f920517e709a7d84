// The built program from "add account" to the first page's events for a 2,000-message inbox
// (a private Dovecot, found through the fake service's catalogue), beside mbsync pulling the
// same mailbox; and the program's peak RSS. One run; figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "journey/world.hpp"
#include "support/web_client.hpp"

namespace qvx::journey {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kFirstPage = 50;  // the newest messages that make the first page

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long VmHwmKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Seconds mbsync needs to pull alice's INBOX into an empty maildir, or a negative value.
double Mbsync(World& w) {
  const fs::path work = fs::path(w.scratch()) / "mbsync";
  fs::create_directories(work / "local");
  const fs::path rc = work / "mbsyncrc";
  std::ofstream(rc) << "FSync no\n\nIMAPAccount test\nHost localhost\nPort " << w.dovecot->imaps_port()
                    << "\nUser alice\nPass alicepw\nSSLType IMAPS\nCertificateFile " << w.dovecot->ca_file()
                    << "\nAuthMechs PLAIN\nPipelineDepth 50\n\nIMAPStore remote\nAccount test\n\n"
                    << "MaildirStore local\nPath " << (work / "local").string() << "/\nInbox "
                    << (work / "local" / "INBOX").string() << "\nSubFolders Verbatim\n\n"
                    << "Channel inbox\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\n"
                    << "SyncState *\n";
  const auto start = Clock::now();
  const auto out = RunProgram({"/usr/bin/mbsync", "-q", "-c", rc.string(), "inbox"});
  const double took = Seconds(Clock::now() - start);
  return out ? took : -1;
}

struct FirstPage {
  double first_event = -1;  // the newest message's event
  double page = -1;         // every message of the first page announced
};

// Adds the catalogue account and reads the event socket until the first page was announced.
FirstPage AddAccountUntilFirstPage(World& w) {
  FirstPage result;
  test::WsClient events;
  if (!events.Connect(w.port, "/websocket?access_token=" + w.api->token(),
                      {{"Origin", "http://127.0.0.1:" + std::to_string(w.port)}})) {
    return result;
  }
  std::set<std::string> wanted;
  for (int i = 0; i < kFirstPage; ++i) wanted.insert("Message " + std::to_string(kSeeded - 1 - i));
  const auto start = Clock::now();
  auto added = w.api->Call("POST", "/api/email_addresses",
                           Form({{"email", kAlice}, {"password", "alicepw"}, {"personal", "Alice"}}));
  if (added.status != 201) {
    std::fprintf(stderr, "adding the account answered %d: %s\n", added.status, added.body.c_str());
    return result;
  }
  const auto deadline = start + std::chrono::seconds(120);
  while (!wanted.empty() && Clock::now() < deadline) {
    auto text = events.Read(std::chrono::seconds(2));
    if (!text) continue;
    const json e = json::parse(*text, nullptr, false);
    if (!e.is_object() || !e.contains("data") || !e["data"].is_object()) continue;
    const std::string subject = e["data"].value("subject", "");
    if (wanted.erase(subject) == 0) continue;
    if (subject == "Message " + std::to_string(kSeeded - 1)) result.first_event = Seconds(Clock::now() - start);
    if (wanted.empty()) result.page = Seconds(Clock::now() - start);
  }
  return result;
}

void BM_AddAccountToFirstPage(benchmark::State& state) {
  World& w = World::Get();
  std::string error;
  if (!w.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto signin = w.api->Signed("POST", "/api/oauth/token",
                              Form({{"grant_type", "password"}, {"username", kServiceUser},
                                    {"password", kServicePassword}}));
  const json body = Api::Json(signin);
  if (signin.status != 200 || !body.contains("access_token")) {
    state.SkipWithError(("sign-in failed: " + signin.body).c_str());
    return;
  }
  w.api->SetToken(body["access_token"]);

  FirstPage ours;
  for (auto _ : state) {
    ours = AddAccountUntilFirstPage(w);
    state.SetIterationTime(ours.page > 0 ? ours.page : 0);
  }
  const double mbsync = Mbsync(w);
  const long rss = VmHwmKb(w.program.pid());
  state.counters["first_event_s"] = ours.first_event;
  state.counters["first_page_s"] = ours.page;
  state.counters["mbsync_s"] = mbsync;
  state.counters["peak_rss_kB"] = static_cast<double>(rss);

  std::printf("add account -> newest message's event: %.3f s\n", ours.first_event);
  std::printf("add account -> first %d messages announced: %.3f s\n", kFirstPage, ours.page);
  std::printf("mbsync pulling the whole %d-message INBOX: %.3f s; ratio first page / mbsync %.2f\n", kSeeded,
              mbsync, mbsync > 0 && ours.page > 0 ? ours.page / mbsync : 0.0);
  std::printf("peak RSS of the program: %ld kB\n", rss);
  World::Release();
}

BENCHMARK(BM_AddAccountToFirstPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qvx::journey

BENCHMARK_MAIN();
