/*
 * Runs the Python SMTP peer as a child process and exchanges everything but the mail itself
 * through files in a temporary folder. Start prepares that folder, the certificates and the ports,
 * forks the child and waits until it reports ready on a pipe. The reading methods open the child's
 * files afresh on each call, so they show what has been written up to then. The setters leave
 * control files in the same folder, and the destructor ends the child before it deletes the
 * folder.
 */
#include "support/smtp_peer/smtp_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/temp_home.hpp"

namespace qvx::testing {
namespace fs = std::filesystem;


namespace {

// Tries the address by really binding a socket and closing it again. A malformed address, a port
// in use and a missing privilege all give false.
bool CanBind(const std::string& host, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1 &&
            ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// A file that does not exist gives an empty string, so the logs simply read as empty before the
// peer has created them.
std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh CA and a server certificate for "localhost" only (so "127.0.0.1" is a wrong host).
bool MakeCertificates(const std::string& root, std::string* error) {
  // openssl takes the extensions of a signed certificate from this file, not from the signing
  // request, so the host name has to be given here.
  const std::string ext = root + "/server.ext";
  std::ofstream(ext) << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                        "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The order matters: the last command signs the request made by the second with the CA key made
  // by the first.
  const std::string cmds[] = {
      "openssl req -x509" + ec + "-keyout " + root + "/ca.key -out " + root +
          "/ca.pem -days 2 -subj '/CN=Quorvex Test CA' -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign",
      "openssl req" + ec + "-keyout " + root + "/server.key -out " + root + "/server.csr -subj /CN=localhost",
      "openssl x509 -req -in " + root + "/server.csr -CA " + root + "/ca.pem -CAkey " + root +
          "/ca.key -CAcreateserial -out " + root + "/server.pem -days 2 -extfile " + ext,
  };
  for (const auto& cmd : cmds) {
    // Each command appends to the same log, so the error text also holds the output of the
    // commands that ran before the failing one.
    if (std::system((cmd + " >>" + root + "/openssl.log 2>&1").c_str()) != 0) {
      if (error) *error = "openssl failed: " + ReadWhole(root + "/openssl.log");
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<SmtpPeer> SmtpPeer::Start(std::string* error, SmtpPeerConfig config) {
  // Owned from the first step on: every early return below runs the destructor, which cleans up
  // just what root_, pid_ and stdout_fd_ say exists by then.
  std::unique_ptr<SmtpPeer> peer(new SmtpPeer());
  std::string pattern = (fs::temp_directory_path() / "qvx-smtp-peer-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so afterwards pattern holds the real folder name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    if (error) *error = "mkdtemp failed";
    return nullptr;
  }
  peer->root_ = pattern;
  if (!MakeCertificates(peer->root_, error)) return nullptr;
  peer->starttls_port_ = qvx::test::FreePort();
  peer->tls_port_ = qvx::test::FreePort();
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 20; ++i) {
    const std::string host = "127." + std::to_string(1 + rng() % 254) + "." + std::to_string(rng() % 255) + "." +
                             std::to_string(1 + rng() % 254);
    if (CanBind(host, 465)) {
      peer->tls_host_ = host;
      peer->tls_port_ = 465;
      break;
    }
  }
  peer->plain_port_ = qvx::test::FreePort();

  std::vector<std::string> args = {"/usr/bin/python3",
                                   QVX_SMTP_PEER_SCRIPT,
                                   "--root=" + peer->root_,
                                   "--cert=" + peer->root_ + "/server.pem",
                                   "--key=" + peer->root_ + "/server.key",
                                   "--starttls-port=" + std::to_string(peer->starttls_port_),
                                   "--tls-port=" + std::to_string(peer->tls_port_),
                                   "--tls-host=" + peer->tls_host_,
                                   "--plain-port=" + std::to_string(peer->plain_port_),
                                   "--user=alice:alicepw",
                                   "--user=bob:bobpw",
                                   "--token=alice:token-alice"};
  if (!config.store_messages) args.push_back("--no-store");
  for (const auto& user : config.extra_users) args.push_back("--user=" + user);
  int out[2];
  // Close-on-exec keeps both pipe ends out of other programs this process starts. The copy that
  // dup2 makes as descriptor 1 does not carry the flag, so the peer's standard output survives
  // execv.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = "pipe failed";
    return nullptr;
  }
  const std::string log = peer->root_ + "/peer.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    // Errors of the peer, such as a Python traceback, go to the file that Log() reads. If it
    // cannot be opened, they stay on the test's own stderr.
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) ::dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    if (error) *error = "fork failed";
    return nullptr;
  }
  // From here on the destructor stops the child, also when the ready line never comes.
  peer->pid_ = pid;

  // Wait for the ready line (the listeners are bound by then).
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find("smtp peer ready") == std::string::npos && std::chrono::steady_clock::now() < until) {
    // The 200 ms limit brings the loop back to its 20 s deadline even when the peer prints
    // nothing.
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    // The parent has closed its write end, so a child that exits early, or whose execv failed,
    // shows up as end of file and Start fails without waiting out the 20 s.
    if (n <= 0) break;
    // Collected across reads because the ready text may arrive in pieces.
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // Kept open until the peer stops: a write to a closed pipe would kill it.
  peer->stdout_fd_ = out[0];
  if (seen.find("smtp peer ready") == std::string::npos) {
    if (error) *error = "smtp peer did not start: " + peer->Log();
    return nullptr;
  }
  return peer;
}

SmtpPeer::~SmtpPeer() {
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Allows 200 waits of 25 ms, about 5 s, for an orderly exit before SIGKILL.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Zero marks the child as reaped. Its process id may be reused from now on, so it must not
        // be signalled again.
        pid_ = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::vector<std::string> SmtpPeer::Messages() const {
  std::vector<fs::path> files;
  for (const char* sub : {"new", "cur"}) {
    // With an error code, a folder that does not exist yet counts as empty instead of throwing.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(root_) / "maildir" / sub, ec)) files.push_back(e.path());
  }
  // Sorts by full path, so everything in "cur" comes before everything in "new", and file names
  // decide only within each folder.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(ReadWhole(f));
  return out;
}

// Returns the first match in the order of Messages(), or nullopt when there is none; an empty
// needle matches the first message.
std::optional<std::string> SmtpPeer::FindMessage(std::string_view needle) const {
  for (auto& m : Messages()) {
    if (m.find(needle) != std::string::npos) return m;
  }
  return std::nullopt;
}

std::vector<std::string> SmtpPeer::AuthLog() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadWhole(root_ + "/auth.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> SmtpPeer::DataLog() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadWhole(root_ + "/data.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void SmtpPeer::SetDataHandling(std::chrono::milliseconds before_store, std::chrono::milliseconds after_store,
                               const std::string& file_into) {
  // Escapes quotes and backslashes for the JSON string below: a"b is written as a\"b.
  std::string path;
  for (char c : file_into) {
    if (c == '"' || c == '\\') path += '\\';
    path += c;
  }
  const std::string temp = root_ + "/control.json.new";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the rename. All three values are written each time, so a call without `file_into` clears an
  // earlier one.
  std::ofstream(temp) << "{\"delay_before_store_ms\": " << before_store.count()
                      << ", \"delay_after_store_ms\": " << after_store.count() << ", \"file_into\": \"" << path
                      << "\"}";
  // Renamed into place: the peer never reads half a file.
  fs::rename(temp, root_ + "/control.json");
}

// The switch is the presence of the file, so repeating a call with the same value changes nothing.
void SmtpPeer::SetDropQuitAfterData(bool on) {
  const std::string path = root_ + "/drop_quit";
  if (on) {
    std::ofstream(path) << "on\n";
  } else {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

std::string SmtpPeer::Log() const { return ReadWhole(root_ + "/peer.log"); }

}  // namespace qvx::testing
