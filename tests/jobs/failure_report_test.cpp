// A failure caught by a thread guard reaches the crash-report collector once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/guard.hpp"
#include "jobs/task_queue.hpp"
#include "net/crash_report.hpp"
#include "store/store_fixture.hpp"
#include "store/task.hpp"

namespace qvx::jobs {
namespace {

// Keeps the body of every request it is sent.
class Collector {
 public:
  Collector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_, 16);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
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
            const std::size_t n = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
            if (req.size() >= end + 4 + n) break;
          }
          const ssize_t r = ::recv(c, buf, sizeof buf, 0);
          if (r <= 0) break;
          req.append(buf, static_cast<std::size_t>(r));
        }
        {
          std::lock_guard lock(mu_);
          bodies_.push_back(req.substr(std::min(req.size(), req.find("\r\n\r\n") + 4)));
        }
        const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)::send(c, answer, std::strlen(answer), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Collector() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards bodies_
  std::vector<std::string> bodies_;
  std::jthread thread_;
};

struct ExplodingTask : Job<ExplodingTask> {
  std::string Name;
  template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }
  base::Status Exec(std::stop_token, std::uint64_t) override { throw std::runtime_error("job exploded"); }
  std::string TaskSpec() const override { return "0/5 * * * * *"; }
  std::int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "ExplodingTask"; }
};

class FailureReportTest : public store::testing::StoreTest {};

TEST_F(FailureReportTest, AThrowingJobSendsOneCrashReport) {
  Collector collector;
  auto& reporter = net::CrashReporter::Global();
  ASSERT_TRUE(reporter.Init("http://feedc0de@127.0.0.1:" + std::to_string(collector.port()) + "/5", true, "2.2.3").ok());
  net::ReportFailuresAsCrashReports();
  ResumeClaiming();
  ASSERT_TRUE(MsgQPublish(ExplodingTask{}).ok());
  ASSERT_TRUE(MsgQConsume(ExplodingTask{}).ok());  // the firing itself goes on
  EXPECT_TRUE(reporter.Flush(std::chrono::seconds(10)));
  base::SetFailureReporter(nullptr);

  EXPECT_EQ(store::GetTasksByTopic("ExplodingTask")->front().Status, "failed");
  auto bodies = collector.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string message = nlohmann::json::parse(bodies[0])["message"]["formatted"];
  EXPECT_TRUE(message.starts_with("ExplodingTask crashed with error: job exploded\r\nstack trace: \r\n")) << message;
}

}  // namespace
}  // namespace qvx::jobs
