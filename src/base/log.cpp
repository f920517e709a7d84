/*
 * Turns messages into timed lines and hands them to the registered outputs on the calling thread.
 * Each line passes through Dispatch, which holds the output list shared while the file output
 * rotates if due and then writes. A waiting thread rotates an idle file after midnight, and
 * another removes old files after a rotation. Locks are taken in the order registration_mu,
 * outputs_mu, rw_, wait_mu_, with clock_mu innermost. Code below Dispatch and on the helper
 * threads reports to standard error, since logging there could block on locks already held.
 */
#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "base/fs.hpp"

namespace qvx::base::log {
namespace {

// Both tables are indexed by the numeric value of Level, so their order must follow the enum.
constexpr std::string_view kTags[] = {"[M] ", "[A] ", "[C] ", "[E] ", "[W] ", "[N] ", "[I] ", "[D] "};
constexpr std::string_view kColours[] = {"1;37", "1;36", "1;35", "1;31", "1;33", "1;32", "1;34", "1;44"};

std::mutex clock_mu;  // guards test_clock
std::function<Clock::time_point()> test_clock;

Clock::time_point Now() {
  // The test clock runs under this lock, so it must neither call Now nor write a log line through
  // Write.
  std::lock_guard lock(clock_mu);
  return test_clock ? test_clock() : Clock::now();
}

bool TestClockSet() {
  std::lock_guard lock(clock_mu);
  return static_cast<bool>(test_clock);
}

// Lines this thread logs while it builds a new log file's header. The thread holds the file's
// lock then, so its lines wait here and follow the header instead of deadlocking.
thread_local std::string* t_deferred_lines = nullptr;

// Scoped, so the pointer is cleared even when the header producer throws. It does not nest: the
// end of an inner scope would clear the outer one's pointer.
struct DeferLinesOfThisThread {
  explicit DeferLinesOfThisThread(std::string& into) { t_deferred_lines = &into; }
  ~DeferLinesOfThisThread() { t_deferred_lines = nullptr; }
  DeferLinesOfThisThread(const DeferLinesOfThisThread&) = delete;
  DeferLinesOfThisThread& operator=(const DeferLinesOfThisThread&) = delete;
};

std::tm LocalTm(Clock::time_point at) {
  const std::time_t t = Clock::to_time_t(at);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void WriteStderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// %q: the text in double quotes with backslash escapes.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Dispatch holds its lock only shared, so several threads can be inside Write at once; each output
// has to keep its own lines whole.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(Clock::time_point at, std::string_view line) = 0;
  virtual void SetOnLogRotate(RotateHeaderProducer) {}
};

class ConsoleOutput final : public Output {
 public:
  Status Write(Clock::time_point, std::string_view line) override {
    // One call per line: stdio locks the stream for its length, so lines of different threads do
    // not mix.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {};
  }
};

// The live log file with daily and size rotation.
class FileOutput final : public Output {
 public:
  ~FileOutput() override {
    // The midnight thread goes first because its check can start a new clean-up thread; only then
    // is joining cleanup_ final, and the descriptor can be closed.
    midnight_.request_stop();
    {
      std::lock_guard lock(wait_mu_);
      wait_cv_.notify_all();
    }
    if (midnight_.joinable()) midnight_.join();
    if (cleanup_.joinable()) cleanup_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  Status Init(const std::string& settings_json) {
    // With exceptions off, bad JSON comes back as a discarded value. Missing keys take the
    // defaults below, but a key of the wrong type makes value() throw.
    nlohmann::json s = nlohmann::json::parse(settings_json, nullptr, false);
    if (s.is_discarded() || !s.is_object()) return MakeError("invalid log settings");
    filename_ = s.value("filename", std::string());
    if (filename_.empty()) return MakeError("FileLogWriter: filename is empty");
    daily_ = s.value("daily", true);
    rotate_ = s.value("rotate", true);
    maxsize_ = s.value("maxsize", std::int64_t{23068672});
    maxdays_ = s.value("maxdays", std::int64_t{7});
    // Suffix: from the last "." after the last "/"; ".log" when there is none.
    const std::size_t slash = filename_.rfind('/');
    // "logs/app.txt" splits into "logs/app" and ".txt". In "logs.d/app" the dot lies before the
    // slash, so the whole name is the stem and rotated files get ".log".
    const std::size_t dot = filename_.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      stem_ = filename_.substr(0, dot);
      suffix_ = filename_.substr(dot);
    } else {
      stem_ = filename_;
      suffix_ = ".log";
    }
    std::unique_lock lock(rw_);
    Status st = OpenLocked(Now());
    if (!st.ok()) return st;
    // Started after the opening, which sets the armed_from_ that the loop computes its first
    // deadline from.
    midnight_ = std::jthread([this](std::stop_token stop) { MidnightLoop(stop); });
    return {};
  }

  void SetOnLogRotate(RotateHeaderProducer producer) override {
    std::unique_lock lock(rw_);
    on_rotate_ = std::move(producer);
  }

  Status Write(Clock::time_point at, std::string_view line) override {
    // One hold of the lock from the rotation to the line: no other writer may get between a
    // new file and its header.
    std::unique_lock lock(rw_);
    // Checked before the line is written, so a file can pass the limit by one line: with a limit
    // of 100 and a size of 90, a line of 30 still goes in, and the next write rotates.
    if (DueLocked(at)) {
      Status st = RotateLocked(at);
      if (!st.ok()) {
        // A failed rotation does not drop the line by itself: the write below still goes to
        // whatever file is open.
        WriteStderr("FileLogWriter(" + Quote(filename_) + "): " + st.error().message + "\n");
      } else if (on_rotate_) {
        std::string deferred;
        std::string header;
        {
          const DeferLinesOfThisThread defer(deferred);
          header = on_rotate_();
        }
        // Lines logged by the producer land below the header and above the line that caused the
        // rotation.
        header += deferred;
        if (WriteLocked(header).ok()) size_ += static_cast<std::int64_t>(header.size());
      }
    }
    Status st = WriteLocked(line);
    if (st.ok()) size_ += static_cast<std::int64_t>(line.size());
    return st;
  }

  // Tests: run the midnight check now, as the waiting thread would.
  void MidnightCheck() {
    std::unique_lock lock(rw_);
    // A rotation from here leaves the new file without a header, since on_rotate_ is called only
    // in Write.
    const auto now = Now();
    if (DueLocked(now)) {
      Status st = RotateLocked(now);
      if (!st.ok()) WriteStderr("FileLogWriter(" + Quote(filename_) + "): " + st.error().message + "\n");
    }
  }

 private:
  bool DueLocked(Clock::time_point at) const {
    if (!rotate_) return false;
    // A maxsize_ of 0 or less turns the size limit off. The day test compares the day of the month
    // of the given time with that of the opening.
    return (maxsize_ > 0 && size_ >= maxsize_) || (daily_ && LocalTm(at).tm_mday != open_day_);
  }

  Status WriteLocked(std::string_view data) {
    if (fd_ < 0) return MakeError("log file is closed");
    // write may take only part of the data, so the loop goes on with the rest and repeats a call
    // that a signal broke off. After another error, the part already written stays in the file.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return MakeError(std::strerror(errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status OpenLocked(Clock::time_point at) {
    // O_APPEND continues an existing file, O_NOFOLLOW refuses a symbolic link as the last path
    // component, and O_CLOEXEC keeps the descriptor out of executed programs.
    const int fd = ::open(filename_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return MakeError(std::strerror(errno));
    ::fchmod(fd, 0600);  // the log holds account names and addresses: owner only
    // The old descriptor goes only once the new one exists, so a failed open leaves a still open
    // file in use.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return MakeError(std::string("get stat err: ") + std::strerror(errno));
    // Counts what the file already holds, so the size limit also works across restarts.
    size_ = st.st_size;
    open_day_ = LocalTm(at).tm_mday;
    {
      std::lock_guard lock(wait_mu_);
      // The new number wakes the midnight thread, which then arms itself from this opening time.
      ++generation_;
      armed_from_ = at;
      wait_cv_.notify_all();
    }
    return {};
  }

  // Stem "qvx", suffix ".log" and number 7 give "qvx.YYYY-MM-DD.007.log". The date is that of the
  // rotation, so a file closed just after midnight carries the new day.
  std::string RotatedName(Clock::time_point at, int number) const {
    const std::tm tm = LocalTm(at);
    char buf[64];
    std::snprintf(buf, sizeof buf, ".%04d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, number);
    return stem_ + buf + suffix_;
  }

  Status RotateLocked(Clock::time_point at) {
    std::string rename_error;
    struct stat st{};
    // When the live file is gone there is nothing to rename; the reopening below creates it anew,
    // and the error is still reported.
    if (::stat(filename_.c_str(), &st) != 0) {
      rename_error = std::strerror(errno);
    } else {
      std::string target;
      for (int n = 1; n <= 999 && target.empty(); ++n) {
        std::string candidate = RotatedName(at, n);
        struct stat cst{};
        // lstat does not follow links, so even a dangling link counts as a taken name.
        if (::lstat(candidate.c_str(), &cst) != 0) target = std::move(candidate);
      }
      // Returns before the descriptor is closed: with all 999 numbers taken, lines keep going to
      // the old file, and each write that is due tries again.
      if (target.empty()) return MakeError("Rotate: Cannot find free log number to rename " + filename_);
      ::close(fd_);
      // Marks it closed, or OpenLocked would close the same number a second time.
      fd_ = -1;
      if (::rename(filename_.c_str(), target.c_str()) != 0) rename_error = std::strerror(errno);
      else if (::chmod(target.c_str(), 0400) != 0) rename_error = std::strerror(errno);
    }
    // Reopens even after a failed rename; the old file is then continued with its full size, and
    // logging does not stop.
    Status reopened = OpenLocked(at);
    StartCleanup();
    if (!reopened.ok()) return MakeError("Rotate StartLogger: " + reopened.error().message);
    if (!rename_error.empty()) return MakeError("Rotate: " + rename_error);
    return {};
  }

  void StartCleanup() {
    // At most one clean-up runs at a time. The caller holds rw_, so writers wait here for an
    // earlier walk to finish.
    if (cleanup_.joinable()) cleanup_.join();
    const std::string folder = std::filesystem::path(filename_).parent_path().string();
    const std::string prefix = std::filesystem::path(stem_).filename().string();
    const std::string suffix = suffix_;
    const auto keep = std::chrono::hours(24 * maxdays_);
    const auto now = Now();
    // Everything is captured by value, so the thread reads no member and needs no lock.
    cleanup_ = std::thread([folder, prefix, suffix, keep, now] {
      namespace fs = std::filesystem;
      std::error_code ec;
      for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        try {
          if (!it->is_regular_file(ec)) continue;
          const std::string name = it->path().filename().string();
          // Both the start and the end of the name must match. "qvx.log" itself passes too, so
          // only its modification time keeps the live file; subfolders are searched as well.
          if (name.rfind(prefix, 0) != 0 || name.size() < suffix.size() ||
              name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
          struct stat st{};
          if (::stat(it->path().c_str(), &st) != 0) continue;
          const auto modified = Clock::from_time_t(st.st_mtime);
          // With 7 days, a file goes once it was last modified more than 168 hours before the
          // clean-up started.
          if (modified + keep < now) fs::remove(it->path(), ec);
        } catch (const std::exception& e) {
          WriteStderr("Unable to delete old log '" + it->path().string() + "', error: " + e.what() + "\n");
        }
      }
    });
  }

  void MidnightLoop(std::stop_token stop) {
    std::unique_lock lock(wait_mu_);
    while (!stop.stop_requested()) {
      const std::uint64_t generation = generation_;
      if (TestClockSet()) {  // tests drive the check themselves
        // Under a test clock there is no deadline: only a reopening or a stop request ends this
        // wait.
        wait_cv_.wait(lock, stop, [&] { return generation_ != generation; });
        continue;
      }
      // 100 ns after the first local midnight following the opening time.
      std::tm tm = LocalTm(armed_from_);
      tm.tm_hour = 0;
      tm.tm_min = 0;
      tm.tm_sec = 0;
      // mktime carries an overflowing day into the next month, and tm_isdst = -1 lets it work out
      // summer time itself, so days of 23 or 25 hours end correctly.
      tm.tm_mday += 1;
      tm.tm_isdst = -1;
      const auto deadline = Clock::from_time_t(std::mktime(&tm)) + std::chrono::nanoseconds(100);
      // True means the file was reopened; false means the deadline passed or a stop was requested,
      // which the next line tells apart.
      const bool woke = wait_cv_.wait_until(lock, stop, deadline, [&] { return generation_ != generation; });
      if (stop.stop_requested()) return;
      if (woke) continue;  // reopened: arm again from the new opening time
      // MidnightCheck takes rw_ and, when it rotates, wait_mu_ again; keeping the lock here would
      // deadlock this thread.
      lock.unlock();
      MidnightCheck();
      lock.lock();
      if (generation_ == generation) {
        // Nothing rotated (rotation off, or it failed): wait for the next midnight.
        armed_from_ = deadline;
      }
    }
  }

  std::string filename_, stem_, suffix_;
  bool daily_ = true, rotate_ = true;
  std::int64_t maxsize_ = 23068672, maxdays_ = 7;

  std::shared_mutex rw_;  // guards fd_, size_, open_day_, on_rotate_
  // -1 while no file is open; WriteLocked then returns an error.
  int fd_ = -1;
  std::int64_t size_ = 0;
  int open_day_ = 0;
  RotateHeaderProducer on_rotate_;
  // Started and joined under rw_, except in the destructor, where the midnight thread has already
  // ended.
  std::thread cleanup_;

  std::mutex wait_mu_;  // guards generation_ and armed_from_ (the midnight waiter's state)
  std::condition_variable_any wait_cv_;
  std::uint64_t generation_ = 0;
  Clock::time_point armed_from_;
  std::jthread midnight_;
};

struct Logger {
  std::mutex registration_mu;  // guards set_up and writes to outputs
  std::shared_mutex outputs_mu;
  bool set_up = false;
  std::vector<std::pair<std::string, std::unique_ptr<Output>>> outputs;

  Logger() { outputs.emplace_back("console", std::make_unique<ConsoleOutput>()); }
};

Logger& TheLogger() {
  static Logger* logger = new Logger();  // lives until the process ends; threads may log at exit
  return *logger;
}

void Dispatch(Clock::time_point at, std::string_view file_line, std::string_view console_line) {
  // Tested before any lock: this thread already holds outputs_mu and rw_ further up its stack. The
  // plain form is kept because the text ends up in the file.
  if (t_deferred_lines) {
    t_deferred_lines->append(file_line);
    return;
  }
  Logger& l = TheLogger();
  // Shared, so threads can log side by side while a change of the list waits for them.
  std::shared_lock lock(l.outputs_mu);
  for (auto& [name, out] : l.outputs) {
    const bool console = dynamic_cast<ConsoleOutput*>(out.get()) != nullptr;
    Status st = out->Write(at, console ? console_line : file_line);
    // One failing output does not keep the line from the others.
    if (!st.ok()) WriteStderr("log output " + Quote(name) + ": " + st.error().message + "\n");
  }
}

}  // namespace

std::string FormatLineTime(Clock::time_point at) {
  const std::tm tm = LocalTm(at);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string_view LevelTag(Level level) { return kTags[static_cast<int>(level)]; }

void Write(Level level, std::string_view message) { WriteAt(level, message, Now()); }

// The same instant stamps the line and decides the rotation, so both agree on the day. Only the
// console form gets the colour codes around tag and message.
void WriteAt(Level level, std::string_view message, Clock::time_point at) {
  const int i = static_cast<int>(level);
  const std::string time = FormatLineTime(at);
  std::string file_line = time;
  file_line.append(kTags[i]).append(message).push_back('\n');
  std::string console_line = time;
  console_line.append("\x1b[").append(kColours[i]).append("m").append(kTags[i]).append(message).append("\x1b[0m\n");
  Dispatch(at, file_line, console_line);
}

void WriteRaw(std::string_view text) {
  // "a" and "a\n" give the same line, while "a\n\n" keeps one empty line after it.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const auto at = Now();
  std::string line = FormatLineTime(at);
  line.append(text).push_back('\n');
  Dispatch(at, line, line);
}

void LogApiResponse(std::string_view outcome, std::string_view method, std::string_view path,
                    std::string_view result, long status) {
  // Only the exact text "success" counts; any other outcome is logged as an error.
  if (outcome == "success") Info("API call", method, path, "success", status);
  else Error("API call", method, path, "failed. code:", status, "reason", result);
}

Status SetLoggerWithLogRotateCallback(const std::string& name, RotateHeaderProducer producer,
                                      const std::string& settings_json) {
  Logger& l = TheLogger();
  // Held to the end, so two registrations of one name cannot both pass the duplicate check.
  // outputs_mu is taken only for short steps, and other threads can log while Init opens the file.
  std::lock_guard reg(l.registration_mu);
  {
    std::unique_lock lock(l.outputs_mu);
    if (!l.set_up) {
      l.outputs.clear();
      l.set_up = true;
    }
  }
  std::fprintf(stdout, "adapterName %s\n", name.c_str());
  std::fflush(stdout);
  {
    std::shared_lock lock(l.outputs_mu);
    for (const auto& [existing, out] : l.outputs)
      if (existing == name) return MakeError("log output " + Quote(name) + " is registered already");
  }
  if (name != "file") return MakeError("unknown log output " + Quote(name));
  auto out = std::make_unique<FileOutput>();
  if (Status st = out->Init(settings_json); !st.ok()) {
    WriteStderr("log output " + Quote(name) + ": " + st.error().message + "\n");
    return st;
  }
  // Set before the output joins the list, so the first rotation by a write already has its header.
  out->SetOnLogRotate(std::move(producer));
  // Exclusive, because adding an entry can move the vector's elements while Dispatch walks them.
  std::unique_lock lock(l.outputs_mu);
  l.outputs.emplace_back(name, std::move(out));
  return {};
}

void initLogger(RotateHeaderProducer header) {
  if (!Config().Log.LogEnabled) return;
  const std::string live = JoinPath(GetRuntimeKey("AppUserLogDir"), "qvx.log");
  Info("qvxLogFile:", live);
  // maxdays is left out, so Init's default of 7 days applies.
  const nlohmann::json settings = {{"filename", live}, {"daily", true}, {"rotate", true}, {"maxsize", 23068672}};
  (void)SetLoggerWithLogRotateCallback("file", std::move(header), settings.dump());
}

void ResetForTesting() {
  Logger& l = TheLogger();
  std::lock_guard reg(l.registration_mu);
  std::unique_lock lock(l.outputs_mu);
  // Destroying a file output joins its threads while outputs_mu is held, which works because they
  // never take that lock.
  l.outputs.clear();
  l.outputs.emplace_back("console", std::make_unique<ConsoleOutput>());
  l.set_up = false;
}

void SetClockForTesting(std::function<Clock::time_point()> now) {
  std::lock_guard lock(clock_mu);
  test_clock = std::move(now);
}

void RunMidnightCheckForTesting() {
  Logger& l = TheLogger();
  std::shared_lock lock(l.outputs_mu);
  for (auto& [name, out] : l.outputs)
    if (auto* file = dynamic_cast<FileOutput*>(out.get())) file->MidnightCheck();
}

}  // namespace qvx::base::log
