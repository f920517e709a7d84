// The program's server as an attacker on loopback finds it: many connections under a small
// descriptor limit, idle and trickling clients, huge declared bodies, cookie-less floods.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/web_startup.hpp"
#include "app/wiring.hpp"
#include "web/raw_socket.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web_fixture.hpp"

namespace qvx::app {
namespace {

using namespace testing;
using test::HttpCall;

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new WebEnvironment);

// The server sizes itself from the descriptor limit when it starts.
int RestartServer() {
  web::StopWebServer();
  auto port = StartWebServer(SyncServicesOfRooms(), 0);
  EXPECT_TRUE(port.ok());
  return port.ok() ? *port : 0;
}

class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = std::min(soft, old_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  rlim_t Hard() const { return old_.rlim_max; }

 private:
  rlimit old_{};
};

rlim_t HardLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  return l.rlim_max;
}

TEST(ServerLimits, TwoThousandConnectionsUnderADescriptorLimitOf1024) {
  if (HardLimit() < 2200) GTEST_SKIP() << "the client side needs 2,200 descriptors";
  int port;
  pid_t child;
  int release[2];
  {
    DescriptorLimit limit(1024);
    port = RestartServer();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // The clients live in a child process with descriptors of its own; it only makes system
    // calls, as befits a child of a threaded process.
    child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rlimit high{2200, 2200};
      ::setrlimit(RLIMIT_NOFILE, &high);
      ::close(release[1]);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port));
      char opened = 1;
      for (int i = 0; i < 2000; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
          opened = 0;
          break;
        }
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      }
      (void)!::write(ready[1], &opened, 1);
      char c;
      (void)!::read(release[0], &c, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char opened = 0;
    ASSERT_EQ(::read(ready[0], &opened, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(opened, 1);
    // Every descriptor the server may use is taken by idle clients, and more wait in the
    // queue: requests still get through, and the process lives on.
    for (int i = 0; i < 5; ++i) {
      test::HttpReply r = HttpCall(port, "GET", "/");
      EXPECT_EQ(r.status, 200);
    }
    ::close(release[1]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  port = RestartServer();
  EXPECT_EQ(HttpCall(port, "GET", "/").status, 200);
}

TEST(ServerLimits, IdleAndTricklingClientsDoNotStarveRequests) {
  if (HardLimit() < 2600) GTEST_SKIP() << "needs 2,600 descriptors";
  DescriptorLimit limit(4096);
  const int port = RestartServer();
  std::vector<test::RawSocket> idle, trickling;
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(port);
    ASSERT_TRUE(idle.back().ok());
  }
  for (int i = 0; i < 100; ++i) {
    trickling.emplace_back(port);
    ASSERT_TRUE(trickling.back().Send("GET / HTTP/1.1\r\nX-Slow: "));
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done) {
      for (auto& t : trickling) t.Send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (int i = 0; i < 20; ++i) {
    test::HttpReply r = HttpCall(port, "GET", "/api/oauth2/urls");
    EXPECT_EQ(r.status, 200);  // answered by its handler
    EXPECT_EQ(HttpCall(port, "GET", "/").status, 200);
  }
  done = true;
  drip.join();
}

TEST(ServerLimits, HugeBodiesAreRefusedOnTheirHead) {
  const int port = web::WebServer()->Port();
  const std::string p = std::to_string(port);
  const std::string gib = "Content-Length: 1073741824\r\nExpect: 100-continue\r\n\r\n";
  const std::pair<std::string, int> cases[] = {
      {"POST /api/keys HTTP/1.1\r\nHost: rebinding.example:" + p + "\r\n" + gib, 421},
      {"POST /api/keys HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + gib, 401},
      {"POST /api/oauth/token HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + gib, 403},
      {"POST /api/keys/upload_private_key HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nContent-Type: multipart/form-data; boundary=x\r\n" + gib, 401},
      // No access token can come in a form body: refused on the head, without waiting for it.
      {"POST /api/contacts HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1048576\r\n\r\n", 401},
      // The entry page takes no body.
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 1048576\r\n\r\n", 405},
  };
  for (const auto& [head, status] : cases) {
    SCOPED_TRACE(head);
    test::RawSocket s(port);
    ASSERT_TRUE(s.Send(head));
    EXPECT_EQ(test::StatusOf(s.ReadHead()), status);  // at once, and no "100 Continue"
  }

  const long before = test::ResidentKiB();
  test::RawSocket s(port);
  ASSERT_TRUE(s.Send("POST /no/such/path HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 67108864\r\n\r\n"));
  std::string piece;
  while (piece.size() < 65536) piece += "a=1&";
  EXPECT_EQ(test::StatusOf(s.SendBodyUntilAnswered(64u << 20, piece)), 404);
  EXPECT_LT(test::ResidentKiB() - before, 16 * 1024);
}

TEST(ServerLimits, DeeplyNestedJsonIsRefusedWithoutCostingMemory) {
  const int port = web::WebServer()->Port();
  const std::string token = AddSignin(77, base::NowUnix(), 3600);
  const std::string body(1 << 20, '[');
  const long before = test::ResidentKiB();
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      test::HttpReply r = HttpCall(port, "PUT", "/api/notifications/1",
                                   {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body);
      if (r.status == 400) ++refused;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused.load(), 8);
  // Parsed, each body would take some 70 MiB.
  EXPECT_LT(test::ResidentKiB() - before, 128 * 1024);
}

TEST(ServerLimits, CookieLessRequestsKeepTheSessionStoreBounded) {
  const int port = web::WebServer()->Port();
  web::SessionStore& sessions = *web::WebSessions();
  const std::size_t cap = sessions.Settings().max_sessions;
  const std::size_t start = sessions.Size();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(HttpCall(port, "GET", "/api/oauth2/urls").status, 200);
  EXPECT_EQ(sessions.Size(), start);  // the API without a sign-in starts none

  // The entry page starts one per cookie-less visit, up to the cap.
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      test::HttpConnection c(port);
      for (std::size_t i = 0; i < (cap + 2000) / 4; ++i)
        if (c.Call("GET", "/").status != 200) ++failures;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sessions.Size(), cap);
}

TEST(ServerLimits, AnswersNameNoServerOutsideDevMode) {
  for (const char* path : {"/", "/api/keys", "/no/such/path", "/static/missing.js"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(HttpCall(web::WebServer()->Port(), "GET", path).HasHeader("Server"));
  }
}

}  // namespace
}  // namespace qvx::app
