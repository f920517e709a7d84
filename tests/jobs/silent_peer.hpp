#pragma once
// A TCP listener that accepts nothing and says nothing: a connection to it completes (the
// kernel's backlog) and then waits for ever. The calls below block on it the way a job blocks
// on a mail server or the service when they stopped answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/result.hpp"
#include "net/http_client.hpp"
#include "net/imap_client.hpp"
#include "net/smtp.hpp"

namespace qvx::test {

class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_, 64);
    socklen_t len = sizeof addr;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

enum class PeerCall { kImap, kSmtp, kHttp };

inline const char* Name(PeerCall call) {
  switch (call) {
    case PeerCall::kImap: return "IMAP";
    case PeerCall::kSmtp: return "SMTP";
    case PeerCall::kHttp: return "HTTP";
  }
  return "?";
}

// Calls the silent peer the way jobs call their peers: an IMAP connection waiting for the
// greeting, an SMTP login test waiting for the greeting, an HTTP exchange waiting for the
// answer. Each wait is allowed a minute and no stop token is passed along: only the stop of
// the calling thread's work (or the end of all network calls) ends it before that minute.
inline base::Status CallSilentPeer(PeerCall call, int port) {
  using namespace std::chrono_literals;
  switch (call) {
    case PeerCall::kImap: {
      net::imap::ClientOptions o;
      o.host = "127.0.0.1";
      o.port = port;
      o.security = net::imap::Security::kPlain;
      o.greeting = 60s;
      auto client = net::imap::ImapClient::Dial(o);
      if (!client) return client.error();
      break;
    }
    case PeerCall::kSmtp: {
      net::smtp::Options o;
      o.command = 60s;
      if (auto st = net::smtp::ValidateSMTPConnection("127.0.0.1:" + std::to_string(port), "None", nullptr, "", "", o);
          !st)
        return st;
      break;
    }
    case PeerCall::kHttp: {
      net::HttpRequest r;
      r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      r.timeout = 60s;
      auto answer = net::Perform(r);
      if (!answer) return answer.error();
      break;
    }
  }
  return base::MakeError("the silent peer spoke");
}

}  // namespace qvx::test
