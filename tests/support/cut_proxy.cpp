/*
 * Relays each accepted connection to the target port on loopback, with one thread per connection.
 * The acceptor gives every new Pump its own copy of the cut settings, so changing them affects
 * later connections only. The hold flag is shared instead, and running pumps read it on every
 * round. A pump ends when either side closes, a send fails, its cut falls due or the proxy stops,
 * and it then closes both sockets.
 */
#include "support/cut_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace qvx::test {

CutProxy::CutProxy(int target_port) : target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays 0, so the system picks a free one, which getsockname reads back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A constructor that throws gets no destructor call, so the socket must be closed here.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

CutProxy::~CutProxy() {
  // Set before the shutdown, so that the acceptor, woken by a failing accept, sees it and returns.
  // Joining the acceptor next ensures that no pump is added after the swap below.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> pumps;
  {
    // The threads are taken out under the lock but joined without it, because a pump may need mu_
    // before it can finish.
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
}

void CutProxy::CutAfter(std::size_t bytes, std::string after) {
  std::lock_guard lock(mu_);
  limit_ = bytes;
  after_ = std::move(after);
}

void CutProxy::NoCut() { CutAfter(0); }

void CutProxy::HoldAfter(std::string text) {
  std::lock_guard lock(mu_);
  hold_after_ = std::move(text);
}

void CutProxy::AcceptLoop() {
  while (!stopping_) {
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    // Covers both the copying of the cut settings and the growth of pumps_.
    std::lock_guard lock(mu_);
    pumps_.emplace_back([this, client, limit = limit_, after = after_] { Pump(client, limit, after); });
  }
}

void CutProxy::NoteClientLine(std::size_t length) {
  std::size_t seen = longest_;
  // Raises the maximum without a lock. A failed exchange reloads seen: with length 80, if another
  // pump has just stored 90, the loop ends and 90 stays.
  while (length > seen && !longest_.compare_exchange_weak(seen, length)) {
  }
}

void CutProxy::Pump(int client, std::size_t limit, std::string after) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(target_port_));
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  bool counting = after.empty();
  std::string upstream;  // what the client sent, until `after` shows up
  std::size_t sent = 0;  // bytes from the server counted so far
  std::size_t line = 0;  // bytes of the client's current line
  char buf[16384];
  while (!stopping_) {
    // While held, the server is not polled for input, so its bytes wait in the socket buffer.
    pollfd fds[2] = {{client, POLLIN, 0}, {server, static_cast<short>(held_ ? 0 : POLLIN), 0}};
    // The 100 ms limit lets an idle pump notice stopping_ or a changed hold.
    if (::poll(fds, 2, 100) < 0) break;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n') {
          // "LIST" with its CRLF has counted 5 bytes here and is noted as 4.
          NoteClientLine(line > 0 ? line - 1 : 0);  // without the CR
          line = 0;
        } else {
          ++line;
        }
      }
      // A line still without its end counts too; line carries over to the next read.
      NoteClientLine(line);
      {
        // Done before the send below, so the hold is in place before the server sees the command.
        // Clearing the text makes it fire once.
        std::lock_guard lock(mu_);
        if (!hold_after_.empty() && std::string_view(buf, static_cast<std::size_t>(n)).find(hold_after_) !=
                                        std::string_view::npos) {
          hold_after_.clear();
          held_ = true;
        }
      }
      if (!counting) {
        // Collected across reads, so a text split between two of them is still found.
        upstream.append(buf, static_cast<std::size_t>(n));
        counting = upstream.find(after) != std::string::npos;
      }
      if (::send(server, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      bool cut = false;
      // With limit 100, 90 bytes sent and 30 read, only 10 more go out before the cut. Reaching
      // the limit exactly also cuts.
      if (limit > 0 && counting && sent + static_cast<std::size_t>(n) >= limit) {
        n = static_cast<ssize_t>(limit - sent);
        cut = true;
      }
      if (n > 0 && ::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      if (counting) sent += static_cast<std::size_t>(n);
      if (cut) {
        ++cuts_;
        break;
      }
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace qvx::test
