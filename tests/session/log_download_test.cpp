/*
 * Tests GET /api/log/download against the running local server: a signed-in browser fetches the
 * log, and the reply body is written to disk and unpacked with the system's unzip. SetUp signs in
 * a new user for each test, while the server, the home folder and the log path come from the
 * shared environment, so a test first overwrites or removes the log it wants to download. At its
 * end each test checks that no temporary archive is left in the private temp folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "session_fixture.hpp"

namespace qvx::session::testing {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

test::FakeService& Fake() { return SessionEnvironment::Fake(); }

int n = 0;
// Gives each archive a folder of its own; in a reused one, unzip would ask before overwriting the
// qvx.log of an earlier download.
std::atomic<int> unpacked{0};

class LogDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string address = "logs" + std::to_string(++n) + "@example.org";
    Fake().AddUser(address, "secret-pass");
    ASSERT_EQ(browser_.SignIn(address, "secret-pass").status, 200);
    log_ = base::JoinPath(base::GetRuntimeKey("AppUserLogDir"), "qvx.log");
    // The tests write the log through an ofstream, which creates a file but not its folders.
    std::filesystem::create_directories(std::filesystem::path(log_).parent_path());
  }
  // Calls HttpCall directly because the Answer of Browser::Api keeps just status and body, and the
  // tests also read the headers.
  test::HttpReply Download() {
    return test::HttpCall(SessionEnvironment::Port(), "GET", "/api/log/download",
                          {{"Authorization", "Bearer " + browser_.access_token}}, "");
  }
  // `unzip -t` on the archive, and the entry's bytes.
  std::string Unpacked(const std::string& archive) {
    const std::string dir = SessionEnvironment::Home() + "/unzip-" + std::to_string(++unpacked);
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/archive.zip";
    // The unnamed stream is destroyed at the end of this statement, so the archive is flushed and
    // closed before unzip opens it.
    std::ofstream(file, std::ios::binary) << archive;
    EXPECT_EQ(std::system(("unzip -tq '" + file + "' >/dev/null").c_str()), 0);
    // unzip -Z1 prints one entry name per line, so a second entry or a folder prefix would fail
    // the comparison.
    EXPECT_EQ(std::system(("cd '" + dir + "' && unzip -q archive.zip && test \"$(unzip -Z1 archive.zip)\" = qvx.log").c_str()), 0);
    auto bytes = base::ReadFile(dir + "/qvx.log");
    // The marker keeps an unreadable entry apart from an empty log, which unpacks to "".
    return bytes ? *bytes : "<missing>";
  }
  std::size_t TempFiles() {
    std::size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator(*base::PrivateTempDir())) {
      count += e.path().filename().string().rfind("Diagnostics-info", 0) == 0;
    }
    return count;
  }

  std::string log_;
  Browser browser_;
};

TEST_F(LogDownloadTest, TheLogArrivesAsAZipWithItsHeaders) {
  std::ofstream(log_, std::ios::trunc) << "";
  auto empty = Download();
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(Unpacked(empty.body), "");
  std::ofstream(log_, std::ios::trunc) << "2026/12/17 08:00:00 [I] hello \n";
  auto a = Download();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Unpacked(a.body), "2026/12/17 08:00:00 [I] hello \n");
  const std::string name = "Diagnostics-info-Desktop-v" + base::Config().Version + ".zip";
  EXPECT_EQ(a.Header("Content-Type"), "application/zip");
  EXPECT_EQ(a.Header("Content-Description"), "File Transfer");
  EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_EQ(a.Header("Expires"), "0");
  EXPECT_EQ(a.Header("Cache-Control"), "must-revalidate");
  EXPECT_EQ(a.Header("Pragma"), "public");
  EXPECT_EQ(a.HeaderValues("Cache-Control").size(), 1u);
  EXPECT_EQ(a.Header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(LogDownloadTest, TwoDownloadsWhileTheLogGrowsBothSucceedAndLeaveNothingBehind) {
  std::ofstream(log_, std::ios::trunc) << std::string(200000, 'x') << "\n";
  // The program's own logger appends to the live file meanwhile.
  ASSERT_TRUE(base::log::SetLoggerWithLogRotateCallback("file", nullptr, R"({"filename":")" + log_ + R"("})").ok());
  std::atomic<bool> stop{false};
  std::atomic<int> lines{0};
  std::thread writer([&] {
    while (!stop) {
      // The count rises before the line is logged, so once the wait below sees 100, at least 99
      // calls have returned and both downloads start on a log that has grown.
      base::log::Info("more", ++lines);
    }
  });
  while (lines < 100) std::this_thread::yield();
  test::HttpReply first, second;
  std::thread other([&] { first = Download(); });
  second = Download();
  other.join();
  // The writer is stopped and joined before the logger is reset, so no Info call overlaps the
  // reset.
  stop = true;
  writer.join();
  base::log::ResetForTesting();
  for (const auto* reply : {&first, &second}) {
    ASSERT_EQ(reply->status, 200);
    const std::string entry = Unpacked(reply->body);
    // Just the first 200001 bytes (200000 x and the newline) are fixed; how many logged lines
    // follow depends on timing.
    EXPECT_EQ(entry.substr(0, 200001), std::string(200000, 'x') + "\n");
    EXPECT_NE(entry.find("more"), std::string::npos);
  }
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(LogDownloadTest, AMissingLogIsNotFound) {
  std::filesystem::remove(log_);
  auto a = Download();
  EXPECT_EQ(a.status, 404);
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["error"], "file_not_found");
  EXPECT_NE(j["error_description"].get<std::string>().find("No such file"), std::string::npos);
  EXPECT_EQ(TempFiles(), 0u);
}

}  // namespace
}  // namespace qvx::session::testing
