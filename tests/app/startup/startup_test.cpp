// Starts the real program with a temporary HOME and reads what it leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "support/temp_home.hpp"

namespace {


// Forks and turns the child into the program under test. The variables set in the child leave the
// test process as it was, while those a test sets before the call are inherited. The caller owns
// the returned pid and has to reap it; -1 means that the fork failed.
pid_t StartProgram(const std::string& home) {
  const pid_t pid = fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QVX_HTTP_PORT", std::to_string(qvx::test::FreePort()).c_str(), 1);
    ::setenv("QVX_OPENER", "/bin/true", 1);
    // execl returns only on failure. _exit then ends the child without running the exit handlers
    // it shares with the test process, and 127 is the shell's usual status for a command that
    // could not be run.
    execl(QVX_PROGRAM, QVX_PROGRAM, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Tries 200 times with 50 ms between tries, so it gives up after about 10 seconds plus the time
// ready() itself takes.
bool WaitFor(const std::function<bool()>& ready) {
  for (int i = 0; i < 200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The mask drops the file type bits: a directory with st_mode 040700 gives 0700. A path that
// cannot be read gives 0, which fails the comparisons below.
unsigned Mode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

TEST(Startup, CreatesPrivateFoldersAndLogThenQuitsOnSigterm) {
  qvx::test::TempHome home;
  const std::string config = home.path() + "/Library/Application Support/com.velmora.quorvex";
  const std::string log = home.path() + "/Library/Logs/Quorvex/qvx.log";
  const pid_t pid = StartProgram(home.path());
  ASSERT_GT(pid, 0);
  // The server's log line is the sign that start-up has come far enough for the folders, the log
  // and the database to be checked.
  ASSERT_TRUE(WaitFor([&] {
    auto text = qvx::base::ReadFile(log);
    return text.ok() && text->find("http server Running") != std::string::npos;
  }));
  for (const std::string& dir : {config, config + "/mail", config + "/mail/signature/attachment",
                                config + "/address_book_avatar", home.path() + "/Library/Logs/Quorvex"})
    EXPECT_EQ(Mode(dir), 0700u) << dir;
  EXPECT_EQ(Mode(log), 0600u);
  EXPECT_EQ(Mode(config + "/database/qvx_db.sqlite"), 0600u);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Read again after the process has ended, so that the lines written while quitting are included.
  const std::string text = *qvx::base::ReadFile(log);
  EXPECT_NE(text.find("[I] ===================================\r\nApplication name: Quorvex\r\nAppVersion: 2.2.3\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("[I] Quitting... \n"), std::string::npos);

  // The documented order, as the log file shows it.
  std::size_t at = 0;
  // Each search starts where the last line was found, so a line that stands too early in the log
  // counts as missing.
  for (const char* line : {"Application name: Quorvex", "[I] Initialized Sentry. ", "[I] User isn't logged in on App start ",
                           "[I] http server Running on http://127.0.0.1:", "[I] Quitting... "}) {
    const std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found;
  }
}

// A peer that accepts connections, counts them and never says a word.
class HungPeer {
 public:
  HungPeer() {
    // Close-on-exec here and on the accepted sockets keeps the started program from inheriting
    // them across execl.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms limit brings the loop back to the stop token; a plain accept would block
        // until the next connection.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~HungPeer() {
    thread_.request_stop();
    thread_.join();
    // The thread has been joined, so held_ is read without the lock.
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> held_;
  std::jthread thread_;
};

TEST(Startup, SigtermEndsTheProgramPromptlyWhileAHungPeerHoldsItsWork) {
  qvx::test::TempHome home;
  HungPeer peer;
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port());
  // The update check and the service both lead to the peer, which takes the connection and
  // then says nothing.
  ::setenv("QVX_UPDATE_FEED_URL", (url + "/update.xml").c_str(), 1);
  ::setenv("QVX_SERVICE_URL", url.c_str(), 1);
  // The child takes its copy of the environment at the fork, so both variables can be cleared
  // right after it and do not reach programs started later.
  const pid_t pid = StartProgram(home.path());
  ::unsetenv("QVX_UPDATE_FEED_URL");
  ::unsetenv("QVX_SERVICE_URL");
  ASSERT_GT(pid, 0);
  // A held connection shows that the signal arrives while the program has a call open to the peer.
  ASSERT_TRUE(WaitFor([&] { return peer.Held() > 0; })) << "the program never reached the peer";

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const auto signalled = std::chrono::steady_clock::now();
  int status = 0;
  pid_t ended = 0;
  // Generous against the two seconds the program allows itself.
  while ((ended = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - signalled < std::chrono::seconds(6))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // waitpid with WNOHANG gives 0 while the child still runs. It is killed and reaped before the
  // test fails, so no process stays behind.
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the program was still running 6 s after SIGTERM";
  }
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Startup, RunModeDevUsesSeparateFolders) {
  qvx::test::TempHome home;
  ::setenv("QVX_RUN_MODE", "dev", 1);
  const pid_t pid = StartProgram(home.path());
  ::unsetenv("QVX_RUN_MODE");
  const std::string dev_log = home.path() + "/Library/Logs/Quorvex/dev/qvx.log";
  ASSERT_TRUE(WaitFor([&] { return qvx::base::PathExists(dev_log); }));
  EXPECT_TRUE(qvx::base::PathExists(home.path() + "/Library/Application Support/com.velmora.quorvex/dev/mail"));
  // SIGINT this time: WIFEXITED holds only if the program ends by itself, not if the signal's
  // default action kills it.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
}
