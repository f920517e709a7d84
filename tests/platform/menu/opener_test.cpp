/*
 * Tests how an address reaches the opener program and how the opener waits for the interface to be
 * served. Recorder puts a script in the program's place through QVX_OPENER, and InterfaceServer
 * answers on a loopback port. RunInterfaceOpener polls that port until it gets a 200 and then runs
 * the script, whose log shows what was opened. The variable belongs to the whole process, so it is
 * set before the opener runs and removed afterwards.
 */
#include "platform/opener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_home.hpp"

namespace qvx::platform {
namespace {

using namespace std::chrono_literals;

// A file that does not exist reads as "", which is how a test sees that the program was never run.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An opener program that records its arguments, one per line.
class Recorder {
 public:
  Recorder() {
    script_ = home_.path() + "/record-open";
    log_ = home_.path() + "/opened.txt";
    // Appending with one line per argument makes a second run or a split address show up as extra
    // lines.
    std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << log_ << "'; done\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    setenv("QVX_OPENER", script_.c_str(), 1);
  }
  ~Recorder() { unsetenv("QVX_OPENER"); }
  std::string Opened() const { return ReadAll(log_); }
  const std::string& home() const { return home_.path(); }

 private:
  test::TempHome home_;
  std::string script_;
  std::string log_;
};

// A loopback server that answers the first `not_ready` requests 404 and then 200.
class InterfaceServer {
 public:
  explicit InterfaceServer(int not_ready) : not_ready_(not_ready) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the system picked a free one; this call reads it back.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    // Started last, when the socket already listens and the other members are set.
    thread_ = std::thread([this] { Serve(); });
  }
  ~InterfaceServer() {
    stop_ = true;
    // Closing a socket does not wake a thread blocked in accept on Linux; the shutdown does, so
    // Serve returns and the join can finish.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int requests() const { return requests_; }
  std::string last_request() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[2048];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      {
        std::lock_guard lock(mu_);
        last_.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      }
      // With not_ready 2, requests 1 and 2 get 404 and request 3 gets 200. The request text is
      // stored before the answer goes out, so a client that has its answer finds it in
      // last_request().
      const bool ready = ++requests_ > not_ready_;
      const std::string answer = ready ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                       : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  int not_ready_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

TEST(Opener, RunsTheProgramWithTheAddressAsItsOnlyArgument) {
  Recorder recorder;
  // Shell metacharacters reach the program as plain text: no shell ever sees them.
  const std::string address = "http://localhost:59269/#/x;touch '" + recorder.home() + "/pwned' $(id)";
  OpenAddress(address);
  // The log is read right after the call, so the program must have finished by the time
  // OpenAddress returns.
  EXPECT_EQ(recorder.Opened(), address + "\n");
  EXPECT_FALSE(std::filesystem::exists(recorder.home() + "/pwned"));
}

TEST(Opener, AMissingProgramIsIgnored) {
  setenv("QVX_OPENER", "/nonexistent/opener", 1);
  OpenAddress("http://localhost:59269/");  // returns, nothing else
  unsetenv("QVX_OPENER");
  EXPECT_EQ(OpenerProgram(), "xdg-open");
}

TEST(Opener, WaitsUntilTheInterfaceScriptIsServed) {
  Recorder recorder;
  InterfaceServer server(2);
  std::jthread opener([&](std::stop_token stop) { RunInterfaceOpener(stop, server.port(), 20ms); });
  // No stop is requested before this join, so the opener has to end by itself after the 200.
  opener.join();
  EXPECT_EQ(server.requests(), 3);
  EXPECT_EQ(server.last_request().rfind("GET /static/assets/qvx-web-app.js HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(recorder.Opened(), "http://localhost:" + std::to_string(server.port()) + "/\n");
}

TEST(Opener, KeepsPollingWhileNothingListensAndStopsOnRequest) {
  Recorder recorder;
  const int port = test::FreePort();
  // Confirms that nothing answers on the port, without which the empty log below would prove
  // little.
  EXPECT_FALSE(ProbeHttp("localhost", port, kReadinessProbePath).ok());
  std::jthread opener([&](std::stop_token stop) { RunInterfaceOpener(stop, port, 10ms); });
  std::this_thread::sleep_for(100ms);
  opener.request_stop();
  opener.join();
  EXPECT_EQ(recorder.Opened(), "");
}

}  // namespace
}  // namespace qvx::platform
