/*
 * Runs an external program on an address, and polls a local HTTP port to learn when that is worth
 * doing. RunInterfaceOpener ties the pieces together: it sleeps, calls ProbeHttp, and on a 200
 * passes the root address to OpenAddress and ends. Probe and opener both block their thread, so a
 * stop request is noticed only around the sleep between two probes.
 */
#include "platform/opener.hpp"

#include <netdb.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/settings.hpp"

extern char** environ;

namespace qvx::platform {

std::string OpenerProgram() { return base::Setting("QVX_OPENER", "xdg-open"); }

void OpenAddress(const std::string& address) {
  const std::string program = OpenerProgram();
  // The entries point into program and address, which outlive the spawn. The null ends the vector,
  // and the casts only satisfy the C signature.
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = 0;
  // The child inherits our standard output and error, so the opener's output passes through.
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return;
  int status = 0;
  // Reaps the child so that no zombie is left; a wait interrupted by a signal is simply taken up
  // again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string InterfaceAddress(int port, const std::string& path) {
  return "http://localhost:" + std::to_string(port) + path;
}

base::Result<int> ProbeHttp(const std::string& host, int port, const std::string& path) {
  addrinfo hints{};
  // Lets "localhost" yield IPv6 and IPv4 addresses alike. The loop below tries them in turn, so a
  // server listening on just one family is still found.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return base::MakeError(std::string("lookup ") + host + ": " + gai_strerror(rc));
  }
  int fd = -1;
  std::string last_error = "connection refused";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    last_error = std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    return base::MakeError("Get \"" + InterfaceAddress(port, path) + "\": dial tcp " + host + ":" + service +
                           ": connect: " + last_error);
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + service +
                              "\r\nUser-Agent: Quorvex\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  // send may take only part of the request, so the rest is sent from where it stopped.
  // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which would by default
  // end the process.
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return base::MakeError(std::string("write: ") + std::strerror(errno));
    }
    sent += static_cast<std::size_t>(n);
  }
  // Only the status line matters; the answer is closed as soon as it is read.
  std::string head;
  char buf[512];
  // The status line may arrive in pieces. The size is tested before each read of up to 512 bytes,
  // so head can reach 8191 + 512 = 8703 bytes at most.
  while (head.find("\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  // "HTTP/1.1 200 OK"
  int status = 0;
  // The starred field skips the version and is not counted by sscanf, so "HTTP/1.1 200 OK" gives a
  // count of 1 and the status 200.
  if (head.rfind("HTTP/", 0) != 0 || std::sscanf(head.c_str(), "HTTP/%*s %d", &status) != 1) {
    return base::MakeError("malformed HTTP response");
  }
  return status;
}

void RunInterfaceOpener(std::stop_token stop, int port, std::chrono::milliseconds interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, stop, interval, [] { return false; })) return;
      // The predicate is constantly false, so wait_for returns false on a timeout and on a stop
      // alike; this test tells the two apart.
      if (stop.stop_requested()) return;
    }
    auto status = ProbeHttp("localhost", port, kReadinessProbePath);
    if (!status) {
      std::fprintf(stderr, "Failed: %s\n", status.error().message.c_str());
      continue;
    }
    if (*status != 200) {
      std::fprintf(stderr, "Not OK: %d\n", *status);
      continue;
    }
    base::log::Info("Quorvex Up and Running!");
    OpenAddress(InterfaceAddress(port, "/"));
    return;
  }
}

}  // namespace qvx::platform
