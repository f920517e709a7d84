/*
 * Tests the logger mainly through the files it leaves behind: line format, rotation by size and by
 * day, headers, file modes, clean-up and the console output used before a file is set. LogFileTest
 * gives a test its own empty log folder, and Register() attaches a file logger to qvx.log in it,
 * after which the log calls write there. Logger and clock are process-wide, so TearDown() resets
 * both. Most checks then list the folder with LogFiles() and pick files by position.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace qvx::base;
using qvx::test::TempHome;

namespace {

std::string Slurp(const fs::path& p) { return *ReadFile(p.string()); }

std::vector<fs::path> LogFiles(const std::string& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  // Directory order is unspecified. Sorted by name, the rotated files come in order of date and
  // number, and the live qvx.log comes last because digits sort before "l".
  std::sort(out.begin(), out.end());
  return out;
}

// Local noon of a fixed day, plus whole days.
log::Clock::time_point Day(int plus_days) {
  std::tm tm{};
  // Years count from 1900 and months from 0, so Day(0) is 5 March 2024 and Day(1) the 6th.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5 + plus_days;
  tm.tm_hour = 12;
  // Lets mktime work out whether daylight saving time applies, so the result is noon in any time
  // zone.
  tm.tm_isdst = -1;
  return log::Clock::from_time_t(std::mktime(&tm));
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.path() + "/logs";
    ASSERT_TRUE(MakeDirs(dir_).ok());
    live_ = dir_ + "/qvx.log";
  }
  void TearDown() override {
    // Has to happen before home_ is destroyed, because the log file lies inside it.
    log::ResetForTesting();
    log::SetClockForTesting(nullptr);
  }
  // A null header means that new files start without one. The path goes into the JSON unescaped,
  // so live_ must not contain quotes or backslashes.
  Status Register(std::int64_t maxsize, log::RotateHeaderProducer header) {
    return log::SetLoggerWithLogRotateCallback(
        "file", std::move(header),
        R"({"filename":")" + live_ + R"(","daily":true,"rotate":true,"maxsize":)" + std::to_string(maxsize) + "}");
  }
  TempHome home_;
  std::string dir_, live_;
};

}  // namespace

TEST(LogMessage, ValuesJoinedWithTrailingBlank) {
  // A blank follows the last value too, which is why the line patterns in these tests end in one.
  EXPECT_EQ(log::Message("a", 1, true), "a 1 true ");
  EXPECT_EQ(log::Message(), "");
  EXPECT_EQ(log::Message(Error{"boom"}, std::string("x"), -7L, false), "boom x -7 false ");
  EXPECT_EQ(log::LevelTag(log::Level::kCritical), "[C] ");
  const std::string t = log::FormatLineTime(log::Clock::now());
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << t;
}

TEST_F(LogFileTest, SizeRotationUnderConcurrentWritersKeepsLinesWholeAndHeadersOnce) {
  // Atomic because whichever writer thread triggers a rotation may be the one that calls the
  // producer.
  std::atomic<int> headers{0};
  ASSERT_TRUE(Register(4096, [&] {
                ++headers;
                return std::string("=== HEADER ===\r\n");
              }).ok());
  const std::string live = live_;
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log::Info("writer", t, "line", i, std::string(40, 'x'));
    });
  for (auto& w : writers) w.join();

  const auto files = LogFiles(dir_);
  // 1200 lines of more than 80 bytes exceed 96,000 bytes, so a limit of 4096 gives over 20 files.
  // The checks below need at least two rotated files and the live one.
  ASSERT_GE(files.size(), 3u);
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[I\] writer \d line \d+ x{40} )");
  int lines = 0, header_lines = 0;
  for (const auto& f : files) {
    std::istringstream in(Slurp(f));
    for (std::string l; std::getline(in, l);) {
      // getline removes just the "\n", so the "\r" of the header is still there.
      if (l == "=== HEADER ===\r") { ++header_lines; continue; }
      // The whole line must match, so text mixed from two writers or a line split between two
      // files fails here.
      ASSERT_TRUE(std::regex_match(l, line)) << f << ": " << l;
      ++lines;
    }
  }
  // Six writers with 200 lines: nothing was lost or doubled during the rotations.
  EXPECT_EQ(lines, 1200);
  EXPECT_EQ(header_lines, headers.load());
  // The file opened at registration gets no header, hence one less than the number of files.
  EXPECT_EQ(static_cast<std::size_t>(headers.load()), files.size() - 1);  // every rotated-in file, once
  // Rotated names carry the date and 001, 002, ... in order.
  const std::string today = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[16];
    std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
    return std::string(b);
  }();
  EXPECT_EQ(files[0].filename().string(), "qvx." + today + ".001.log");
  EXPECT_EQ(files[1].filename().string(), "qvx." + today + ".002.log");
  EXPECT_EQ(files.back().filename().string(), "qvx.log");
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // A rotated file becomes read-only for its owner, while the live one stays writable.
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  ASSERT_EQ(::stat(live.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, AHeaderProducerThatLogsDoesNotHangTheLogger) {
  // The header of a new file may come from code that logs (a database read that fails):
  // its lines follow the header.
  ASSERT_TRUE(Register(100, [] {
                // This runs in the middle of a rotation. If the logger held a plain lock across
                // the call, this line would wait for itself.
                log::Error("while building the header");
                return std::string("HDR\r\n");
              }).ok());
  // Time, tag and trailing blank add 25 to the 100 characters. The counter stands at 125, past the
  // limit, and the next write rotates.
  log::Info(std::string(100, 'a'));
  log::Info("after");
  const auto files = LogFiles(dir_);
  ASSERT_EQ(files.size(), 2u);
  const std::string fresh = Slurp(files[1]);
  EXPECT_EQ(fresh.substr(0, 5), "HDR\r\n");
  const auto nested = fresh.find("[E] while building the header");
  const auto after = fresh.find("[I] after");
  ASSERT_NE(nested, std::string::npos) << fresh;
  ASSERT_NE(after, std::string::npos) << fresh;
  // The nested line comes before the line whose write caused the rotation.
  EXPECT_LT(nested, after);
}

TEST_F(LogFileTest, LimitIsInclusiveAndHeaderFollowsCausingLine) {
  ASSERT_TRUE(Register(100, [] { return std::string("HDR\r\n"); }).ok());
  log::Info(std::string(60, 'a'));  // 85 bytes: below the limit, stays
  log::Info(std::string(60, 'b'));  // counter 85 < 100: still into the old file, passing the limit
  log::Info("c");                   // counter >= 100: rotates first, then header, then the line
  const auto files = LogFiles(dir_);
  ASSERT_EQ(files.size(), 2u);
  const std::string old_file = Slurp(files[0]);
  // The second line went in at 85 and took the counter to 170, so a file can pass its limit by the
  // line that crosses it.
  EXPECT_NE(old_file.find(std::string(60, 'b')), std::string::npos);
  const std::string fresh = Slurp(files[1]);
  EXPECT_EQ(fresh.substr(0, 5), "HDR\r\n");
  EXPECT_TRUE(fresh.ends_with("[I] c \n"));
}

TEST_F(LogFileTest, DailyRotationByWriteAndByMidnightCheck) {
  // The clock function holds its own share of the value, so it stays valid for as long as the
  // logger keeps it, and the atomic lets another thread read it.
  auto now = std::make_shared<std::atomic<long long>>(log::Clock::to_time_t(Day(0)));
  log::SetClockForTesting([now] { return log::Clock::from_time_t(now->load()); });
  // 22 * 1024 * 1024 bytes, far more than this test writes, so just the date can cause a rotation.
  ASSERT_TRUE(Register(23068672, [] { return std::string("HDR\r\n"); }).ok());
  log::Info("day zero");
  *now = log::Clock::to_time_t(Day(1));
  log::Info("day one");  // first write of a new day: rotation with a header
  *now = log::Clock::to_time_t(Day(2));
  // Rotates ahead of the next write. Otherwise "day two" would be the first write of a new day and
  // bring a header, which the full match at the end rules out.
  log::RunMidnightCheckForTesting();  // no header from the midnight check
  log::Info("day two");

  const auto files = LogFiles(dir_);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].filename().string(), "qvx.2024-03-06.001.log");  // named by the rotation moment
  // The number starts again at 001 for a new date.
  EXPECT_EQ(files[1].filename().string(), "qvx.2024-03-07.001.log");
  EXPECT_NE(Slurp(files[0]).find("day zero"), std::string::npos);
  EXPECT_EQ(Slurp(files[1]).substr(0, 5), "HDR\r\n");
  const std::string live = Slurp(files[2]);
  EXPECT_TRUE(std::regex_match(live, std::regex(R"(2024/03/07 12:00:00 \[I\] day two \n)"))) << live;
}

TEST_F(LogFileTest, CleanupRemovesOnlyOldQvxLogs) {
  const auto old_time = std::time(nullptr) - 8 * 24 * 3600;
  // All three get the same old time, so the name alone decides: "other.log" has the wrong start
  // and the last one the wrong ending.
  for (const char* name : {"qvx.2020-01-01.001.log", "other.log", "qvx.2020-01-01.001.txt"}) {
    const std::string p = dir_ + "/" + name;
    ASSERT_TRUE(WriteNewFile(p, "old").ok());
    utimbuf times{old_time, old_time};
    ::utime(p.c_str(), &times);
  }
  ASSERT_TRUE(WriteNewFile(dir_ + "/qvx.2099-01-01.001.log", "recent").ok());
  // One line is already longer than 10 bytes, so the second write rotates.
  ASSERT_TRUE(Register(10, nullptr).ok());
  log::Info("first");
  log::Info("second");  // rotates, which starts the clean-up
  // Without waiting here, the checks could look at the folder before the old file is gone.
  log::ResetForTesting();  // joins the clean-up
  EXPECT_FALSE(fs::exists(dir_ + "/qvx.2020-01-01.001.log"));
  EXPECT_TRUE(fs::exists(dir_ + "/other.log"));
  EXPECT_TRUE(fs::exists(dir_ + "/qvx.2020-01-01.001.txt"));
  EXPECT_TRUE(fs::exists(dir_ + "/qvx.2099-01-01.001.log"));
}

TEST_F(LogFileTest, NoFreeNumberLeavesTheLiveFileGrowing) {
  auto now = log::Clock::to_time_t(Day(0));
  // The clock stands still so that rotation looks for names of the same date as the 999 files
  // created below.
  log::SetClockForTesting([now] { return log::Clock::from_time_t(now); });
  for (int i = 1; i <= 999; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/qvx.2024-03-05.%03d.log", i);
    ASSERT_TRUE(WriteNewFile(dir_ + name, "").ok());
  }
  ASSERT_TRUE(Register(10, nullptr).ok());
  // The logger cannot rotate and reports that on stderr, not in its own file.
  testing::internal::CaptureStderr();
  log::Info("one");
  log::Info("two");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Rotate: Cannot find free log number to rename " + live_), std::string::npos) << err;
  const std::string live = Slurp(live_);
  EXPECT_NE(live.find("one"), std::string::npos);
  // The failed rotation costs no line: the second one is appended to the same file.
  EXPECT_NE(live.find("two"), std::string::npos);
}

TEST_F(LogFileTest, ConsoleBeforeRegistrationFileAfter) {
  testing::internal::CaptureStdout();
  log::Warning("to console");
  const std::string out = testing::internal::GetCapturedStdout();
  // The ANSI codes turn the text bold yellow and back. The reset comes before the line break, so
  // the colour does not reach the next line.
  EXPECT_NE(out.find("\x1b[1;33m[W] to console \x1b[0m\n"), std::string::npos) << out;
  ASSERT_TRUE(Register(23068672, nullptr).ok());
  testing::internal::CaptureStdout();
  log::Warning("to file");
  // A registered file takes the place of the console and is not added to it.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(Slurp(live_).find("[W] to file \n"), std::string::npos);
  EXPECT_FALSE(Register(23068672, nullptr).ok());  // the same name twice
}

// The user's log folder may hold any character its home folder holds.
TEST_F(LogFileTest, StartsTheLogFileInTheUserLogFolderWhateverItsName) {
  // The quote and the backslashes have a meaning in JSON. Put into the logger settings unescaped,
  // the quote would end the file name early.
  const std::string dir = home_.path() + "/Lo\"gs\\ and\\s";
  ASSERT_TRUE(MakeDirs(dir).ok());
  // Must be set before initLogger(), which is given just the header producer and finds the folder
  // through this key.
  SetRuntimeKey("AppUserLogDir", dir);
  log::initLogger([] { return std::string(); });
  log::Info("first line");
  ASSERT_TRUE(PathExists(dir + "/qvx.log"));
  EXPECT_NE(Slurp(dir + "/qvx.log").find("[I] first line \n"), std::string::npos);
}
