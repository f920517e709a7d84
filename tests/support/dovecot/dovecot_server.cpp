/*
 * Runs a private Dovecot in a fresh temporary folder and fills its mailboxes directly on disk.
 * Start makes the folder, passes ports and options to a shell script and records the master's pid;
 * the destructor ends that process before it removes the folder. Maildir and Seed work on paths
 * below root_, and Log joins the two log files there, which is also how a failed Start explains
 * itself.
 */
#include "support/dovecot/dovecot_server.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_home.hpp"

namespace qvx::testing {

namespace fs = std::filesystem;


namespace {

int ReadPid(const std::string& root) {
  std::ifstream in(root + "/run/master.pid");
  // Stays 0 when the file is missing or holds no number, and StopMaster takes 0 as nothing to
  // stop.
  int pid = 0;
  in >> pid;
  return pid;
}

void StopMaster(int pid) {
  // kill() reads 0 and negative values as process groups, so they must not get past this line.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Signal 0 only asks whether the process exists. 200 probes 25 ms apart give it about 5 seconds
  // before SIGKILL.
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

void ChownTree(const fs::path& top) {
  ::chown(top.c_str(), 8, 8);
  for (const auto& entry : fs::recursive_directory_iterator(top)) ::chown(entry.path().c_str(), 8, 8);
}

}  // namespace

std::unique_ptr<DovecotServer> DovecotServer::Start(std::string* error, const DovecotOptions& options) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the XXXXXX in place, so this must be a writable string; afterwards it is the
  // folder's real path.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvx-dovecot-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    if (error) *error = "mkdtemp failed";
    return nullptr;
  }
  std::unique_ptr<DovecotServer> server(new DovecotServer());
  server->root_ = pattern;
  // Another program may take a port between our probe and Dovecot's bind: try again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    server->imap_port_ = qvx::test::FreePort();
    server->imaps_port_ = qvx::test::FreePort();
    // Equal ports cost one of the four attempts.
    if (server->imap_port_ == server->imaps_port_) continue;
    std::string command = std::string("'") + QVX_DOVECOT_SCRIPT + "' '" + server->root_ + "' " +
                          std::to_string(server->imap_port_) + " " + std::to_string(server->imaps_port_) + " '" +
                          options.separator + "' " + (options.special_use ? "yes" : "no") + " '" + options.prefix +
                          "' " + (options.archive ? "yes" : "no") + " '" + options.capabilities + "' >>'" +
                          server->root_ +
                          "/start.log' 2>&1";
    if (std::system(command.c_str()) == 0) {
      server->master_pid_ = ReadPid(server->root_);
      return server;
    }
    // A failed script may still have left a master behind; it has to go before the next attempt
    // uses the same folder.
    StopMaster(ReadPid(server->root_));
  }
  // The log is read here because returning destroys `server` and, with it, the folder.
  if (error) *error = "dovecot did not start: " + server->Log();
  return nullptr;
}

DovecotServer::~DovecotServer() {
  StopMaster(master_pid_ ? master_pid_ : ReadPid(root_));
  std::error_code ec;
  if (!std::getenv("QVX_KEEP_DOVECOT")) fs::remove_all(root_, ec);
}

std::string DovecotServer::Maildir(const std::string& user, const std::string& folder) const {
  std::string dir = root_ + "/mail/" + user + "/Maildir";
  // Folders are dot-named directories inside the inbox's maildir: "Sent" becomes Maildir/.Sent.
  if (folder != "INBOX") dir += "/." + folder;
  return dir;
}

bool DovecotServer::Seed(const std::string& user, const std::string& folder, int count) const {
  static const char* kWords[] = {"lorem", "ipsum", "dolor", "sit",  "amet",   "consectetur",
                                 "elit",  "sed",   "do",    "tempor", "magna", "aliqua"};
  const fs::path dir = Maildir(user, folder);
  std::error_code ec;
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dir / sub, ec);
  if (ec) return false;
  const long t0 = 1700000000;
  // The fixed start value makes the texts repeatable; unsigned arithmetic wraps without harm.
  unsigned seed = 1;
  for (int i = 0; i < count; ++i) {
    std::ostringstream body;
    // Gives 10 to 49 lines. The first step yields 1103527590, and its remainder by 40 is 30, so
    // message 0 has 40 lines.
    int lines = 10 + static_cast<int>((seed = seed * 1103515245 + 12345) % 40);
    for (int l = 0; l < lines; ++l) {
      for (int w = 0; w < 12; ++w) body << (w ? " " : "") << kWords[(seed = seed * 1103515245 + 12345) % 12];
      body << "\r\n";
    }
    char date[64];
    time_t when = t0 + i * 60L;
    std::tm tm{};
    gmtime_r(&when, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    std::ostringstream msg;
    msg << "From: Sender " << i % 97 << " <s" << i % 97 << "@example.org>\r\n"
        << "To: " << user << "@example.org\r\nSubject: Message " << i << "\r\nDate: " << date
        << "\r\nMessage-ID: <seed" << i << "@example.org>\r\nMIME-Version: 1.0\r\n"
        << "Content-Type: text/plain; charset=utf-8\r\n\r\n"
        << body.str();
    const std::string data = msg.str();
    // The name carries the size (S=) and the seen flag (:2,S). Time, index and pid repeat when one
    // process seeds a folder twice, so the second call overwrites.
    const fs::path file = dir / "cur" /
                          (std::to_string(t0 + i) + ".M" + std::to_string(i) + "P" + std::to_string(::getpid()) +
                           ".seed,S=" + std::to_string(data.size()) + ":2,S");
    std::ofstream out(file, std::ios::binary);
    out << data;
    // Closing first brings out late write errors and keeps a final flush from changing the file
    // time set below.
    out.close();
    if (!out) return false;
    utimbuf times{when, when};  // the file time becomes INTERNALDATE
    ::utime(file.c_str(), &times);
  }
  ChownTree(root_ + "/mail/" + user);
  return true;
}

std::string DovecotServer::Log() const {
  std::string out;
  for (const char* name : {"/start.log", "/dovecot.log"}) {
    // A log that does not exist yet adds nothing to the result.
    std::ifstream in(root_ + name);
    std::stringstream s;
    s << in.rdbuf();
    out += s.str();
  }
  return out;
}

}  // namespace qvx::testing
