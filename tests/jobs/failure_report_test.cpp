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
#include "support/request_collector.hpp"

namespace qvx::jobs {
namespace {

using Collector = test::RequestCollector;

// Its error leaves Exec as an exception and not as a returned Status, so the attempt ends in the
// guard, which is the path this test needs.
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
  // The collector picks its port at run time, so the reporter's address is put together here.
  ASSERT_TRUE(reporter.Init("http://feedc0de@127.0.0.1:" + std::to_string(collector.port()) + "/5", true, "2.2.3").ok());
  // Has to be in place before the consume below, because that call runs the job and meets its
  // throw.
  net::ReportFailuresAsCrashReports();
  // Claiming is a process-wide switch; while it is off, the consume would find no row to run.
  ResumeClaiming();
  ASSERT_TRUE(MsgQPublish(ExplodingTask{}).ok());
  ASSERT_TRUE(MsgQConsume(ExplodingTask{}).ok());  // the firing itself goes on
  // Sending may still be under way when the consume returns, so the bodies are read after this
  // wait.
  EXPECT_TRUE(reporter.Flush(std::chrono::seconds(10)));
  // The reporter is process-wide too, so it is taken out before the first ASSERT below that could
  // leave the test early.
  base::SetFailureReporter(nullptr);

  EXPECT_EQ(store::GetTasksByTopic("ExplodingTask")->front().Status, "failed");
  auto bodies = collector.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const std::string message = nlohmann::json::parse(bodies[0])["message"]["formatted"];
  // Compares the beginning alone, since the stack frames that follow differ from build to build.
  EXPECT_TRUE(message.starts_with("ExplodingTask crashed with error: job exploded\r\nstack trace: \r\n")) << message;
}

}  // namespace
}  // namespace qvx::jobs
