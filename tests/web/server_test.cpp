#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_home.hpp"
#include "support/web_client.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace qvx::web {
namespace {

using test::HttpCall;
using test::HttpReply;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static_dir_ = home_.path() + "/static";
    std::filesystem::create_directories(static_dir_ + "/assets");
    std::ofstream(static_dir_ + "/assets/app.js") << "console.log('hi');\n";
    std::ofstream(home_.path() + "/secret.txt") << "secret";
  }
  void TearDown() override { server_.reset(); }

  int Start(ServerOptions options = {}) {
    options.static_dir = static_dir_;
    server_ = std::make_unique<Server>(options, router_, filters_);
    auto port = server_->Start(0);
    EXPECT_TRUE(port.ok());
    return port.ok() ? *port : 0;
  }
  void Get(std::string pattern, Handler h) { router_.Add(Route{"GET", std::move(pattern), "T", "Get", std::move(h)}); }
  void Post(std::string pattern, Handler h, std::size_t body_limit = kSmallBodyLimit) {
    router_.Add(Route{"POST", std::move(pattern), "T", "Post", std::move(h), body_limit});
  }

  test::TempHome home_;
  std::string static_dir_;
  Router router_;
  FilterChain filters_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AnswersOnlyForLoopbackHostsOfItsPort) {
  Get("/hello", [](Request&, Response& res) { res.SendText(200, "hi"); });
  int port = Start();
  const std::string p = std::to_string(port);
  for (std::string host : {"127.0.0.1:" + p, "localhost:" + p, "LOCALHOST:" + p, "[::1]:" + p}) {
    SCOPED_TRACE(host);
    HttpReply r = HttpCall(port, "GET", "/hello", {{"Host", host}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi");
  }
  for (std::string host : std::vector<std::string>{"evil.example:" + p, "127.0.0.1", "localhost:1", "127.0.0.1.evil.example:" + p}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(HttpCall(port, "GET", "/hello", {{"Host", host}}).status, 421);
  }
}

TEST_F(ServerTest, UnknownPathsAndMethods) {
  Get("/hello", [](Request&, Response& res) { res.SendText(200, "hi"); });
  int port = Start();
  EXPECT_EQ(HttpCall(port, "GET", "/nope").status, 404);
  EXPECT_EQ(HttpCall(port, "POST", "/hello").status, 404);
  HttpReply r = HttpCall(port, "BREW", "/hello");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed");
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersHead) {
  std::atomic<int> calls{0};
  Get("/n", [&](Request&, Response& res) { res.SendText(200, std::to_string(++calls)); });
  int port = Start();
  test::HttpConnection c(port);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.Call("GET", "/n").body, "1");
  EXPECT_EQ(c.Call("GET", "/n").body, "2");
  HttpReply head = c.Call("HEAD", "/static/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "19");
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(c.Call("GET", "/n").body, "3");
}

TEST_F(ServerTest, ServesStaticFilesAndNothingOutsideTheirFolder) {
  int port = Start();
  HttpReply r = HttpCall(port, "GET", "/static/assets/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log('hi');\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
  for (const char* bad : {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/assets/%2E%2E/%2E%2E/secret.txt",
                          "/static/assets", "/static/missing.js", "/static/"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(HttpCall(port, "GET", bad).status, 404);
  }
}

TEST_F(ServerTest, DevModeListsFoldersAndServesTheApiBrowser) {
  const std::string swagger = home_.path() + "/swagger";
  std::filesystem::create_directories(swagger);
  std::ofstream(swagger + "/index.html") << "api";
  std::ofstream(static_dir_ + "/assets/<b>.js") << "";
  ServerOptions options;
  options.swagger_dir = swagger;
  options.dev_mode = true;
  int port = Start(options);
  HttpReply listing = HttpCall(port, "GET", "/static/assets");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<a href=\"/static/assets/app.js\">app.js</a>"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("&lt;b&gt;.js</a>"), std::string::npos);  // names are escaped
  EXPECT_EQ(listing.body.find("<b>"), std::string::npos);
  EXPECT_EQ(HttpCall(port, "GET", "/swagger/index.html").body, "api");
  EXPECT_EQ(HttpCall(port, "GET", "/static/../secret.txt").status, 404);

  server_.reset();
  options.dev_mode = false;  // outside dev mode: neither listings nor the API browser
  port = Start(options);
  EXPECT_EQ(HttpCall(port, "GET", "/static/assets").status, 404);
  EXPECT_NE(HttpCall(port, "GET", "/swagger/index.html").status, 200);
}

TEST_F(ServerTest, ParsesQueryFormAndMultipartBodies) {
  Post("/form", [](Request& req, Response& res) {
    nlohmann::json j;
    j["a"] = req.Input("a");
    j["q"] = req.Input("q");
    j["files"] = nlohmann::json::array();
    for (const auto& f : req.files)
      j["files"].push_back({{"field", f.field}, {"name", f.filename}, {"memory", f.InMemory()}, {"data", *f.Read()}});
    res.SendJson(200, j);
  });
  ServerOptions options;
  options.memory_budget = 8;  // small enough that the second file goes to disk
  int port = Start(options);

  HttpReply r = HttpCall(port, "POST", "/form?q=query+value&a=fromquery",
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=form%20value&b=2");
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["a"], "form value");  // the body wins over the query
  EXPECT_EQ(j["q"], "query value");

  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfield\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f1\"; filename=\"small.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "tiny\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f2\"; filename=\"big.bin\"\r\n\r\n"
      "0123456789abcdef\r\n--XyZ--\r\n";
  r = HttpCall(port, "POST", "/form", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body);
  ASSERT_EQ(r.status, 200);
  j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["a"], "field");
  ASSERT_EQ(j["files"].size(), 2u);
  EXPECT_EQ(j["files"][0]["name"], "small.txt");
  EXPECT_EQ(j["files"][0]["memory"], true);
  EXPECT_EQ(j["files"][0]["data"], "tiny");
  EXPECT_EQ(j["files"][1]["memory"], false);
  EXPECT_EQ(j["files"][1]["data"], "0123456789abcdef");

  r = HttpCall(port, "POST", "/form", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, "--XyZ\r\nbroken");
  EXPECT_EQ(r.status, 400);
}

TEST_F(ServerTest, LargeBodiesSpillToDiskAndOversizedOnesAreRefused) {
  Post("/size", [](Request& req, Response& res) {
    res.SendText(200, std::to_string(req.body.size()) + (req.body_file ? " file" : " memory"));
  }, 100000);
  ServerOptions options;
  options.memory_budget = 1024;
  int port = Start(options);
  EXPECT_EQ(HttpCall(port, "POST", "/size", {}, std::string(1000, 'x')).body, "1000 memory");
  EXPECT_EQ(HttpCall(port, "POST", "/size", {}, std::string(5000, 'x')).body, "0 file");
  EXPECT_EQ(HttpCall(port, "POST", "/size", {}, std::string(200000, 'x')).status, 413);
}

TEST_F(ServerTest, SessionCookieFindsTheSameSessionUntilItIsCollected) {
  Get("/count", [](Request& req, Response& res) {
    int n = req.session->GetAs<int>("n").value_or(0) + 1;
    req.session->Set("n", n);
    res.SendText(200, std::to_string(n));
  });
  ServerOptions options;
  options.sessions.cookie_name = "sid";
  int port = Start(options);
  HttpReply first = HttpCall(port, "GET", "/count");
  ASSERT_EQ(first.body, "1");
  std::string cookie = first.Header("Set-Cookie");
  ASSERT_TRUE(cookie.starts_with("sid=")) << cookie;
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  std::string pair = cookie.substr(0, cookie.find(';'));
  HttpReply second = HttpCall(port, "GET", "/count", {{"Cookie", pair}});
  EXPECT_EQ(second.body, "2");
  EXPECT_FALSE(second.HasHeader("Set-Cookie"));
  // An id the server never issued starts a fresh session with an id of the server's own.
  HttpReply forged = HttpCall(port, "GET", "/count", {{"Cookie", "sid=chosen-by-client"}});
  EXPECT_EQ(forged.body, "1");
  EXPECT_EQ(forged.Header("Set-Cookie").find("chosen-by-client"), std::string::npos);

  EXPECT_EQ(server_->Sessions().CollectIdle(SessionStore::Clock::now() + std::chrono::seconds(3601)), 2u);
  HttpReply after = HttpCall(port, "GET", "/count", {{"Cookie", pair}});
  EXPECT_EQ(after.body, "1");
}

TEST(SessionStore, CleanupThreadDropsIdleSessions) {
  SessionSettings s;
  s.max_idle = std::chrono::seconds(0);
  s.gc_period = std::chrono::milliseconds(20);
  SessionStore store(s);
  Request req;
  Response res;
  store.Start(req, res);
  EXPECT_EQ(store.Size(), 1u);
  store.StartCleanup();
  for (int i = 0; i < 200 && store.Size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(store.Size(), 0u);
}

TEST_F(ServerTest, AFailingHandlerAnswers500JsonAndIsReportedOnce) {
  Get("/boom", [](Request&, Response& res) {
    res.SendText(200, "half");
    throw std::runtime_error("kaput");
  });
  Get("/stop", [](Request&, Response& res) {
    res.SendText(202, "early");
    throw StopRequest{};
  });
  Get("/abort", [](Request&, Response&) { throw AbortRequest{404}; });
  int port = Start();
  std::atomic<int> reports{0};
  std::string seen_failure, seen_path;
  std::size_t stack_size = 0;
  server_->GetDispatcher().SetFailureHandler(
      [&](const Request& req, const std::string& failure, const std::vector<std::string>& stack) {
        ++reports;
        seen_failure = failure;
        seen_path = req.path;
        stack_size = stack.size();
      });
  HttpReply r = HttpCall(port, "GET", "/boom?x=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["error"], "internal_error");
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(seen_failure, "kaput");
  EXPECT_EQ(seen_path, "/boom");
  EXPECT_GT(stack_size, 0u);

  r = HttpCall(port, "GET", "/stop");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "early");
  EXPECT_EQ(HttpCall(port, "GET", "/abort").status, 404);
  EXPECT_EQ(reports.load(), 1);
}

TEST(RequestDump, LeavesOutCredentials) {
  Request req;
  req.method = "GET";
  req.path = "/api/keys";
  req.headers.Add("Authorization", "Bearer secret-token");
  req.headers.Add("cookie", "sid=secret-session");
  req.headers.Add("Accept", "*/*");
  std::string dump = DumpRequestForLog(req);
  EXPECT_EQ(dump.find("secret"), std::string::npos);
  EXPECT_NE(dump.find("Accept: */*"), std::string::npos);
}

TEST(ServerPort, AGivenPortIsUsedAndATakenOneIsAnError) {
  Router router;
  FilterChain filters;
  Server a({}, router, filters);
  auto pa = a.Start(0);
  ASSERT_TRUE(pa.ok());
  Server b({}, router, filters);
  auto pb = b.Start(*pa);
  EXPECT_FALSE(pb.ok());
}

}  // namespace
}  // namespace qvx::web
