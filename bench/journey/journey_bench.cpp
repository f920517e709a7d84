// What a user waits for in the built program, from one run: "add account" to the first page's
// events for a 2,000-message inbox (a private Dovecot, found through the fake service's
// catalogue), beside mbsync pulling the same mailbox; a send's answer to the SMTP server holding
// the message; a contact refresh's answer to the new contact request being listed; and the
// program's peak RSS. The account is added twice, each time in a world of its own: at once after
// the sign-in (the sign-in's making of the user's password key pair is still under way, and the
// add waits for it), and once that pair is ready, as it is when the user takes a few seconds to
// type the account in. Figures are printed beside their goals, never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/encoding.hpp"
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
  std::int64_t account = 0;
  double answered = -1;     // the add request answered (server checks and secrets stored)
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
  result.answered = Seconds(Clock::now() - start);
  result.account = Api::Json(added)["email_address"].value("id", std::int64_t{0});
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

// Seconds from a plain send's answer until the SMTP server holds the message, or a negative value.
double SendUntilDelivered(World& w, std::int64_t account) {
  const std::string subject = "journey bench send";
  const std::string line = "Subject: =?UTF-8?B?" + base::Base64Encode(subject) + "?=";
  auto sent = w.api->Call("POST", "/api/emails/send",
                          Form({{"email_account_id", std::to_string(account)},
                                {"to", kBob},
                                {"subject", subject},
                                {"content", "<p>Timed words</p>"}}));
  if (sent.status != 201) {
    std::fprintf(stderr, "the send answered %d: %s\n", sent.status, sent.body.c_str());
    return -1;
  }
  const auto answered = Clock::now();
  if (!WaitUntil([&] { return w.smtp->FindMessage(line).has_value(); }, std::chrono::seconds(60),
                 std::chrono::milliseconds(5))) {
    return -1;
  }
  return Seconds(Clock::now() - answered);
}

struct ContactRefresh {
  double listed = -1;  // the refresh answered -> the request listed
};

// Another service user asks the user to be a contact; the user asks for a contact refresh and
// reads the requests until theirs is there.
ContactRefresh RefreshUntilRequestListed(World& w) {
  ContactRefresh result;
  const std::string asker = "asker@journey.test";
  auto joined = test::HttpCall(w.fake_port, "POST", "/_fake/users", {{"Content-Type", "application/json"}},
                               json{{"email", asker}, {"password", "asker-password"}, {"first_name", "Ada"},
                                    {"last_name", "Asker"}}
                                   .dump());
  const json user = json::parse(joined.body, nullptr, false);
  if (joined.status != 201 || !user.is_object() || !user.contains("access_token")) {
    std::fprintf(stderr, "the asking user was not made: %s\n", joined.body.c_str());
    return result;
  }
  const test::HeaderList as_asker = {{"Authorization", "Bearer " + user["access_token"].get<std::string>()},
                                     {"Content-Type", "application/json"}};
  auto invited = test::HttpCall(w.fake_port, "POST", "/invites", as_asker,
                                json{{"invites", json::array({{{"email", kServiceUser}, {"first_name", "Demo"}}})}}
                                    .dump());
  if (invited.status != 202) {
    std::fprintf(stderr, "the invitation answered %d: %s\n", invited.status, invited.body.c_str());
    return result;
  }
  auto refresh = w.api->Call("GET", "/api/contacts/sync");
  if (refresh.status != 204) {
    std::fprintf(stderr, "the contact refresh answered %d: %s\n", refresh.status, refresh.body.c_str());
    return result;
  }
  const auto answered = Clock::now();
  const bool listed = WaitUntil(
      [&] {
        const json page = Api::Json(w.api->Call("GET", "/api/contacts/requested"));
        for (const auto& c : page.value("contacts", json::array())) {
          if (c.value("primary_email_address", "") == asker) return true;
        }
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(5));
  if (listed) result.listed = Seconds(Clock::now() - answered);
  return result;
}

// Starts a world and signs the service user in; false, with the reason, when either failed.
bool StartSignedIn(World& w, std::string* error) {
  if (!w.Start(error)) return false;
  auto signin = w.api->Signed("POST", "/api/oauth/token",
                              Form({{"grant_type", "password"}, {"username", kServiceUser},
                                    {"password", kServicePassword}}));
  const json body = Api::Json(signin);
  if (signin.status != 200 || !body.contains("access_token")) {
    *error = "sign-in failed: " + signin.body;
    return false;
  }
  w.api->SetToken(body["access_token"]);
  return true;
}

// Seconds from now until the program holds the user's password key pair (both rows), or a
// negative value.
double UntilPasswordPair(World& w) {
  const auto start = Clock::now();
  const bool ready = WaitUntil(
      [&] {
        auto rows = Query(w.Database(), "SELECT COUNT(*) FROM pgp_key WHERE purpose = 'password'");
        return !rows.empty() && rows[0][0] == "2";
      },
      std::chrono::seconds(120), std::chrono::milliseconds(5));
  return ready ? Seconds(Clock::now() - start) : -1;
}

void BM_AddAccountToFirstPage(benchmark::State& state) {
  World& w = World::Get();
  std::string error;
  if (!StartSignedIn(w, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }

  FirstPage ours;
  for (auto _ : state) {
    ours = AddAccountUntilFirstPage(w);
    state.SetIterationTime(ours.page > 0 ? ours.page : 0);
  }
  const double send = ours.account > 0 ? SendUntilDelivered(w, ours.account) : -1;
  const ContactRefresh contacts = RefreshUntilRequestListed(w);
  const double mbsync = Mbsync(w);
  const long rss = VmHwmKb(w.program.pid());
  state.counters["first_event_s"] = ours.first_event;
  state.counters["first_page_s"] = ours.page;
  state.counters["send_s"] = send;
  state.counters["contact_request_s"] = contacts.listed;
  state.counters["mbsync_s"] = mbsync;
  state.counters["peak_rss_kB"] = static_cast<double>(rss);

  // Right after the sign-in the request waits for the user's password key pair that the sign-in
  // started making (RSA key generation), checks both servers and stores the settings; the rest
  // is the sync's.
  std::printf("add account at once after the sign-in -> request answered: %.3f s\n", ours.answered);
  std::printf("add account answered -> first %d messages announced: %.3f s\n", kFirstPage,
              ours.page > 0 && ours.answered > 0 ? ours.page - ours.answered : -1.0);
  std::printf("add account at once after the sign-in -> newest message's event: %.3f s\n", ours.first_event);
  std::printf("add account at once after the sign-in -> first %d messages announced: %.3f s (goal < 1 s)\n",
              kFirstPage, ours.page);
  std::printf("send answered -> the SMTP server has the message: %.3f s (goal < 1 s)\n", send);
  std::printf("contact refresh answered -> the new contact request listed: %.3f s (goal < 1 s)\n", contacts.listed);
  std::printf("mbsync pulling the whole %d-message INBOX: %.3f s; ratio first page / mbsync %.2f\n", kSeeded,
              mbsync, mbsync > 0 && ours.page > 0 ? ours.page / mbsync : 0.0);
  std::printf("peak RSS of the program: %ld kB\n", rss);
  // QVX_BENCH_KEEP_LOG=<file> keeps the program's log for a look at its timestamps.
  if (const char* keep = std::getenv("QVX_BENCH_KEEP_LOG")) {
    std::error_code ec;
    fs::copy_file(w.LogFile(), keep, fs::copy_options::overwrite_existing, ec);
  }
  World::Release();
}

BENCHMARK(BM_AddAccountToFirstPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same add once the sign-in's password key pair is ready: what a user sees who types the
// account in after the time printed first.
void BM_AddAccountToFirstPageKeyPairReady(benchmark::State& state) {
  World& w = World::Get();
  std::string error;
  if (!StartSignedIn(w, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const double pair = UntilPasswordPair(w);
  FirstPage ours;
  for (auto _ : state) {
    ours = AddAccountUntilFirstPage(w);
    state.SetIterationTime(ours.page > 0 ? ours.page : 0);
  }
  state.counters["key_pair_s"] = pair;
  state.counters["first_event_s"] = ours.first_event;
  state.counters["first_page_s"] = ours.page;
  std::printf("sign-in answered -> the password key pair ready: %.3f s\n", pair);
  std::printf("add account, key pair ready -> request answered: %.3f s\n", ours.answered);
  std::printf("add account answered, key pair ready -> first %d messages announced: %.3f s\n", kFirstPage,
              ours.page > 0 && ours.answered > 0 ? ours.page - ours.answered : -1.0);
  std::printf("add account, key pair ready -> newest message's event: %.3f s\n", ours.first_event);
  std::printf("add account, key pair ready -> first %d messages announced: %.3f s (goal < 1 s)\n", kFirstPage,
              ours.page);
  // QVX_BENCH_KEEP_LOG=<file> keeps this world's log as <file>.ready.
  if (const char* keep = std::getenv("QVX_BENCH_KEEP_LOG")) {
    std::error_code ec;
    fs::copy_file(w.LogFile(), std::string(keep) + ".ready", fs::copy_options::overwrite_existing, ec);
  }
  World::Release();
}

BENCHMARK(BM_AddAccountToFirstPageKeyPairReady)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace qvx::journey

BENCHMARK_MAIN();
