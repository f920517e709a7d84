/*
 * Relays accepted connections to the target port, copying bytes both ways unchanged while counting
 * what the client sends between line feeds. The constructor binds a port of its own, which port()
 * reports, and starts the acceptor thread; a client connects there in place of the real server.
 * Each connection gets its own pump thread, and the pumps share one atomic maximum, so the figure
 * covers all connections together. Destruction raises the stop flag, then joins the acceptor
 * before the pumps.
 */
#pragma once
// A TCP proxy on 127.0.0.1 in front of a local plain-text IMAP port that remembers the longest
// line a client sent, so a test can see that no command line grew past a bound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvx::actions::testing {

class LineProxy {
 public:
  explicit LineProxy(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
    sockaddr_in addr = Loopback(0);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~LineProxy() {
    // Set before the shutdown, so that the acceptor, woken by a failing accept, sees the flag and
    // returns instead of retrying.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    // The acceptor has ended, so no pump can be added now. An idle pump sees the flag after at
    // most one 100 ms poll.
    std::lock_guard lock(mu_);
    for (auto& t : pumps_) t.join();
  }
  LineProxy(const LineProxy&) = delete;
  LineProxy& operator=(const LineProxy&) = delete;

  int port() const { return port_; }
  // The longest line any client sent so far, in bytes without its CRLF.
  std::size_t longest_client_line() const { return longest_; }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
  }

  void AcceptLoop() {
    while (!stopping_) {
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, client] { Pump(client); });
    }
  }

  void Note(std::size_t line) {
    // A failed exchange reloads seen, so the loop ends once another pump has stored as much: with
    // 80 stored, 50 changes nothing and 120 replaces it.
    std::size_t seen = longest_;
    while (line > seen && !longest_.compare_exchange_weak(seen, line)) {
    }
  }

  void Pump(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(target_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    std::size_t line = 0;  // bytes of the client's current line
    char buf[16384];
    while (!stopping_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) break;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '\n') {
            // "a1 NOOP" with CRLF has line at 8 here and notes 7; a bare line feed notes 0 instead
            // of wrapping below zero.
            Note(line > 0 ? line - 1 : 0);  // without the CR
            line = 0;
          } else {
            ++line;
          }
        }
        // An unfinished line counts too, and line carries on into the next read.
        Note(line);
        if (::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(server, buf, sizeof buf, 0);
        if (n <= 0 || ::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  int target_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> longest_{0};
  std::mutex mu_;  // guards pumps_
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace qvx::actions::testing
