#pragma once
// A bare TCP connection to the local server, for tests that send what no well-behaved client
// would: heads without their bodies, endless bodies, bytes one at a time.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace qvx::test {

class RawSocket {
 public:
  explicit RawSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything received within the wait, up to the end of the first answer's head.
  std::string ReadHead(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Sends `total` bytes of body (in pieces of `piece`) while watching for an answer; stops
  // at the first answer bytes or when the server stops taking them. Returns the answer's head.
  std::string SendBodyUntilAnswered(std::uint64_t total, std::string_view piece) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::uint64_t sent = 0;
    while (sent < total && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - sent));
      ssize_t w = ::send(fd_, piece.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (w > 0) sent += static_cast<std::uint64_t>(w);
    }
    bytes_sent_ = sent;
    return ReadHead();
  }
  std::uint64_t BytesSent() const { return bytes_sent_; }

 private:
  int fd_ = -1;
  std::uint64_t bytes_sent_ = 0;
};

// The status code of an answer's head, 0 when there is none.
inline int StatusOf(const std::string& head) {
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return 0;
  return std::atoi(head.substr(9, 3).c_str());
}

// Resident memory of this process in KiB.
inline long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace qvx::test
