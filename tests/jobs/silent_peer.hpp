#pragma once
// A TCP listener that accepts nothing and says nothing: a connection to it completes (the
// kernel's backlog) and then waits for ever. The job below blocks on it the way a job blocks
// on a mail server that stopped answering, and honours its stop token through the stream's
// interrupt.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stop_token>

#include "base/result.hpp"
#include "net/tls_stream.hpp"

namespace qvx::test {

class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(fd_, 16);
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

// Connects to the peer and waits a minute for its first word, unless `stop` fires first.
inline base::Status WaitForSilentPeer(int port, std::stop_token stop, std::atomic<int>& waiting) {
  net::DialOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.transport = net::Transport::kPlain;
  auto stream = net::TlsStream::Dial(options);
  if (!stream) return stream.error();
  std::stop_callback interrupt(stop, [&] { (*stream)->Interrupt(); });
  ++waiting;
  auto ready = (*stream)->WaitReadable(std::chrono::seconds(60));
  --waiting;
  if (!ready) return ready.error();
  return base::MakeError("the silent peer spoke");
}

}  // namespace qvx::test
