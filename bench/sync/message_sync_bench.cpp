// Message synchronisation against a private Dovecot whose inbox holds 10,000 messages; one
// run, each figure beside its goal:
//   first page   - a new account's after-authentication run to the 50th "EMAIL" event (< 1 s)
//   header walk  - a headers-only synchronisation of positions 1 to N beside mbsync pulling
//                  the same mailbox (ratio <= 1.0); beside it the floor under the walk: the
//                  same UID FETCH through our client with nothing stored, its answers only
//                  read, then also with each header block parsed
//   reconcile    - flags and deletions of the unchanged folder beside mbsync's second run
//   new mail     - median of 20 APPENDs from another connection to their "EMAIL" event (< 2 s)
//   peak RSS     - VmHWM after the walk (goal for a 100,000-message folder: < 150 MB)
//
//   bench_message_sync [--messages=N]
//
// The goal for peak RSS is measured on its own, as it takes a while (a 100,000-message
// maildir is written directly, then Dovecot indexes it on the first EXAMINE):
//
//   bench_message_sync --peak-rss [--messages=N]   (N defaults to 100,000 there)
//
// which runs only a headers-only walk of positions 1 to N and prints VmHWM.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mime/message_parser.hpp"
#include "net/imap_client.hpp"
#include "store/changes.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/qvx_user.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "support/request_queue_recorder.hpp"
#include "support/temp_home.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qvx::testing::DovecotServer;
namespace fs = std::filesystem;
namespace imap = qvx::net::imap;
namespace store = qvx::store;
namespace sync = qvx::sync;

constexpr std::int64_t kUser = 42;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long VmHwmKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct EmailClock {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::int64_t> seen;
  std::vector<Clock::time_point> at;  // when each distinct copy was first announced
};

std::string Mbsync(DovecotServer& server, const fs::path& work, bool fresh) {
  if (fresh) {
    fs::remove_all(work);
    fs::create_directories(work / "local");
  }
  const fs::path rc = work / "mbsyncrc";
  std::ofstream(rc) << "FSync no\n\n"
                    << "IMAPAccount test\nHost localhost\nPort " << server.imaps_port()
                    << "\nUser bob\nPass bobpw\nSSLType IMAPS\nCertificateFile " << server.ca_file()
                    << "\nAuthMechs PLAIN\nPipelineDepth 50\n\n"
                    << "IMAPStore remote\nAccount test\n\n"
                    << "MaildirStore local\nPath " << (work / "local").string() << "/\nInbox "
                    << (work / "local" / "INBOX").string() << "\nSubFolders Verbatim\n\n"
                    << "Channel inbox\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\n"
                    << "Sync Pull\nSyncState *\n";
  return "mbsync -q -c '" + rc.string() + "' inbox >'" + (work / "log").string() + "' 2>&1";
}

// The user, sign-in, account and its settings against `server`.
bool AddAccount(DovecotServer& server, store::EmailAccount& account, store::EmailSettings& settings) {
  store::QvxUser user;
  user.QvxId = kUser;
  user.IsQvxUser = 1;
  (void)store::AddQvxUser(user);
  store::OauthAccessToken signin;
  signin.Id = 1;
  signin.ResourceOwnerId = kUser;
  store::SetCurrentOauthAccessToken(signin);

  account.EmailAccountEmail = "bob@example.org";
  account.EmailAccountQvxUserId = kUser;
  account.EmailAccountEnabled = 1;
  account.EmailAccountIsPrimary = 1;
  account.ConversationViewEnabled = false;  // the list view: one "EMAIL" per new copy
  (void)store::AddEmailAccount(account);
  settings.EmailAccountId = account.Id;
  settings.EmailAddress = account.EmailAccountEmail;
  settings.IncomingUsername = "bob";
  settings.IncomingPassword = "bobpw";  // a stored secret that is no armored message is read as it is
  settings.IncomingServerType = "imap";
  settings.IncomingServerHost = "localhost";
  settings.IncomingServerPort = server.imaps_port();
  settings.IncomingSecurityType = "SSL/TLS";
  settings.IsAuthenticated = 1;
  return store::AddEmailSettings(settings).ok();
}

void Shutdown() {
  store::ClearOauthAccessToken();
  sync::DeleteAllEmailAccountImapIdleConnection();
  sync::WaitForImapIdleThreads();
  sync::WaitForMessageTasks();
  sync::DeleteAllImapConnectionPools();
  store::CloseDatabase();
}

// The header walk's UID FETCH of the whole inbox on a connection of its own, nothing stored;
// with `parse`, each header block is parsed as the walk parses it. Seconds, -1 on failure.
double FetchAlone(DovecotServer& server, bool parse) {
  imap::ClientOptions o;
  o.host = "localhost";
  o.port = server.imaps_port();
  const auto t0 = Clock::now();
  auto client = imap::ImapClient::Dial(o);
  if (!client || !(*client)->Login("bob", "bobpw") || !(*client)->Examine("INBOX")) return -1;
  std::size_t parsed = 0;
  auto st = (*client)->UidFetch(imap::SeqSet::Range(1, 0), {"UID", "FLAGS", "ENVELOPE", "BODY.PEEK[HEADER]"},
                                [&](imap::Message m) {
                                  if (!parse) return;
                                  if (const std::string* header = m.Section("HEADER")) {
                                    if (qvx::mime::ParseMessage(*header)) ++parsed;
                                  }
                                });
  const double took = Seconds(Clock::now() - t0);
  (void)(*client)->Logout();
  return st ? took : -1;
}

// Peak RSS of a headers-only walk of positions 1 to `messages`, on its own.
int PeakRss(const sync::SyncServices& services, DovecotServer& server, int messages) {
  store::EmailAccount account;
  store::EmailSettings settings;
  if (!AddAccount(server, account, settings)) return 1;
  sync::FetchAllEmailFoldersForEmailAccount(services, kUser, account.Id, {});  // the folders only
  sync::WaitForBackgroundFolderSyncs();
  auto inbox = store::GetEmailInboxFolders(account.Id);
  if (inbox.empty()) return 1;
  const long before = VmHwmKb();
  const auto walk0 = Clock::now();
  (void)sync::SyncEmails(services, account, settings, {inbox.front()},
                         {.seq_from = 1, .seq_to = static_cast<std::uint32_t>(messages), .fetch_headers_only = true});
  const double walk = Seconds(Clock::now() - walk0);
  sync::WaitForMessageTasks();
  auto held = store::QueryCount("SELECT count(*) AS total FROM \"email\"");
  std::printf("peak RSS:          %ld kB (%.1f MB) after the walk of %d messages (%lld stored, %.3f s); %ld kB "
              "before it   (goal < 150 MB for 100,000)\n",
              VmHwmKb(), VmHwmKb() / 1024.0, messages, static_cast<long long>(held ? *held : -1), walk, before);
  Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool peak_rss = false;
  int messages = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--messages=", 11) == 0) messages = std::atoi(argv[i] + 11);
    if (std::strcmp(argv[i], "--peak-rss") == 0) peak_rss = true;
  }
  if (messages <= 0) messages = peak_rss ? 100000 : 10000;
  std::string error;
  auto server = DovecotServer::Start(&error);
  if (!server) {
    std::fprintf(stderr, "Dovecot: %s\n", error.c_str());
    return 1;
  }
  ::setenv("QVX_EXTRA_CA_FILE", server->ca_file().c_str(), 1);
  if (!server->Seed("bob", "INBOX", messages)) return 1;

  qvx::test::TempHome home;
  home.SetUpUserFolders();
  // Only the list view's new copies are timed; the store's other changes go nowhere.
  EmailClock clock;
  const auto listener = [&clock](const store::Change& change) {
    const auto* added = std::get_if<store::EmailAdded>(&change.kind);
    if (!added) return;
    std::lock_guard lock(clock.mu);
    if (clock.seen.insert(added->copy_id).second) clock.at.push_back(Clock::now());
    clock.cv.notify_all();
  };
  if (!store::OpenDatabaseAt(home.path() + "/bench.sqlite", listener)) return 1;
  // Synchronisation's services (a password account here) and what it queues, taken off.
  const sync::SyncServices services;
  qvx::test::RequestQueueRecorder queues;
  if (peak_rss) return PeakRss(services, *server, messages);

  store::EmailAccount account;
  store::EmailSettings settings;
  if (!AddAccount(*server, account, settings)) return 1;

  // ---- First page ----
  const auto t0 = Clock::now();
  std::thread run(
      [&] { sync::FetchAllEmailFoldersForEmailAccount(services, kUser, account.Id, {.fetch_emails = true}); });
  double first_page = -1;
  {
    std::unique_lock lock(clock.mu);
    if (clock.cv.wait_for(lock, std::chrono::seconds(120), [&] { return clock.at.size() >= 50; })) {
      first_page = Seconds(clock.at[49] - t0);
    }
  }
  run.join();
  sync::WaitForBackgroundFolderSyncs();
  sync::WaitForMessageTasks();
  std::printf("first page:        %.3f s   (goal < 1 s)\n", first_page);

  // ---- Header walk ----
  auto inbox = store::GetEmailInboxFolders(account.Id);
  if (inbox.empty()) return 1;
  const auto walk0 = Clock::now();
  (void)sync::SyncEmails(services, account, settings, {inbox.front()},
                         {.seq_from = 1, .seq_to = static_cast<std::uint32_t>(messages), .fetch_headers_only = true});
  const double walk = Seconds(Clock::now() - walk0);
  sync::WaitForMessageTasks();
  const fs::path work = fs::path(server->root()) / "mbsync-bench";
  const std::string mbsync = Mbsync(*server, work, true);
  const auto m0 = Clock::now();
  const int mb_rc = std::system(mbsync.c_str());
  const double mb = Seconds(Clock::now() - m0);
  const double fetch_alone = FetchAlone(*server, false);
  const double fetch_parse = FetchAlone(*server, true);
  std::printf("header walk:       %.3f s for %d messages; mbsync %.3f s%s; ratio %.2f   (goal <= 1.0)\n", walk,
              messages, mb, mb_rc == 0 ? "" : " (failed)", mb > 0 ? walk / mb : 0.0);
  std::printf("  its floor:       the same fetch alone %.3f s (ratio %.2f), with the header parse %.3f s (ratio %.2f)\n",
              fetch_alone, mb > 0 ? fetch_alone / mb : 0.0, fetch_parse, mb > 0 ? fetch_parse / mb : 0.0);
  std::printf("peak RSS:          %ld kB after the walk of %d messages   (goal < 150 MB for 100,000)\n", VmHwmKb(),
              messages);

  // ---- Reconciliation of the unchanged folder ----
  inbox = store::GetEmailInboxFolders(account.Id);
  const auto r0 = Clock::now();
  (void)sync::SyncDeletedEmails(services, account, {inbox.front()});
  const double reconcile = Seconds(Clock::now() - r0);
  const auto s0 = Clock::now();
  const int mb2_rc = std::system(mbsync.c_str());
  const double mb2 = Seconds(Clock::now() - s0);
  std::printf("reconcile:         %.3f s; mbsync second run %.3f s%s; ratio %.2f\n", reconcile, mb2,
              mb2_rc == 0 ? "" : " (failed)", mb2 > 0 ? reconcile / mb2 : 0.0);

  // ---- New mail through IDLE ----
  (void)sync::SyncEmails(services, account, settings, {inbox.front()}, {});  // takes UIDNEXT over
  sync::WaitForMessageTasks();
  sync::StartImapIdleFolderInBackground(services, account, settings, store::GetEmailInboxFolders(account.Id).front());
  for (int i = 0; i < 600 && sync::ImapIdleKeys().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  imap::ClientOptions o;
  o.host = "localhost";
  o.port = server->imaps_port();
  auto peer = imap::ImapClient::Dial(o);
  std::vector<double> latencies;
  if (peer && (*peer)->Login("bob", "bobpw")) {
    for (int i = 0; i < 20; ++i) {
      std::size_t before;
      {
        std::lock_guard lock(clock.mu);
        before = clock.at.size();
      }
      const std::string mail = "From: a@example.org\r\nTo: bob@example.org\r\nSubject: new " + std::to_string(i) +
                               "\r\nMessage-ID: <new" + std::to_string(i) + "@bench>\r\n\r\nHi\r\n";
      const auto a0 = Clock::now();
      if (!(*peer)->Append("INBOX", {}, std::nullopt, mail)) break;
      std::unique_lock lock(clock.mu);
      if (!clock.cv.wait_for(lock, std::chrono::seconds(60), [&] { return clock.at.size() > before; })) break;
      latencies.push_back(Seconds(clock.at[before] - a0));
    }
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies.empty() ? -1 : latencies[latencies.size() / 2];
  std::printf("new mail:          median %.3f s over %zu APPENDs   (goal < 2 s)\n", median, latencies.size());

  Shutdown();
  return 0;
}
