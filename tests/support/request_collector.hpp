/*
 * Runs a small HTTP server on one background thread, for tests that check what a client sends. The
 * thread takes one connection at a time, reads a single request, stores it and answers, while the
 * test reads copies of the stored requests from its own thread under the same mutex.
 */
#pragma once
// A collector on a free loopback port standing in for a crash-report service: it keeps every
// request it is sent and answers each with 200 "{}".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvx::test {

class RequestCollector {
 public:
  RequestCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 16);
    // The bind left the port at 0, so the kernel picked one; getsockname is how that number
    // becomes known.
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // Waiting at most 50 ms at a time lets the loop notice a stop request; a bare accept would
        // block and hang the join in the destructor.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string req;
        char buf[8192];
        for (;;) {
          const auto end = req.find("\r\n\r\n");
          if (end != std::string::npos) {
            const auto cl = req.find("Content-Length: ");
            // 16 is the length of "Content-Length: ". With the blank line at offset 60 and a
            // length of 10, the request is complete at 60 + 4 + 10 = 74 bytes. Without the header,
            // it ends at the blank line.
            const std::size_t n = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
            if (req.size() >= end + 4 + n) break;
          }
          const ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r <= 0) break;
          req.append(buf, static_cast<std::size_t>(r));
        }
        {
          // Stored before the answer goes out, so a client that has its answer will find its
          // request in Requests().
          std::lock_guard lock(mu_);
          requests_.push_back(req);
        }
        const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::send(c, answer, std::strlen(answer), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~RequestCollector() {
    // The thread must have ended before the socket is closed, since it polls that descriptor.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  RequestCollector(const RequestCollector&) = delete;
  RequestCollector& operator=(const RequestCollector&) = delete;

  int port() const { return port_; }
  // Every request as it came, head and body.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The body of every request.
  std::vector<std::string> Bodies() {
    std::vector<std::string> bodies;
    for (const auto& req : Requests()) bodies.push_back(req.substr(std::min(req.size(), req.find("\r\n\r\n") + 4)));
    return bodies;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  std::jthread thread_;
};

}  // namespace qvx::test
