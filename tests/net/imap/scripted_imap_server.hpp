#pragma once
// A one-connection IMAP server that runs a script, for what a real server never does on
// demand: answers that trickle in, literals nobody asked for, endless listings.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "net/imap_client.hpp"

namespace qvx::test {

class ScriptedImapServer {
 public:
  struct Peer {
    int fd;
    std::string buffer;
    // The next line without CR LF; "<closed>" once the client is gone.
    std::string ReadLine() {
      for (;;) {
        if (auto nl = buffer.find("\r\n"); nl != std::string::npos) {
          std::string line = buffer.substr(0, nl);
          buffer.erase(0, nl + 2);
          return line;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return "<closed>";
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
    }
    std::string Tag(const std::string& line) const { return line.substr(0, line.find(' ')); }
    // False once the client hung up (or stopped reading for 5 s).
    bool Send(const std::string& text) {
      std::size_t done = 0;
      while (done < text.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 5'000) <= 0) return false;
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }
    // One byte every `every`, until the text ends or the client hung up.
    bool Drip(const std::string& text, std::chrono::milliseconds every = std::chrono::milliseconds(100)) {
      for (char c : text) {
        if (!Send(std::string(1, c)) || ClientGone(every)) return false;
      }
      return true;
    }
    // Waits up to `wait` and tells whether the client closed its side meanwhile.
    bool ClientGone(std::chrono::milliseconds wait) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
      char probe;
      const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      std::this_thread::sleep_for(wait);  // the client wrote: nothing to read here, just pace
      return false;
    }
  };

  explicit ScriptedImapServer(std::function<void(Peer&)> script) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 1);
    thread_ = std::thread([this, script = std::move(script)] {
      const int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c < 0) return;
      Peer peer{c, {}};
      script(peer);
      while (peer.ReadLine() != "<closed>") {
      }
      ::close(c);
    });
  }
  ~ScriptedImapServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;
  int port() const { return port_; }
  // Plain IMAP to this server, with deadlines short enough for a test.
  net::imap::ClientOptions Options() const {
    using namespace std::chrono_literals;
    net::imap::ClientOptions o;
    o.host = "127.0.0.1";
    o.port = port_;
    o.security = net::imap::Security::kPlain;
    o.deadlines.io = 5s;
    o.greeting = 5s;
    return o;
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qvx::test
