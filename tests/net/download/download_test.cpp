// SaveRemoteFile against `openssl s_server -WWW` with a certificate from a CA made here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.hpp"
#include "net/download.hpp"
#include "support/temp_home.hpp"

namespace {

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class HttpsFileServer {
 public:
  explicit HttpsFileServer(const std::string& root) : root_(root), port_(qvx::test::FreePort()) {
    const std::string cmd =
        "cd '" + root + "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca "
        "-keyout ca.key -out ca.pem 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout key.pem -out req.pem 2>/dev/null && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > ext.cnf && "
        "openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
        "-out cert.pem 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the test certificates");
    ::setenv("QVX_EXTRA_CA_FILE", (root + "/ca.pem").c_str(), 1);
    // A free port can be taken by a test running beside this one before the server binds it:
    // the server then ends at once, and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) port_ = qvx::test::FreePort();
      if (Serve()) return;
    }
    throw std::runtime_error("the HTTPS file server did not start");
  }
  ~HttpsFileServer() {
    ::unsetenv("QVX_EXTRA_CA_FILE");
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string Url(const std::string& name) const { return "https://localhost:" + std::to_string(port_) + "/" + name; }

 private:
  // Starts the server on port_; true once it listens there and is still running.
  bool Serve() {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(root_.c_str()) != 0) _exit(1);
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", accept.c_str(), "-cert", "cert.pem",
             "-key", "key.pem", static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto ended = [&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; };
    for (int i = 0; i < 600; ++i) {
      if (ended()) return false;
      if (Accepts(port_)) {
        // Whoever answered, the server must still be running: a failed bind ends it at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!ended()) return true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    return false;
  }

  std::string root_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace

TEST(SaveRemoteFile, SavesWholeFilesAndLeavesTargetsAloneOnFailure) {
  qvx::test::TempHome home;
  const std::string www = home.path() + "/www";
  ASSERT_TRUE(qvx::base::MakeDirs(www).ok());
  ASSERT_TRUE(qvx::base::WriteNewFile(www + "/avatar.png", std::string(5000, 'p')).ok());
  HttpsFileServer server(www);

  const std::string target = home.path() + "/saved.png";
  ASSERT_TRUE(qvx::net::SaveRemoteFile(target, server.Url("avatar.png")).ok());
  EXPECT_EQ(*qvx::base::ReadFile(target), std::string(5000, 'p'));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A body over the cap, a plain-http address and a server we cannot reach all fail and
  // leave the earlier download as it was.
  EXPECT_FALSE(qvx::net::SaveRemoteFile(target, server.Url("avatar.png"), 1000).ok());
  EXPECT_FALSE(qvx::net::SaveRemoteFile(target, "http://127.0.0.1:1/avatar.png").ok());
  EXPECT_FALSE(qvx::net::SaveRemoteFile(target, "https://127.0.0.1:1/avatar.png").ok());
  EXPECT_EQ(*qvx::base::ReadFile(target), std::string(5000, 'p'));
}
