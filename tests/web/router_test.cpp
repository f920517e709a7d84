#include <gtest/gtest.h>

#include "web/registry.hpp"
#include "web/router.hpp"

namespace qvx::web {
namespace {

Router MakeRouter() {
  Router r;
  auto add = [&](std::string method, std::string pattern, std::string action) {
    r.Add(Route{std::move(method), std::move(pattern), "C", std::move(action), nullptr});
  };
  add("GET", "/api/contacts", "GetAll");
  add("GET", "/api/contacts/:id", "GetOne");
  add("GET", "/api/contacts/friends", "GetFriends");
  add("PUT", "/api/contacts/:id/trust_full", "TrustFull");
  add("GET", "/api/keys/private_key/exists", "PrivateKeyExists");
  add("POST", "/api/keys/:key_id/export_inactive_private_key", "ExportInactive");
  add("GET", "/api/accounts/*", "Accounts");
  add("DELETE", "/api/emails", "DeleteList");
  add("DELETE", "/api/emails/:id", "DeleteOne");
  add("*", "/", "Main");
  return r;
}

TEST(Router, MatchesSegmentsParametersAndWildcards) {
  Router r = MakeRouter();
  struct Case {
    const char* method;
    const char* path;
    const char* action;  // nullptr: no route
    const char* param;   // expected ":id"/":key_id" value
  } cases[] = {
      {"GET", "/api/contacts", "GetAll", nullptr},
      {"GET", "/api/contacts/", "GetAll", nullptr},
      {"GET", "/api/contacts/7", "GetOne", "7"},
      {"GET", "/api/contacts/7/", "GetOne", "7"},
      {"GET", "/api/contacts/friends", "GetFriends", nullptr},  // fixed beats :id
      {"PUT", "/api/contacts/friends/trust_full", "TrustFull", "friends"},
      {"GET", "/api/keys/private_key/exists", "PrivateKeyExists", nullptr},
      {"POST", "/api/keys/ABCD/export_inactive_private_key", "ExportInactive", "ABCD"},
      {"GET", "/api/accounts", "Accounts", nullptr},  // "*" also matches nothing
      {"GET", "/api/accounts/", "Accounts", nullptr},
      {"GET", "/api/accounts/anything/else", "Accounts", nullptr},
      {"DELETE", "/api/emails", "DeleteList", nullptr},
      {"DELETE", "/api/emails/3", "DeleteOne", "3"},
      {"POST", "/", "Main", nullptr},
      {"PATCH", "/", "Main", nullptr},
      {"PATCH", "/api/contacts/1", nullptr, nullptr},  // no route for that method
      {"GET", "/API/contacts", nullptr, nullptr},      // case-sensitive
      {"GET", "/api/contacts/1/2", nullptr, nullptr},
      {"GET", "/api/contact", nullptr, nullptr},
      {"BREW", "/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = r.Find(c.method, c.path);
    if (!c.action) {
      EXPECT_FALSE(m.has_value());
      continue;
    }
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->route->action, c.action);
    if (c.param) {
      ASSERT_EQ(m->params.size(), 1u);
      EXPECT_EQ(m->params[0].second, c.param);
    } else {
      EXPECT_TRUE(m->params.empty());
    }
  }
}

TEST(Router, FilterPatternsCoverTheGroupAndEverythingBelow) {
  PathPattern keys("api/keys/*");
  EXPECT_TRUE(keys.Match("/api/keys"));
  EXPECT_TRUE(keys.Match("/api/keys/"));
  EXPECT_TRUE(keys.Match("/api/keys/1/export"));
  EXPECT_FALSE(keys.Match("/api/keysx"));
  EXPECT_FALSE(keys.Match("/api"));
  EXPECT_TRUE(PathPattern("*").Match("/"));
  EXPECT_TRUE(PathPattern("*").Match("/anything/at/all"));
}

TEST(Router, FiltersRunInOrderAndAnAnswerEndsTheChain) {
  FilterChain chain;
  std::string trace;
  chain.Insert(FilterPosition::kBeforeRouter, "*", [&](Request&, Response&) { trace += "a"; });
  chain.Insert(FilterPosition::kBeforeStatic, "*", [&](Request&, Response&) { trace += "s"; });
  chain.Insert(FilterPosition::kBeforeRouter, "api/oauth/*", [&](Request&, Response& res) {
    trace += "b";
    res.SendText(403, "no");
  });
  chain.Insert(FilterPosition::kBeforeRouter, "*", [&](Request&, Response&) { trace += "c"; });
  Request req;
  Response res;
  req.path = "/api/oauth/token";
  EXPECT_FALSE(chain.Run(FilterPosition::kBeforeRouter, req, res));
  EXPECT_EQ(trace, "ab");
  trace.clear();
  Response res2;
  req.path = "/api/other";
  EXPECT_TRUE(chain.Run(FilterPosition::kBeforeRouter, req, res2));
  EXPECT_EQ(trace, "ac");
}

}  // namespace
}  // namespace qvx::web

namespace qvx::web {
namespace {

// The route table is data; rooms bind handlers by name, and the join refuses a binding that
// no row names and a name bound twice.
TEST(HandlerRegistry, JoinsTableAndBindingsAndRefusesMismatches) {
  const std::vector<RouteSpec> table = {
      {"GET", "/a", "AController", "Get"},
      {"GET", "/b", "AController", "Get"},  // one binding may serve two rows
      {"POST", "/c", "CController", "Post", kLargeBodyLimit},
  };
  auto unbound = [](const RouteSpec&) { return Handler([](Request&, Response& r) { r.SendText(501, "no"); }); };

  HandlerRegistry ok;
  ok.Bind("AController", "Get", [](Request&, Response& r) { r.SendText(200, "a"); });
  auto router = ok.Join(table, unbound);
  ASSERT_TRUE(router.ok()) << router.error().message;
  auto b = router->Find("GET", "/b");
  ASSERT_TRUE(b.has_value());
  Request req;
  Response res;
  b->route->handler(req, res);
  EXPECT_EQ(res.body, "a");
  auto c = router->Find("POST", "/c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->route->body_limit, kLargeBodyLimit);
  c->route->handler(req, res);
  EXPECT_EQ(res.status, 501);

  struct Case {
    const char* controller;
    const char* action;
    int times;
    const char* named;
  } cases[] = {
      {"AController", "Gone", 1, "handlers bound to no route: AController.Gone"},
      {"CController", "Post", 2, "handlers bound twice: CController.Post"},
  };
  for (const auto& c : cases) {
    HandlerRegistry bad;
    for (int i = 0; i < c.times; ++i) bad.Bind(c.controller, c.action, [](Request&, Response&) {});
    auto joined = bad.Join(table, unbound);
    ASSERT_FALSE(joined.ok()) << c.controller;
    EXPECT_EQ(joined.error().message, c.named);
  }
}

}  // namespace
}  // namespace qvx::web
