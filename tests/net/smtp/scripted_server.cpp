/*
 * Plays a script of expected lines and replies to a single loopback client on a thread of its own.
 * The constructor binds and listens before starting that thread, so a client can connect as soon
 * as the object exists. The thread records its findings under mu_, and the accessors join it
 * before reading them, so they block until the session has ended. Call them only once the client
 * is done, or they wait for a time-out.
 */
#include "scripted_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qvx::test {

ScriptedServer::ScriptedServer(std::vector<ScriptStep> script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 4);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started in the body, when all members exist: Serve uses mu_ and received_, which are declared
  // after thread_.
  thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  // Joins before closing, because Serve still polls and accepts on the listening socket. If no
  // client ever connects, this takes up to 20 s.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> ScriptedServer::Received() {
  // The join comes before the lock: Serve takes mu_ to record lines, so waiting for it with the
  // lock held would deadlock. The joinable test allows repeated calls.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return received_;
}

bool ScriptedServer::Followed() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return followed_;
}

std::size_t ScriptedServer::EndlessBytes() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return endless_bytes_;
}

int UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void ScriptedServer::Serve() {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, 20'000) <= 0) return;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string buffer;
  // One line, or false when the client closed the connection or went quiet for 20 s.
  auto read_line = [&](std::string& line) {
    for (;;) {
      // Bytes after the first line stay in buffer, so two commands arriving in one read are handed
      // out one by one before the socket is polled again.
      if (auto nl = buffer.find("\r\n"); nl != std::string::npos) {
        line = buffer.substr(0, nl);
        buffer.erase(0, nl + 2);
        std::lock_guard lock(mu_);
        received_.push_back(line);
        return true;
      }
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 20'000) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  };
  std::string line;
  for (const ScriptStep& step : script_) {
    if (step.expect == "<DATA>") {
      // The message lines are recorded like commands, dots still doubled, and so is the closing
      // ".".
      while (read_line(line) && line != ".") {
      }
    } else if (!step.expect.empty()) {
      if (!read_line(line)) break;
      // A wrong line is only noted; the client still gets this step's reply and the script goes
      // on.
      if (!line.starts_with(step.expect)) {
        std::lock_guard lock(mu_);
        followed_ = false;
      }
    }
    // Leaves the script for the read loop at the end, which keeps the connection open without
    // answering.
    if (step.reply == "<SILENCE>") break;
    if (step.reply == "<CLOSE>") {
      ::close(fd);
      // Returns instead of breaking, since the code after the loop would read and close fd again.
      return;
    }
    if (step.reply.starts_with("<ENDLESS>")) {
      const std::string piece = step.reply.substr(9);
      std::string block;
      while (block.size() < 64 * 1024) block += piece;
      std::size_t sent = 0;
      while (sent < (64u << 20)) {
        pollfd q{fd, POLLOUT, 0};
        if (::poll(&q, 1, 5'000) <= 0) break;  // the client stopped reading
        const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      std::lock_guard lock(mu_);
      endless_bytes_ += sent;
      break;
    }
    if (step.reply.starts_with("<DRIP>")) {
      bool gone = false;
      for (char c : step.reply.substr(6)) {
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
          gone = true;
          break;
        }
        // This poll is also the pause between bytes: with a quiet client it lasts the full 200 ms.
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 200) > 0) {  // the client wrote or hung up: see which
          char probe;
          // MSG_PEEK leaves waiting data for read_line; a result of 0 means the client closed.
          if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            gone = true;
            break;
          }
          // With data waiting, poll returns at once, so the pause has to be made here.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }
      if (gone) break;
      continue;
    }
    if (::write(fd, step.reply.data(), step.reply.size()) < 0) break;
  }
  // Records what the client still sends and lets it close first.
  while (read_line(line)) {
  }
  ::close(fd);
}

}  // namespace qvx::test
