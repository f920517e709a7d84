// The HTTP client's own rules: no added content type, https-only refusals, body caps and
// sinks, and failures reported as errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "mini_http_server.hpp"
#include "net/http_client.hpp"
#include "support/temp_home.hpp"

namespace qvx::test {
namespace {

using ::testing::HasSubstr;

// Runs each test against a local HTTP server and keeps the last exchange its handler saw, so a
// test can check both the result of net::Perform and what was really sent. The handler writes
// seen_ and Seen() reads it, both under mu_.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, which server_.port() gives once Start has
    // succeeded. A failure here skips the test body.
    ASSERT_TRUE(server_
                    .Start("127.0.0.1", 0,
                           [this](const HttpExchange& ex) {
                             std::lock_guard lock(mu_);
                             seen_ = ex;
                             if (ex.path == "/big") return HttpAnswer{200, "text/plain", std::string(100000, 'x')};
                             return HttpAnswer{201, "text/plain", "hello"};
                           })
                    .ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_.port());
  }
  HttpExchange Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  MiniHttpServer server_;
  std::string base_;
  std::mutex mu_;
  HttpExchange seen_;
};

TEST_F(HttpClientTest, SendsOnlyWhatItIsGiven) {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = base_ + "/x?a=1";
  request.body = "raw body";
  // Sent as it stands, the CR LF would end this header and begin a second one. The checks below
  // expect the two characters dropped and the rest kept as one value, "1Injected: yes".
  request.headers = {{"X-One", "1\r\nInjected: yes"}};
  auto r = net::Perform(request);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("content-type"), "text/plain");
  const auto seen = Seen();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/x?a=1");
  EXPECT_EQ(seen.body, "raw body");
  EXPECT_FALSE(seen.Header("Content-Type").has_value());
  EXPECT_FALSE(seen.Header("Injected").has_value());
  EXPECT_EQ(seen.Header("X-One"), "1Injected: yes");
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainAddresses) {
  net::HttpRequest request;
  request.url = base_ + "/x";
  request.https_only = true;
  auto r = net::Perform(request);
  ASSERT_FALSE(r.ok());
  // The server is up and would answer, so the refusal comes from https_only alone. No method was
  // set, so the message also shows that GET is the default.
  EXPECT_THAT(r.error().message, HasSubstr("GET " + base_ + "/x"));
}

TEST_F(HttpClientTest, BodyCapAndSink) {
  net::HttpRequest request;
  request.url = base_ + "/big";
  // The answer is 100000 bytes, so this cap is passed and the call must fail rather than return a
  // shortened body.
  request.max_body_bytes = 1000;
  auto capped = net::Perform(request);
  ASSERT_FALSE(capped.ok());
  EXPECT_THAT(capped.error().message, HasSubstr("exceeds 1000 bytes"));

  std::string collected;
  // The request object is used again, so the earlier cap has to be cleared before the full body
  // can be expected.
  request.max_body_bytes = 0;
  request.body_sink = [&](std::string_view piece) {
    collected.append(piece);
    return true;
  };
  auto sunk = net::Perform(request);
  ASSERT_TRUE(sunk.ok());
  // With a sink set, the body goes to the sink alone and the result's own body stays empty.
  EXPECT_EQ(sunk->body, "");
  EXPECT_EQ(collected.size(), 100000u);
}

// A TLS peer signed by a private CA, for the certificate checks.
class TlsPeer {
 public:
  TlsPeer() {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char dir_template[] = "/tmp/qvx-tls-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    const std::string d = dir_;
    // Makes a CA, then a server key and request, then signs the request with localhost as its only
    // alternative name. The steps are joined with &&, so the first one to fail gives a non-zero
    // status and no server is started.
    const std::string script =
        "cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj '/CN=Quorvex Test CA' -keyout ca-key.pem -out ca.pem 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
        "-keyout key.pem -out cert.csr 2>/dev/null && printf 'subjectAltName=DNS:localhost\\n' > san.ext && "
        "openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 -extfile san.ext "
        "-out cert.pem 2>/dev/null";
    ok_ = std::system(script.c_str()) == 0;
    if (!ok_) return;
    // Picked before the fork so that parent and child hold the same number.
    port_ = FreePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      const std::string accept = "127.0.0.1:" + std::to_string(port_);
      const std::string cert = d + "/cert.pem";
      const std::string key = d + "/key.pem";
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
               key.c_str(), "-www", "-quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 100 && !Accepts(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~TlsPeer() {
    // The guard matters: with pid_ still -1, kill would signal every process the user may signal.
    // Waiting afterwards reaps the child before its directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return ok_ && pid_ > 0; }
  int port() const { return port_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }

 private:
  // Makes one connection attempt. The constructor repeats it up to 100 times with 50 ms between,
  // about five seconds of sleeping at most.
  bool Accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
  }
  std::string dir_;
  bool ok_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Three calls to one peer, each changing a single thing: CA unknown, CA given through the
// environment, then the same CA with an address the certificate doesn't name. The variable is
// changed between calls and takes effect on the next one.
TEST(HttpClientTlsTest, CertificateChainAndHostNameAreVerified) {
  TlsPeer peer;
  ASSERT_TRUE(peer.ok());
  net::HttpRequest request;
  request.https_only = true;
  request.timeout = std::chrono::seconds(10);
  request.url = "https://localhost:" + std::to_string(peer.port()) + "/";

  ::unsetenv("QVX_EXTRA_CA_FILE");
  auto unknown_ca = net::Perform(request);
  ASSERT_FALSE(unknown_ca.ok());

  ::setenv("QVX_EXTRA_CA_FILE", peer.ca_file().c_str(), 1);
  auto trusted = net::Perform(request);
  ASSERT_TRUE(trusted.ok()) << trusted.error().message;
  EXPECT_EQ(trusted->status, 200);

  // The certificate names localhost only.
  request.url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
  EXPECT_FALSE(net::Perform(request).ok());
  ::unsetenv("QVX_EXTRA_CA_FILE");
}

}  // namespace
}  // namespace qvx::test
