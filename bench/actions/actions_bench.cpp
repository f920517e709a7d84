// PUT /api/emails/read, then PUT /api/emails/move, of the same 10,000 messages (of 15,000
// seeded, every third UID left out so the sets do not compact) against Dovecot, beside
// /usr/bin/python3 imaplib sending the same SELECT, UID STORE and UID COPY commands with the
// same sets to an identical mailbox of another user. Prints both times, our share outside
// IMAP (our time less the script's) and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "actions/actions.hpp"
#include "actions/routes.hpp"
#include "base/ids.hpp"
#include "net/imap_client.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_settings.hpp"
#include "store/oauth_access_token.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "support/event_hub_runner.hpp"
#include "support/request_queue_recorder.hpp"
#include "support/temp_home.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"
#include "web/form.hpp"

namespace {

using namespace qvx;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Returns 1 so that main can report and leave in one statement; the message goes to stderr, apart
// from the results on stdout.
int Fail(const char* what) {
  std::fprintf(stderr, "bench_actions: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  constexpr int kSeeded = 15000;
  test::TempHome home;
  home.SetUpUserFolders();
  if (!store::OpenDatabaseAt(home.path() + "/bench.sqlite", qvx::store::DropChanges)) return Fail("database");
  std::string error;
  auto server = testing::DovecotServer::Start(&error);
  if (!server) return Fail(error.c_str());
  ::setenv("QVX_EXTRA_CA_FILE", server->ca_file().c_str(), 1);
  // The UID sets sent for bob later are built from alice's UIDs, so both mailboxes have to be
  // seeded in the same way with the same count.
  if (!server->Seed("alice", "INBOX", kSeeded) || !server->Seed("bob", "INBOX", kSeeded)) return Fail("seed");

  // Synchronisation's services (passwords only here); the store's changes are dropped and what
  // synchronisation queues is taken off the queues.
  const sync::SyncServices sync_services;
  test::RequestQueueRecorder queues;
  // The interface events are built and published as in the program; no socket listens.
  test::KeepEventHubRunning();
  // The owner id 42 ties the token, the account and the message rows below to one user. ExpiresIn
  // is 2^40, far beyond the length of a run.
  store::OauthAccessToken token;
  token.Id = 1;
  token.ResourceOwnerId = 42;
  token.ExpiresIn = 1LL << 40;
  store::SetCurrentOauthAccessToken(token);

  store::EmailAccount account;
  account.EmailAccountEmail = "alice@example.org";
  account.EmailAccountQvxUserId = 42;
  account.EmailAccountEnabled = 1;
  account.EmailAccountIsPrimary = 1;
  account.ConversationViewEnabled = false;
  // The settings, the folder query and the message rows below all use account.Id, which main does
  // not set itself, so the account has to be stored before them.
  if (!store::AddEmailAccount(account)) return Fail("account");
  store::EmailSettings s;
  s.EmailAccountId = account.Id;
  s.EmailAddress = account.EmailAccountEmail;
  s.IncomingUsername = "alice";
  s.IncomingPassword = "alicepw";
  s.IncomingServerType = "imap";
  s.IncomingServerHost = "localhost";
  s.IncomingServerPort = server->imaps_port();
  s.IncomingSecurityType = "SSL/TLS";
  s.IsAuthenticated = 1;
  if (!store::AddEmailSettings(s)) return Fail("settings");
  // The loop below looks up INBOX and Junk among the stored folders, so the server's folder list
  // has to be synchronised first.
  if (!sync::JustSyncFolders(sync_services, account, s)) return Fail("folders");
  store::EmailFolder inbox, junk;
  for (auto& f : store::GetAllEmailFolders(42, account.Id, "")) {
    if (f.FullName == "INBOX") inbox = f;
    if (f.FullName == "Junk") junk = f;
  }

  net::imap::ClientOptions o;
  o.host = "localhost";
  o.port = server->imaps_port();
  auto peer = net::imap::ImapClient::Dial(o);
  // EXAMINE opens the mailbox read-only, so this side connection can list the UIDs without
  // changing any flag before the timed calls.
  if (!peer || !(*peer)->Login("alice", "alicepw") || !(*peer)->Examine("INBOX")) return Fail("peer");
  net::imap::SearchCriteria all;
  all.All = true;
  auto uids = (*peer)->UidSearch(all);
  // A shorter list would make the sets smaller than the printed comparison claims, so a count
  // other than 15,000 ends the run.
  if (!uids || uids->size() != static_cast<std::size_t>(kSeeded)) return Fail("uids");
  std::vector<std::uint32_t> chosen;
  std::string ids;
  // One transaction covers all the inserts, which spares SQLite a commit per row. The first failed
  // insert ends the loop, and its error comes back through st.
  auto st = store::InTransaction([&]() -> base::Status {
    for (std::size_t i = 0; i < uids->size(); ++i) {
      // Of positions 0 to 5 this keeps 0, 1, 3 and 4. Over 15,000 positions that leaves 10,000
      // messages in 5,000 separate pairs, so the sets stay long.
      if (i % 3 == 2) continue;
      store::QvxEmail e;
      e.Identifier = base::NewUniqueId();
      e.UniqueIdentifier = std::to_string((*uids)[i]);
      e.FolderId = inbox.Id;
      e.EmailAccountId = account.Id;
      e.QvxUserId = 42;
      e.MessageId = "seed" + std::to_string(i) + "@example.org";
      if (auto id = store::AddQvxEmail(e); !id) return id.error();
      chosen.push_back((*uids)[i]);
      // The comma goes in front of every identifier but the first, so the list neither starts nor
      // ends with one. It must name the same messages as chosen, which feeds the script.
      ids += (ids.empty() ? "" : ",") + e.Identifier;
    }
    return {};
  });
  if (!st) return Fail("rows");

  web::HandlerRegistry registry;
  actions::RegisterActionsRoutes(registry, sync_services);
  auto router = registry.Join();
  if (!router) return Fail("router");
  // Calls the handler directly, without a socket. The time measured around a call therefore covers
  // query parsing, route lookup and the handler itself. The route parameters come from the match
  // and have to be in the request before the handler runs.
  auto call = [&](const std::string& path, const std::string& query) {
    web::Request req;
    req.method = "PUT";
    req.path = path;
    req.query = web::ParseQueryString(query);
    web::Response res;
    auto m = router->Find("PUT", path);
    req.route_params = m->params;
    m->route->handler(req, res);
    return res.status;
  };
  const std::string acc = "email_account_id=" + std::to_string(account.Id);
  auto t0 = Clock::now();
  if (call("/api/emails/read", acc + "&id=" + ids) != 200) return Fail("read");
  const double ours_read = Seconds(t0);
  // The clock is restarted so that the move does not carry the time of the read call.
  t0 = Clock::now();
  if (call("/api/emails/move", acc + "&source=" + inbox.Identifier + "&dest=" + junk.Identifier + "&id=" + ids) != 200) {
    return Fail("move");
  }
  const double ours_move = Seconds(t0);

  // The same commands from Python, on bob's identical mailbox.
  const auto pieces = net::imap::SeqSet::Of(chosen).Split(4000);
  const std::string script = home.path() + "/bench_actions.py";
  {
    // The enclosing block ends before Python starts, which closes the stream and puts the whole
    // script on disk.
    std::ofstream py(script);
    py << "import imaplib, ssl, sys, time\n"
       << "ctx = ssl.create_default_context(cafile=" << "'" << server->ca_file() << "')\n"
       << "pieces = [\n";
    for (const auto& p : pieces) py << "  '" << p << "',\n";
    // The script starts its clock after the login, so Python's start-up, the connection and the
    // login are not counted. Backslashes are escaped twice: four in this source become two in the
    // script and one in the flag sent, \Seen. The pieces are all copied before any is marked
    // \Deleted.
    py << "]\n"
       << "c = imaplib.IMAP4_SSL('localhost', " << server->imaps_port() << ", ssl_context=ctx)\n"
       << "c.login('bob', 'bobpw')\n"
       << "t = time.monotonic()\n"
       << "c.select('INBOX')\n"
       << "for p in pieces: c.uid('STORE', p, '+FLAGS.SILENT', '(\\\\Seen)')\n"
       << "r = time.monotonic() - t\n"
       << "t = time.monotonic()\n"
       << "c.select('INBOX')\n"
       << "for p in pieces: c.uid('COPY', p, 'Junk')\n"
       << "for p in pieces: c.uid('STORE', p, '+FLAGS.SILENT', '(\\\\Deleted)')\n"
       << "m = time.monotonic() - t\n"
       << "print(r, m)\n";
  }
  const std::string command = "/usr/bin/python3 " + script;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return Fail("python");
  double py_read = 0, py_move = 0;
  const int got = std::fscanf(pipe, "%lf %lf", &py_read, &py_move);
  ::pclose(pipe);
  // If the script stops before its print, fscanf finds no numbers and the run ends here instead of
  // printing a comparison with zeros.
  if (got != 2) return Fail("python output");

  std::printf("messages: %zu of %d (every third UID left out), %zu set pieces\n", chosen.size(), kSeeded,
              pieces.size());
  // With 1.2 s for ours and 1.0 s for imaplib this prints 0.200 s outside IMAP and a ratio of
  // 1.20. The difference is negative when ours is quicker, and a Python time of 0 gives the ratio
  // 0.00 instead of a division by zero.
  std::printf("read: ours %.3f s, imaplib %.3f s, ours outside IMAP %.3f s, ratio %.2f\n", ours_read, py_read,
              ours_read - py_read, py_read > 0 ? ours_read / py_read : 0.0);
  std::printf("move: ours %.3f s, imaplib %.3f s, ours outside IMAP %.3f s, ratio %.2f\n", ours_move, py_move,
              ours_move - py_move, py_move > 0 ? ours_move / py_move : 0.0);
  // The pooled connections are closed while the server, which is destroyed when main returns, is
  // still there to talk to.
  sync::DeleteAllImapConnectionPools();
  store::CloseDatabase();
  return 0;
}
