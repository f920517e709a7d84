/*
 * Runs the real server on a loopback port and checks its answers over TCP, from host checks and
 * static files to body limits, sessions, websockets and stopping. A test puts handlers and filters
 * into the fixture's router_ and filters_, calls Start for a free port, and then talks to it
 * through HttpCall, or through RawSocket where exact bytes or timing matter. Handlers run on the
 * server's side while the test thread goes on, so what they share is atomic, locked, or read after
 * the answer has come. Tests that change options midway reset server_ and call Start again with
 * the same routes. A few tests do without the fixture and use a session store, the log dump or a
 * bare Server.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "support/temp_home.hpp"
#include "support/web_client.hpp"
#include "web/form.hpp"
#include "web/hub.hpp"
#include "web/raw_socket.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace qvx::web {
namespace {

using test::HttpCall;
using test::HttpReply;

// Holds what a server needs for one test: a temporary home, a static folder, a router and a filter
// chain. Tests fill the router and the chain first and then call Start.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static_dir_ = home_.path() + "/static";
    std::filesystem::create_directories(static_dir_ + "/assets");
    std::ofstream(static_dir_ + "/assets/app.js") << "console.log('hi');\n";
    // Lies one level above the static folder, where a path with ".." would arrive. It has to
    // exist, or the 404s for such paths would prove nothing.
    std::ofstream(home_.path() + "/secret.txt") << "secret";
  }
  // Ends the server while the router, the filters and the temporary home it works with still
  // exist.
  void TearDown() override { server_.reset(); }

  // Port 0 lets the system pick a free port, so tests do not collide; the port chosen is returned,
  // or 0 after a recorded failure. The options are a copy, so setting static_dir leaves the
  // caller's object as it was and a test can pass it again for a second start.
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
  // Declared last, so it is also destroyed before the members above it.
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AnswersOnlyForLoopbackHostsOfItsPort) {
  Get("/hello", [](Request&, Response& res) { res.SendText(200, "hi"); });
  int port = Start();
  const std::string p = std::to_string(port);
  // The connection goes to the same port each time and the Host header alone varies. Letter case
  // does not matter, and the IPv6 loopback is accepted in its bracketed form.
  for (std::string host : {"127.0.0.1:" + p, "localhost:" + p, "LOCALHOST:" + p, "[::1]:" + p}) {
    SCOPED_TRACE(host);
    HttpReply r = HttpCall(port, "GET", "/hello", {{"Host", host}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hi");
  }
  // The refused hosts are a foreign name, a loopback address without the port, the wrong port, and
  // a name that merely begins with a loopback address, which a comparison of prefixes would let
  // through.
  for (std::string host : std::vector<std::string>{"evil.example:" + p, "127.0.0.1", "localhost:1", "127.0.0.1.evil.example:" + p}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(HttpCall(port, "GET", "/hello", {{"Host", host}}).status, 421);
  }
}

TEST_F(ServerTest, UnknownPathsAndMethods) {
  Get("/hello", [](Request&, Response& res) { res.SendText(200, "hi"); });
  int port = Start();
  EXPECT_EQ(HttpCall(port, "GET", "/nope").status, 404);
  // A method the server knows, on a path that has no route for it, counts as not found. 405 is
  // kept for a method it does not know at all, as the next request shows.
  EXPECT_EQ(HttpCall(port, "POST", "/hello").status, 404);
  HttpReply r = HttpCall(port, "BREW", "/hello");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "Method Not Allowed");
}

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersHead) {
  // Counts handler runs. The numbers in the answers show that the requests on the one connection
  // are answered in order.
  std::atomic<int> calls{0};
  Get("/n", [&](Request&, Response& res) { res.SendText(200, std::to_string(++calls)); });
  int port = Start();
  test::HttpConnection c(port);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.Call("GET", "/n").body, "1");
  EXPECT_EQ(c.Call("GET", "/n").body, "2");
  // Sent between two GETs on purpose. HEAD announces the length of the file, 19 bytes with its
  // newline, but sends no body; if one followed, the next answer on this connection would be
  // misread.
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
  // The first three paths climb out of the folder, plainly and with the dots percent-encoded in
  // both letter cases. The others are a folder, a missing file and the static root, which outside
  // dev mode are also plain 404s.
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
  // A file name that is itself markup, to see that the listing shows it as text.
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
  // Dev mode opens listings, but the limit to the static folder stays.
  EXPECT_EQ(HttpCall(port, "GET", "/static/../secret.txt").status, 404);

  // The old server goes before the new one starts. swagger_dir stays set, so dev_mode alone
  // decides whether the API browser is served.
  server_.reset();
  options.dev_mode = false;  // outside dev mode: neither listings nor the API browser
  port = Start(options);
  EXPECT_EQ(HttpCall(port, "GET", "/static/assets").status, 404);
  EXPECT_NE(HttpCall(port, "GET", "/swagger/index.html").status, 200);
}

TEST_F(ServerTest, ParsesQueryFormAndMultipartBodies) {
  // Echoes what the request was parsed into, so the checks can be made on the client's side. Input
  // looks in both the query and the body.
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

  // The query gives "a" too, and uses a plus for its space where the body uses %20; both must be
  // decoded. The body is 18 bytes, more than the budget of 8, and is still parsed.
  HttpReply r = HttpCall(port, "POST", "/form?q=query+value&a=fromquery",
                         {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=form%20value&b=2");
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["a"], "form value");  // the body wins over the query
  EXPECT_EQ(j["q"], "query value");

  // Three parts: a plain field, a file of 4 bytes and a file of 16 bytes. With a budget of 8 the
  // first file stays in memory and the second does not. The second has no Content-Type, which a
  // part may leave out.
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
  // The part without a filename became a field, so two files remain of three parts. The size must
  // hold before the elements are read.
  ASSERT_EQ(j["files"].size(), 2u);
  EXPECT_EQ(j["files"][0]["name"], "small.txt");
  EXPECT_EQ(j["files"][0]["memory"], true);
  EXPECT_EQ(j["files"][0]["data"], "tiny");
  EXPECT_EQ(j["files"][1]["memory"], false);
  EXPECT_EQ(j["files"][1]["data"], "0123456789abcdef");

  // The body stops inside the first part, with neither the end of its headers nor a closing
  // boundary.
  r = HttpCall(port, "POST", "/form", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, "--XyZ\r\nbroken");
  EXPECT_EQ(r.status, 400);
}

TEST_F(ServerTest, LargeBodiesSpillToDiskAndOversizedOnesAreRefused) {
  // Reports where the body ended up. A body kept in a file leaves req.body empty, which is why the
  // larger case answers "0 file".
  Post("/size", [](Request& req, Response& res) {
    res.SendText(200, std::to_string(req.body.size()) + (req.body_file ? " file" : " memory"));
  }, 100000);
  ServerOptions options;
  options.memory_budget = 1024;
  int port = Start(options);
  // Three sizes around two bounds: 1000 is under the memory budget of 1024, 5000 is over it but
  // under the route's limit of 100000, and 200000 is over the limit.
  EXPECT_EQ(HttpCall(port, "POST", "/size", {}, std::string(1000, 'x')).body, "1000 memory");
  EXPECT_EQ(HttpCall(port, "POST", "/size", {}, std::string(5000, 'x')).body, "0 file");
  EXPECT_EQ(HttpCall(port, "POST", "/size", {}, std::string(200000, 'x')).status, 413);
}

TEST_F(ServerTest, BodiesShareOneMemoryBudget) {
  Post("/size", [](Request& req, Response& res) {
    res.SendText(200, std::to_string(req.body.size()) + (req.body_file ? " file" : " memory"));
  }, 100000);
  ServerOptions options;
  // Bounds what the bodies of all requests hold in memory together, unlike memory_budget, which
  // the test above sets. With 4096 in total, a body of 4000 fits and one of 5000 does not.
  options.body_memory_total = 4096;
  int port = Start(options);
  const test::HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_EQ(HttpCall(port, "POST", "/size", {}, std::string(4000, 'x')).body, "4000 memory");
  // Over what all requests may hold: a form waits in a file, another body is refused.
  EXPECT_EQ(HttpCall(port, "POST", "/size", form, std::string(5000, 'x')).body, "0 file");
  // 503 and not 413, because the body is within the route's limit and what is lacking is memory.
  // The 4000 bytes sent after it fit only if the first 4000 were given back, as both together
  // would be 8000.
  EXPECT_EQ(HttpCall(port, "POST", "/size", {}, std::string(5000, 'x')).status, 503);
  // What ended requests held is free again.
  EXPECT_EQ(HttpCall(port, "POST", "/size", {}, std::string(4000, 'x')).body, "4000 memory");
}

TEST_F(ServerTest, DeeplyNestedJsonBodiesAreRefused) {
  // The handler parses nothing itself, so 200 says no more than that the nesting check let the
  // body through. That is why a hundred closing brackets pass although they are not valid JSON.
  Post("/json", [](Request& req, Response& res) { res.SendText(200, "parsed " + std::to_string(req.body.size())); });
  int port = Start();
  // Opens depth times and then closes as often: a depth of 2 with square brackets gives [[]].
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // An array with one string in it, so its real depth is 1. The escaped quote must not end the
  // string, or the brace after it would be taken for structure.
  const std::string quoted_brackets = "[\"" + std::string(100, '[') + "\\\"{\"]";
  // The cases sit right at the bound: the exact depth passes and one more is refused. Objects and
  // arrays count together, so an array of the full depth inside an object is one too deep.
  // Brackets that are never closed are refused as well.
  const std::pair<std::string, int> cases[] = {
      {nested(kMaxJsonNesting, '[', ']'), 200},
      {nested(kMaxJsonNesting + 1, '[', ']'), 400},
      {nested(kMaxJsonNesting + 1, '{', '}'), 400},
      {std::string(500000, '['), 400},
      {"{\"a\":" + nested(kMaxJsonNesting, '[', ']') + "}", 400},
      {quoted_brackets, 200},  // brackets in strings do not count
      {std::string(100, ']'), 200},
  };
  for (const auto& [body, status] : cases) {
    // Shortened, since one of the bodies is 500000 characters long.
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_EQ(HttpCall(port, "POST", "/json", {{"Content-Type", "application/json"}}, body).status, status);
  }
}

TEST_F(ServerTest, SessionCookieFindsTheSameSessionUntilItIsCollected) {
  Get("/count", [](Request& req, Response& res) {
    // A new session has no "n", so counting begins at 1. A higher number therefore proves that the
    // same session was found again.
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
  // A client sends back the name and value without the attributes, so the text is cut at the first
  // semicolon.
  std::string pair = cookie.substr(0, cookie.find(';'));
  HttpReply second = HttpCall(port, "GET", "/count", {{"Cookie", pair}});
  EXPECT_EQ(second.body, "2");
  // The client already holds a valid id, so no new cookie is set.
  EXPECT_FALSE(second.HasHeader("Set-Cookie"));
  // An id the server never issued starts a fresh session with an id of the server's own.
  HttpReply forged = HttpCall(port, "GET", "/count", {{"Cookie", "sid=chosen-by-client"}});
  EXPECT_EQ(forged.body, "1");
  EXPECT_EQ(forged.Header("Set-Cookie").find("chosen-by-client"), std::string::npos);

  // CollectIdle is given the time to judge by, so the test passes one 3601 seconds ahead and does
  // not wait. Two sessions are due: the one that counted to 2 and the one started for the unknown
  // id.
  EXPECT_EQ(server_->Sessions().CollectIdle(SessionStore::Clock::now() + std::chrono::seconds(3601)), 2u);
  // The old cookie now names a session that is gone, so the count starts over.
  HttpReply after = HttpCall(port, "GET", "/count", {{"Cookie", pair}});
  EXPECT_EQ(after.body, "1");
}

TEST(SessionStore, CleanupThreadDropsIdleSessions) {
  SessionSettings s;
  // With no idle time allowed, a session is due for removal as soon as the cleanup looks, which it
  // does every 20 ms.
  s.max_idle = std::chrono::seconds(0);
  s.gc_period = std::chrono::milliseconds(20);
  SessionStore store(s);
  Request req;
  Response res;
  store.Start(req, res);
  // Checked before the cleanup begins, because afterwards the session may vanish at any moment.
  EXPECT_EQ(store.Size(), 1u);
  store.StartCleanup();
  // Waits up to 200 times 10 ms, about 2 seconds, but stops as soon as the store is empty, so a
  // slow machine gets time without delaying a fast one.
  for (int i = 0; i < 200 && store.Size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(store.Size(), 0u);
}

TEST_F(ServerTest, AFailingHandlerAnswers500JsonAndIsReportedOnce) {
  // Fills in an answer and then throws. The 200 must not reach the client; the error answer has to
  // replace it.
  Get("/boom", [](Request&, Response& res) {
    res.SendText(200, "half");
    throw std::runtime_error("kaput");
  });
  // StopRequest ends the handler early but keeps the answer given so far, unlike the exception
  // above.
  Get("/stop", [](Request&, Response& res) {
    res.SendText(202, "early");
    throw StopRequest{};
  });
  // AbortRequest brings its own status and needs no prepared answer.
  Get("/abort", [](Request&, Response&) { throw AbortRequest{404}; });
  int port = Start();
  std::atomic<int> reports{0};
  std::string seen_failure, seen_path;
  std::size_t stack_size = 0;
  // Set after Start because the dispatcher belongs to the server that Start creates. The checks
  // read the captured values right after HttpCall returns, so they count on the report being made
  // before the answer goes out.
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
  // The path is reported without its query.
  EXPECT_EQ(seen_path, "/boom");
  EXPECT_GT(stack_size, 0u);

  r = HttpCall(port, "GET", "/stop");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "early");
  EXPECT_EQ(HttpCall(port, "GET", "/abort").status, 404);
  // Still one: stopping or aborting a request is control flow and not a failure to report.
  EXPECT_EQ(reports.load(), 1);
}

// A filter that asks for the credential "key=k" in the query or a form body.
void RequireKey(Request& req, Response& res) {
  // Input sees the query as soon as the head is there, but a key in a form body only after that
  // body has been read. A missing key is refused like a wrong one.
  if (req.Input("key") != "k") res.SendText(403, "no key");
}

TEST_F(ServerTest, TheHeadIsJudgedBeforeAnyBodyIsReadOrContinued) {
  // Two kinds of filter: this one may need a form body to decide, the next one needs nothing but
  // the head. The cases below show that the server tells them apart.
  filters_.Insert(FilterPosition::kBeforeRouter, "guarded/*", RequireKey);
  filters_.Insert(FilterPosition::kBeforeRouter, "token/*", [](Request& req, Response& res) {
    if (req.Header("Authorization") != "t") res.SendText(401, "no token");
  });
  Post("/small", [](Request& req, Response& res) { res.SendText(200, "got " + std::to_string(req.body.size())); });
  Post("/token/form", [](Request& req, Response& res) { res.SendText(200, "form " + req.Input("a")); });
  // The handler answers 405 itself, so that status shows the handler ran, where a refusal for size
  // would be 413.
  Post("/nobody", [](Request& req, Response& res) { res.SendText(405, "got " + std::to_string(req.body.size())); }, kNoBody);
  Post("/guarded/form", [](Request& req, Response& res) { res.SendText(200, "form " + req.Input("a")); });
  Post("/guarded/upload", [](Request&, Response& res) { res.SendText(200, "upload"); }, kLargeBodyLimit);
  int port = Start();
  const std::string p = std::to_string(port);
  // Announces 1 GiB, more than even the large limit allows, and asks for leave before sending it.
  // A refused request must get its final status straight away and no invitation to send.
  const std::string gib = "Content-Length: 1073741824\r\nExpect: 100-continue\r\n";
  struct Case {
    std::string head;
    int status;
  };
  // The statuses show the order of the checks. A wrong host gives 421 before the size matters, and
  // an unknown path gives 404. The guarded upload gives 403 without the key and 413 with it, so
  // filters come before the limit. A multipart body is not read in search of a key.
  const Case cases[] = {
      {"POST /small HTTP/1.1\r\nHost: evil.example:" + p + "\r\n" + gib, 421},
      {"POST /small HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + gib, 413},
      {"POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + gib, 404},
      {"POST /guarded/upload HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + gib, 403},
      {"POST /guarded/upload HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nContent-Type: multipart/form-data; boundary=b\r\n" + gib, 403},
      {"POST /guarded/upload?key=k HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + gib, 413},
      // A filter that looks at headers only refuses on the head, form body or not.
      {"POST /token/form HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n", 401},
      // A route that takes no body answers without reading it.
      {"POST /nobody HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 1000000\r\n", 405},
      {"POST /nobody HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n" + gib, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    test::RawSocket s(port);
    // Sends the head and its blank line but not a byte of body, so whatever is answered was
    // decided on the head alone.
    ASSERT_TRUE(s.Send(c.head + "\r\n"));
    const std::string answer = s.ReadHead();
    EXPECT_EQ(test::StatusOf(answer), c.status) << answer;  // also: no "100 Continue" first
  }
  // Bodies within the limit are continued and read.
  test::RawSocket s(port);
  // The body is held back until the interim answer has come, as a client that sends this header is
  // expected to do.
  ASSERT_TRUE(s.Send("POST /small HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // ReadHead stops at the first blank line, which ends the interim answer. The final one cannot be
  // mixed in, because its body has not been sent yet.
  EXPECT_EQ(test::StatusOf(s.ReadHead()), 100);
  ASSERT_TRUE(s.Send("hello"));
  EXPECT_EQ(test::StatusOf(s.ReadHead()), 200);
  // A credential in a small form body counts; the filters look at the body only then.
  const test::HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_EQ(HttpCall(port, "POST", "/guarded/form", form, "a=1&key=k").body, "form 1");
  EXPECT_EQ(HttpCall(port, "POST", "/guarded/form", form, "a=1&key=x").body, "no key");
  // The same bytes without the form content type are no form, so the key in them is not found.
  EXPECT_EQ(HttpCall(port, "POST", "/guarded/form", {}, "a=1&key=k").body, "no key");
  // The header satisfies the filter on the head, and the form is still read and parsed for the
  // handler.
  EXPECT_EQ(HttpCall(port, "POST", "/token/form", {{"Authorization", "t"}, form[0]}, "a=2").body, "form 2");
  // Chunked bodies are held to the route's limit as they come.
  test::RawSocket chunked(port);
  ASSERT_TRUE(chunked.Send("POST /small HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Each piece is one whole chunk: the size 10000 in hexadecimal, which is 65536 bytes, then the
  // data. No total length is announced, so the server can refuse only by counting as it reads. Up
  // to 8 MiB is offered, and sending stops when the answer shows up.
  EXPECT_EQ(test::StatusOf(chunked.SendBodyUntilAnswered(8u << 20, "10000\r\n" + std::string(0x10000, 'x') + "\r\n")), 413);
}

// Sends a byte of body every 200 ms until the server closes the connection; whether it did
// within the wait.
bool DripUntilClosed(test::RawSocket& s, std::chrono::seconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{s.fd(), POLLIN, 0};
    // The poll is also the pause between bytes: if nothing arrives within 200 ms, it times out and
    // the next byte is sent.
    if (::poll(&p, 1, 200) > 0) {
      char buf[4096];
      // Zero means the server closed the connection and a negative result that it broke off; both
      // count as closed.
      if (::recv(s.fd(), buf, sizeof buf, 0) <= 0) return true;
      // Bytes that did arrive, such as an error answer, are read and dropped. They are not yet the
      // close, so the loop goes on waiting for it.
      continue;
    }
    // A failed send also shows that the other end is gone.
    if (!s.Send("x")) return true;
  }
  return false;
}

TEST_F(ServerTest, ASlowBodyIsCutOffAndASteadyOneGoesThrough) {
  Post("/small", [](Request& req, Response& res) { res.SendText(200, "got " + std::to_string(req.body.size())); });
  ServerOptions options;
  // The first second is free, and after it a body has to keep up the minimum rate. One byte every
  // 200 ms is about 5 bytes a second against the 1000 required.
  options.body_grace = std::chrono::seconds(1);
  options.body_min_rate = 1000;  // bytes a second
  int port = Start(options);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  test::RawSocket slow(port);
  ASSERT_TRUE(slow.Send("POST /small HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n"));
  // In 20 seconds the drip delivers about 100 of the 100000 bytes announced, so the connection
  // cannot end by the body being complete.
  EXPECT_TRUE(DripUntilClosed(slow, std::chrono::seconds(20)));

  test::RawSocket steady(port);
  ASSERT_TRUE(steady.Send("POST /small HTTP/1.1\r\n" + host + "Content-Length: 3000\r\n\r\n"));
  // 1000 bytes every 600 ms is about 1667 a second, above the minimum. The whole takes about 1.8
  // seconds, which is longer than the grace, so it is the rate that carries it through.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(steady.Send(std::string(1000, 'x')));
  }
  EXPECT_EQ(test::StatusOf(steady.ReadHead()), 200);
}

TEST_F(ServerTest, ConnectionsWaitingForABodyMakeRoomAtTheCap) {
  Post("/small", [](Request& req, Response& res) { res.SendText(200, "got " + std::to_string(req.body.size())); });
  Get("/hello", [](Request&, Response& res) { res.SendText(200, "hi"); });
  ServerOptions options;
  options.max_connections = 40;
  options.body_min_rate = 0;  // only the cap ends them
  int port = Start(options);
  const std::string head = "POST /small HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 100000\r\n\r\n";
  // Keeps the sockets open to the end of the test. When the vector grows they are moved, and the
  // moved-from ones give up their descriptor so that it is not closed.
  std::vector<test::RawSocket> waiting;
  for (int i = 0; i < 40; ++i) {
    waiting.emplace_back(port);
    // The head and one byte of the body leave the server waiting for the rest, and after 40 rounds
    // the cap is reached.
    ASSERT_TRUE(waiting.back().Send(head + "x"));
  }
  // Each of these needs a connection beyond the cap, so it can succeed only if the server gives up
  // one that is waiting for its body.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(HttpCall(port, "GET", "/hello").status, 200);
}

TEST_F(ServerTest, ConnectionsWaitingForABodyHoldNoReadBuffer) {
  Post("/small", [](Request& req, Response& res) { res.SendText(200, "got " + std::to_string(req.body.size())); });
  int port = Start();
  const std::string head = "POST /small HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: 100000\r\n\r\n";
  std::vector<test::RawSocket> waiting;
  // Reserved before the first measurement, so the vector does not grow while memory is compared.
  waiting.reserve(400);
  // The server runs inside the test process, so the resident memory of this process includes what
  // the server holds.
  const long before = test::ResidentKiB();
  for (int i = 0; i < 400; ++i) {
    waiting.emplace_back(port);
    // Some of the body is sent as well, so that the connections have had something to read and are
    // waiting for more.
    ASSERT_TRUE(waiting.back().Send(head + std::string(100, 'x')));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every head judged
  // A read buffer of a piece each would be 25 MiB.
  EXPECT_LT(test::ResidentKiB() - before, 16 * 1024);
}

TEST_F(ServerTest, AmbiguousFramingIsABadRequest) {
  Post("/small", [](Request& req, Response& res) { res.SendText(200, req.body); });
  int port = Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Each entry is what follows the request line. A repeated Host is refused even when both are
  // equal, and so is a transfer coding other than plain chunked, a repeated one, or one beside a
  // Content-Length. With two readings of where a body ends, its remainder could pass for the next
  // request. The last case shows that the name of the coding may be in capitals.
  const std::pair<std::string, int> cases[] = {
      {host + host + "Content-Length: 2\r\n\r\nok", 400},
      {host + "Host: evil.example\r\nContent-Length: 2\r\n\r\nok", 400},
      {host + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nok", 400},
      {host + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 400},
      {host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 400},
      {host + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nok\r\n0\r\n\r\n", 400},
      {host + "Transfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200},
  };
  for (const auto& [rest, status] : cases) {
    SCOPED_TRACE(rest);
    test::RawSocket s(port);
    ASSERT_TRUE(s.Send("POST /small HTTP/1.1\r\n" + rest));
    EXPECT_EQ(test::StatusOf(s.ReadHead()), status);
  }
}

TEST_F(ServerTest, FormsAreParsedOnlyForARouteAndWithinBounds) {
  Post("/form", [](Request& req, Response& res) { res.SendText(200, std::to_string(req.form.size())); });
  int port = Start();
  const test::HeaderList form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  std::string fields;
  // A name without a value counts as a field. The text ends in "&", and as exactly the maximum is
  // expected, the nothing after it must not count.
  for (std::size_t i = 0; i < kMaxFormFields; ++i) fields += "a&";
  EXPECT_EQ(HttpCall(port, "POST", "/form", form, fields).body, std::to_string(kMaxFormFields));
  // One more name makes one field too many, and the whole form is refused rather than cut short.
  EXPECT_EQ(HttpCall(port, "POST", "/form", form, fields + "b").status, 400);

  // 64 MB of tiny fields to a path without a route: refused on its head, nothing held.
  const long before = test::ResidentKiB();
  test::RawSocket s(port);
  // The announced length is 64 times 1 MiB, the same total that is offered below.
  ASSERT_TRUE(s.Send("POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 67108864\r\n\r\n"));
  std::string piece;
  while (piece.size() < 65536) piece += "a=1&";
  // The sending stops when the answer arrives, so a server that refuses on the head has most of
  // the body left unsent.
  EXPECT_EQ(test::StatusOf(s.SendBodyUntilAnswered(64u << 20, piece)), 404);
  // Had the server taken the whole body before it answered, the count would have reached the
  // total.
  EXPECT_LT(s.BytesSent(), 64u << 20);
  EXPECT_LT(test::ResidentKiB() - before, 16 * 1024);
  EXPECT_EQ(HttpCall(port, "POST", "/form", form, "x=1").body, "1");
}

TEST_F(ServerTest, ThrowingFiltersAnswer500AndTheServerGoesOn) {
  // Filters run at two points, before static files and before routing. One throws at each, so both
  // paths to the error answer are covered.
  filters_.Insert(FilterPosition::kBeforeStatic, "static-boom/*", [](Request&, Response&) { throw std::runtime_error("static filter"); });
  filters_.Insert(FilterPosition::kBeforeRouter, "boom/*", [](Request&, Response& res) {
    // As with a failing handler, the half-made answer must be replaced by the 500.
    res.SendText(200, "half");
    throw std::logic_error("router filter");
  });
  Get("/boom/x", [](Request&, Response& res) { res.SendText(200, "unreached"); });
  Get("/fine", [](Request&, Response& res) { res.SendText(200, "fine"); });
  Post("/bad-form", [](Request&, Response& res) { res.SendText(200, "unreached"); });
  int port = Start();
  std::vector<std::string> failures;
  // Guards the list, which the server's side fills while the test thread owns it.
  std::mutex mu;
  server_->GetDispatcher().SetFailureHandler([&](const Request&, const std::string& failure, const std::vector<std::string>&) {
    std::lock_guard lock(mu);
    failures.push_back(failure);
  });
  for (const char* path : {"/static-boom/a", "/boom/x"}) {
    SCOPED_TRACE(path);
    HttpReply r = HttpCall(port, "GET", path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "internal_error");
    // Asked after each failure, to see that the server still answers.
    EXPECT_EQ(HttpCall(port, "GET", "/fine").body, "fine");
  }
  std::lock_guard lock(mu);
  // Comparing the whole list also shows that each failure was reported once and in the order of
  // the requests.
  EXPECT_EQ(failures, (std::vector<std::string>{"static filter", "router filter"}));
}

TEST_F(ServerTest, SessionsBeginOnlyWhereNeededAndAreBounded) {
  // This handler does not touch the session, yet the entry page starts one. The API route below
  // does not.
  Get("/", [](Request&, Response& res) { res.SendText(200, "entry"); });
  Get("/api/thing", [](Request&, Response& res) { res.SendText(200, "thing"); });
  Get("/signin", [](Request& req, Response& res) {
    // Puts something into the session, which matters when the store is full.
    req.session->Set("user", 7);
    res.SendText(200, "in");
  });
  ServerOptions options;
  // Small enough that the 200 requests below go well past it.
  options.sessions.max_sessions = 50;
  int port = Start(options);
  HttpReply api = HttpCall(port, "GET", "/api/thing");
  EXPECT_EQ(api.status, 200);
  EXPECT_FALSE(api.HasHeader("Set-Cookie"));
  EXPECT_EQ(server_->Sessions().Size(), 0u);

  HttpReply signin = HttpCall(port, "GET", "/signin");
  const std::string cookie = signin.Header("Set-Cookie");
  EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
  const std::string pair = cookie.substr(0, cookie.find(';'));

  test::HttpConnection c(port);
  // None of these calls passes a cookie, so each starts a session of its own, and an answer that
  // sets a cookie confirms it. With the sign-in that makes 201 sessions for 50 places.
  for (int i = 0; i < 200; ++i) {
    HttpReply entry = c.Call("GET", "/");
    ASSERT_EQ(entry.status, 200);
    ASSERT_TRUE(entry.HasHeader("Set-Cookie"));
  }
  EXPECT_EQ(server_->Sessions().Size(), 50u);
  // The store keeps the session that holds something while it pushes out empty ones.
  EXPECT_FALSE(HttpCall(port, "GET", "/api/thing", {{"Cookie", pair}}).HasHeader("Set-Cookie"));
  // The id is the text after the equals sign. This session is the oldest of them, so removal by
  // age alone would have dropped it.
  ASSERT_NE(server_->Sessions().Find(pair.substr(pair.find('=') + 1)), nullptr);
}

TEST_F(ServerTest, DownloadPathsRefuseAForeignOriginAndNoServerHeaderOutsideDevMode) {
  Get("/download/:id", [](Request&, Response& res) { res.SendText(200, "file"); });
  ServerOptions options;
  // Written without a leading slash, like the filter patterns.
  options.same_origin_paths = {"download/*"};
  // Set from the start, so that dev mode alone decides whether the name is sent.
  options.server_name = "quorvex-dev";
  int port = Start(options);
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(HttpCall(port, "GET", "/download/1").status, 200);
  EXPECT_EQ(HttpCall(port, "GET", "/download/1", {{"Origin", own}}).status, 200);
  // A foreign site, the "null" a browser sends for an origin it will not name, and the same host
  // on another port. The port is part of an origin, so the last is foreign too.
  for (const char* origin : {"http://evil.example", "null", "http://127.0.0.1:1"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(HttpCall(port, "GET", "/download/1", {{"Origin", origin}}).status, 403);
  }
  // An <img> of another port or site sends no Origin; the browser still says where it comes from.
  for (const auto& [site, status] : {std::pair{"same-origin", 200}, std::pair{"same-site", 403},
                                     std::pair{"cross-site", 403}, std::pair{"none", 403}}) {
    SCOPED_TRACE(site);
    // With this header present, just "same-origin" passes. Even "none", which browsers send when
    // the user opens the address directly, is refused; a request without the header was accepted
    // above.
    EXPECT_EQ(HttpCall(port, "GET", "/download/1", {{"Sec-Fetch-Site", site}}).status, status);
  }
  // Added while the server runs and found by it, so the server looks routes up in this same
  // router. The path is not among the listed ones, so a cross-site request is allowed.
  Get("/other", [](Request&, Response& res) { res.SendText(200, "page"); });
  EXPECT_EQ(HttpCall(port, "GET", "/other", {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
  EXPECT_FALSE(HttpCall(port, "GET", "/download/1").HasHeader("Server"));
  server_.reset();
  options.dev_mode = true;
  port = Start(options);
  EXPECT_EQ(HttpCall(port, "GET", "/download/1").Header("Server"), "quorvex-dev");
}

TEST_F(ServerTest, StartRemovesLeftoverBodyFilesAndStopWaitsForHandlers) {
  home_.SetUpUserFolders();
  auto dir = base::PrivateTempDir();
  auto own = RequestFilesDir();
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(own.ok());
  // Leftovers in the folder the server keeps for request bodies. The users' files lie one folder
  // up and partly begin with the same words, so clearing by name in the wrong folder would hit
  // them.
  const std::string left = *own + "/body-0123", upload = *own + "/upload-4567";
  // Users' files beside it keep whatever names they have.
  const std::string users[] = {*dir + "/body-x.txt123", *dir + "/upload-notes.pdf456", *dir + "/part-89"};
  for (const auto& f : {left, upload}) std::ofstream(f) << "x";
  for (const auto& f : users) std::ofstream(f) << "x";

  std::atomic<bool> entered{false}, finished{false};
  Get("/slow", [&](Request&, Response& res) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
    res.SendText(200, "slow");
  });
  int port = Start();
  // Checked as soon as Start has returned, so the clearing must be part of starting and not
  // something done later.
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(upload));
  for (const auto& f : users) EXPECT_TRUE(std::filesystem::exists(f)) << f;

  // HttpCall blocks until the answer comes, so it needs its own thread while this one stops the
  // server.
  std::thread client([&] { HttpCall(port, "GET", "/slow"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Called once the handler is known to be running, with most of its 300 ms still ahead.
  server_->Stop();
  // Would still be false if Stop had returned without waiting for the handler.
  EXPECT_TRUE(finished);
  client.join();
}

TEST_F(ServerTest, EventSocketsAreBoundedAndClosedByStop) {
  Get("/ws", [](Request& req, Response& res) {
    UpgradeResult up = req.upgrade();
    // Without a connection the request was no valid handshake, and the handler answers it like any
    // other request.
    if (!up.connection) {
      res.SendText(400, "Not a websocket handshake");
      return;
    }
    // From here the socket belongs to up.connection, and the handler fills in no answer of its
    // own.
    res.hijacked = true;
    // Keeps the handler running for as long as the socket is open, so the one place stays taken.
    up.connection->ReadUntilClosed();
  });
  ServerOptions options;
  options.max_websockets = 1;
  int port = Start(options);
  test::WsClient first, second;
  ASSERT_TRUE(first.Connect(port, "/ws"));
  // The first socket holds the one place, so the second is refused with 503 during the handshake.
  EXPECT_FALSE(second.Connect(port, "/ws"));
  EXPECT_EQ(second.Refusal().status, 503);
  // The place is still taken, but the limit applies to sockets: this request reaches the handler,
  // whose own 400 comes back.
  EXPECT_EQ(HttpCall(port, "GET", "/ws").status, 400);  // plain requests are served as ever
  server_->Stop();  // returns once the open socket's handler has ended
  EXPECT_TRUE(first.WaitClosed(std::chrono::seconds(5)));
}

TEST(RequestDump, LeavesOutCredentials) {
  Request req;
  req.method = "GET";
  req.path = "/api/keys";
  req.headers.Add("Authorization", "Bearer secret-token");
  // In lower case on purpose, since header names are compared without regard to case. Both values
  // contain "secret", so one search covers the two.
  req.headers.Add("cookie", "sid=secret-session");
  req.headers.Add("Accept", "*/*");
  std::string dump = DumpRequestForLog(req);
  EXPECT_EQ(dump.find("secret"), std::string::npos);
  // Other headers stay, so the dump is still of use in a log.
  EXPECT_NE(dump.find("Accept: */*"), std::string::npos);
}

TEST(ServerPort, AGivenPortIsUsedAndATakenOneIsAnError) {
  Router router;
  FilterChain filters;
  Server a({}, router, filters);
  // This server keeps running to the end of the test, so its port is taken when the second one
  // asks for it.
  auto pa = a.Start(0);
  ASSERT_TRUE(pa.ok());
  Server b({}, router, filters);
  auto pb = b.Start(*pa);
  // The failure comes back as a result to check and not as an exception, and the second server
  // does not move to another port.
  EXPECT_FALSE(pb.ok());
}

}  // namespace
}  // namespace qvx::web
