/*
 * Gets an armored secret key by running an external tool with a time limit and reading the file it
 * writes. GetPrivateKeyContent makes the temporary file, passes its path as the tool's output, and
 * reads it back only after ExecuteCommand reports success. ExecuteCommand joins three steps that
 * must overlap: the spawn, a thread that drains the pipe, and a polling wait on the process.
 * Failures end as errors of kind kNetpgp, and the tool's own text is narrowed to its passphrase
 * message when it holds one.
 */
#include "keys/legacy_export.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "keys/temp_file.hpp"

extern char** environ;

namespace qvx::keys {

namespace {

constexpr const char* kMarker = "Invalid passphrase provided";

// Resolves the running program through its /proc link; when the link cannot be read the folder is
// ".", so the tool is then looked for in the working directory.
std::string ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// The arguments as one line for the log, the value after "--passphrase" left out.
std::string LoggedArguments(const std::vector<std::string>& args) {
  std::string line;
  // Set by the flag and cleared by the argument after it: {"--keyid", "K", "--passphrase", "x",
  // "--armor"} becomes "--keyid K --passphrase --armor".
  bool skip = false;
  for (const auto& a : args) {
    if (skip) {
      skip = false;
      continue;
    }
    if (!line.empty()) line += ' ';
    line += a;
    skip = a == "--passphrase";
  }
  return line;
}

// "Invalid passphrase provided" and the rest of its line, when the output holds it.
std::string ToolError(const std::string& text) {
  const auto at = text.find(kMarker);
  if (at == std::string::npos) return text;
  std::string rest = text.substr(at + std::strlen(kMarker));
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.erase(0, 1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.pop_back();
  // With "Invalid passphrase provided: bad\r\nmore" the rest is ": bad\r\nmore", which is cut to
  // ": bad" and put back behind the marker. Text before the marker is dropped.
  if (auto crlf = rest.find("\r\n"); crlf != std::string::npos) rest.resize(crlf);
  return kMarker + rest;
}

base::Error Netpgp(std::string text) { return base::MakeError(std::move(text), base::ErrorKind::kNetpgp); }

}  // namespace

std::string getNetPGPCommand() { return base::JoinPath(ExecutableFolder(), "netPGPclt"); }

namespace {

// Starts the tool in a process group of its own, its output and errors into `out_fd` and its
// input from /dev/null; the posix_spawn error number, 0 when it started.
int SpawnTool(const std::string& tool, const std::vector<std::string>& args, int out_fd, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 1 and 2 do not inherit close-on-exec, so they survive into the tool although
  // the pipe itself was opened with O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: a kill reaches its children
  // Group 0 means a new group whose id is the child's own pid; kill(-pid) in the wait depends on
  // that.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  // posix_spawn wants non-const pointers but does not write through them. They point into `tool`
  // and `args`, which outlive the call, and the list must end in a null pointer.
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(pid, tool.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return spawned;
}

// Everything read from `fd` until its end.
void ReadAll(int fd, std::string& output) {
  char buf[4096];
  for (;;) {
    // A read of 0 comes only once every copy of the write end is closed; an interrupted read is
    // tried again, and other errors end the loop.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

// Waits for the process; past `limit` its whole group is killed. True when it was killed.
bool WaitWithin(pid_t pid, std::chrono::milliseconds limit, int* wstatus) {
  // The steady clock keeps the limit right when the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // WNOHANG gives 0 while the tool still runs. Asking before looking at the deadline lets a tool
    // that has just ended count as finished.
    const pid_t done = ::waitpid(pid, wstatus, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, wstatus, 0);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// `killed` is tested first, because a killed tool would otherwise be reported as "signal 9".
std::string FailureReason(bool killed, int wstatus) {
  return killed                ? "killed after the time limit"
         : WIFEXITED(wstatus) ? "exit status " + std::to_string(WEXITSTATUS(wstatus))
                              : "signal " + std::to_string(WTERMSIG(wstatus));
}

}  // namespace

base::Result<std::string> ExecuteCommand(const std::vector<std::string>& args, const LegacyTool& legacy_tool) {
  const std::string& tool = legacy_tool.path;
  const std::chrono::milliseconds limit = legacy_tool.time_limit;
  std::fprintf(stderr, "%s commandParameters %s\n", tool.c_str(), LoggedArguments(args).c_str());
  if (::access(tool.c_str(), X_OK) != 0) {
    std::printf("%s\n", std::strerror(errno));
    std::fprintf(stderr, "%s: netPGPclt is not installed\n", tool.c_str());
    return Netpgp("netPGPclt is not installed");
  }

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of programs that other threads may start at the same time.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Netpgp(std::strerror(errno));
  pid_t pid = 0;
  // The parent gives up its write end straight after the spawn; while it stayed open, the reader
  // would never see the end of the output.
  const int spawned = SpawnTool(tool, args, pipe_fds[1], &pid);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    std::printf("%s\n", std::strerror(spawned));
    std::fprintf(stderr, "%s: %s\n", tool.c_str(), std::strerror(spawned));
    return Netpgp("netPGPclt is not installed");
  }

  std::string output;
  // Drains the pipe during the wait. A tool with more output than the pipe holds would otherwise
  // block on writing until the time limit. `output` belongs to this thread until the join.
  std::jthread reader([&output, fd = pipe_fds[0]] { ReadAll(fd, output); });
  int wstatus = 0;
  const bool killed = WaitWithin(pid, limit, &wstatus);
  if (killed) ::kill(-pid, SIGKILL);  // children that still hold the pipe
  reader.join();
  ::close(pipe_fds[0]);

  if (!killed && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return output;
  const std::string reason = FailureReason(killed, wstatus);
  std::printf("%s\n", reason.c_str());
  std::fprintf(stderr, "%s: %s\n", tool.c_str(), reason.c_str());
  // A killed tool that wrote nothing would give an empty error text, so this case gets its own;
  // output written before the kill is passed on below.
  if (killed && output.empty()) return Netpgp("netPGPclt did not finish in time");
  return Netpgp(output);
}

base::Result<std::string> GetPrivateKeyContent(const std::string& key_id, const std::string& passphrase,
                                               const LegacyTool& tool) {
  // The holder lives until the function returns, so the key file is removed on each path, after
  // its content has been read.
  auto file = NewPrivateTempFile("priv_key.asc");
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().message.c_str());
    return Netpgp(file.error().message);
  }
  auto ran = ExecuteCommand({"--export-secret-key", "--keyid", key_id, "--passphrase", passphrase, "--armor",
                             "--output", file->path()},
                            tool);
  if (!ran) return Netpgp(ToolError(ran.error().message));
  auto content = base::ReadFile(file->path());
  if (!content) return Netpgp(content.error().message);
  // Exit status 0 alone does not prove an export: the file existed empty before the tool ran, so
  // an empty one means nothing was written.
  if (content->empty()) return Netpgp("netPGPclt wrote no key");
  return std::move(content).value();
}

}  // namespace qvx::keys
