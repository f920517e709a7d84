/*
 * Checks route matching, filter order and the joining of declared routes directly on the objects,
 * with no server running. The matching test looks up a table of requests in the router that
 * MakeRouter builds; its handlers are null because the test compares the chosen action and the
 * captured parameter and calls nothing. The filter tests ask PathPattern and FilterChain directly
 * and record in a string which callbacks ran. The registry test follows declared routes through
 * Join to a call of the handler found, then joins again with a clashing route added.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web/registry.hpp"
#include "web/router.hpp"

namespace qvx::web {
namespace {

// The routes overlap on purpose. The parameter route for contacts is added before the fixed
// friends route, so the friends case passes only if a fixed segment wins over a parameter whatever
// the order of adding.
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
  // The method is a wildcard here but the path is not: POST and PATCH reach the root, while an
  // unmatched path such as /api/contact must not fall back to it.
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
    // Fatal on purpose, since the next lines read through m.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->route->action, c.action);
    if (c.param) {
      // A parameter is a pair whose second part is the text from the path. The size is checked
      // first because the index below needs an element.
      ASSERT_EQ(m->params.size(), 1u);
      EXPECT_EQ(m->params[0].second, c.param);
    } else {
      EXPECT_TRUE(m->params.empty());
    }
  }
}

TEST(Router, FilterPatternsCoverTheGroupAndEverythingBelow) {
  // The pattern has no leading slash although the paths do. The star stands for whole segments:
  // /api/keysx shares the leading characters but is a different second segment, so it must not
  // match.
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
    // Filling in the response is what ends the chain. The trace is extended before it, so a "b"
    // shows that this filter ran.
    res.SendText(403, "no");
  });
  chain.Insert(FilterPosition::kBeforeRouter, "*", [&](Request&, Response&) { trace += "c"; });
  Request req;
  Response res;
  req.path = "/api/oauth/token";
  // Run returns false once a filter has answered. Here "a" runs, "b" answers with 403, "c" is not
  // reached, and "s" belongs to another position, which leaves "ab".
  EXPECT_FALSE(chain.Run(FilterPosition::kBeforeRouter, req, res));
  EXPECT_EQ(trace, "ab");
  trace.clear();
  // The first response already holds the 403, so the second run starts with a fresh one.
  Response res2;
  req.path = "/api/other";
  EXPECT_TRUE(chain.Run(FilterPosition::kBeforeRouter, req, res2));
  EXPECT_EQ(trace, "ac");
}

}  // namespace
}  // namespace qvx::web

namespace qvx::web {
namespace {

// Rooms declare their routes with their handlers; one handler may serve two routes, a route
// without one is not implemented yet, and two routes for the same requests refuse to start.
TEST(HandlerRegistry, JoinsTheDeclaredRoutesAndRefusesClashes) {
  auto answer_a = [](Request&, Response& r) { r.SendText(200, "a"); };

  HandlerRegistry ok;
  ok.Route("GET", "/a", "AController", "Get", answer_a);
  ok.Route("GET", "/b/*", "AController", "Get", answer_a);
  // Declared without a handler but with its own body limit, which Join has to carry over to the
  // route all the same.
  ok.Route("POST", "/c", "CController", "Post", nullptr, kLargeBodyLimit);
  ok.Route("GET", "/c", "CController", "Get", answer_a);  // same path, other method
  EXPECT_TRUE(ok.Has("AController", "Get"));
  EXPECT_FALSE(ok.Has("CController", "Post"));
  ASSERT_EQ(ok.Routes().size(), 4u);
  EXPECT_EQ(ok.Routes()[1].path, "/b/*");
  auto router = ok.Join();
  ASSERT_TRUE(router.ok()) << router.error().message;
  for (const char* path : {"/a", "/b/x/y", "/c"}) {
    auto found = router->Find("GET", path);
    ASSERT_TRUE(found.has_value()) << path;
    Response res;
    Request req;
    found->route->handler(req, res);
    EXPECT_EQ(res.body, "a") << path;
  }
  // The handler was declared null, yet the joined route can be called: Join puts in one that
  // answers 501 and names the controller and action.
  auto c = router->Find("POST", "/c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->route->body_limit, kLargeBodyLimit);
  Request req;
  Response res;
  c->route->handler(req, res);
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(nlohmann::json::parse(res.body),
            (nlohmann::json{{"error", "not_implemented"}, {"error_description", "CController.Post is not implemented yet"}}));

  // Routes that the router could not tell apart, whatever their names.
  struct Case {
    const char* method;
    const char* path;
    // The expected end of the message, with the route declared earlier named first.
    const char* named;
  } cases[] = {
      {"GET", "/a", "GET /a (AController.Get) and GET /a (XController.Other)"},
      {"GET", "/a/", "GET /a (AController.Get) and GET /a/ (XController.Other)"},
      {"PUT", "/d/:id", "PUT /d/:key (DController.Put) and PUT /d/:id (XController.Other)"},
      {"*", "/c", "POST /c (CController.Post) and * /c (XController.Other)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // A fresh registry for each case, with three routes that do not clash among themselves, so the
    // fourth alone causes the error. Parameter names do not tell routes apart, nor does a trailing
    // slash, and a wildcard method overlaps a named one.
    HandlerRegistry clash;
    clash.Route("GET", "/a", "AController", "Get", answer_a);
    clash.Route("POST", "/c", "CController", "Post", answer_a);
    clash.Route("PUT", "/d/:key", "DController", "Put", answer_a);
    clash.Route(c.method, c.path, "XController", "Other", answer_a);
    auto joined = clash.Join();
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error().message, std::string("routes declared twice: ") + c.named);
  }
}

}  // namespace
}  // namespace qvx::web
