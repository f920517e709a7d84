/*
 * Checks the route tables of the joined rooms directly, and the running web server through real
 * HTTP and WebSocket connections to the port that WebEnvironment gives. Sign-ins are put in place
 * by AddSignin, and a request then presents the token as a bearer header, a session cookie or a
 * query parameter. Status codes tell how far a request came: many tests expect 403, 404, 501 or
 * 503 from a handler as proof that the filter let it pass. The server is shared, so the test that
 * restarts it has to bring it back on the same port.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/web_startup.hpp"
#include "app/wiring.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "web/form.hpp"
#include "web/hub.hpp"
#include "web_fixture.hpp"

namespace qvx::app {
using namespace qvx::session;  // the filters and the entry page
namespace {

using namespace testing;
using test::HttpCall;
using test::HttpReply;

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new WebEnvironment);

int Port() { return WebEnvironment::Port(); }

// The signature is escaped so that none of its characters is read as query syntax.
std::string SignedQuery() {
  return "appid=" + kAppId + "&signature=" + base::QueryEscape(Signature(kAppId, kAppSecret));
}

// The credentials a route asks for before its handler runs: none, the signed appid, a bearer
// token, or either a session cookie or a token.
enum class Guard { kNone, kSignature, kToken, kSessionOrToken };

// The order of the tests matters: the signature routes and /api/oauth2/ have to be picked out
// before the general /api/ rule. The method counts as well, since POST /api/account needs a
// signature while GET on the same path falls through to the token. "/api/oauth/" ends in a slash
// and so does not match /api/oauth2/urls.
Guard GuardOf(const web::RouteSpec& row) {
  const std::string path = row.path;
  const std::string method = row.method;
  if (path.starts_with("/api/oauth/") || path.starts_with("/api/users/")) return Guard::kSignature;
  if ((method == "POST" && path == "/api/account") || (method == "PUT" && path == "/api/account/verify") ||
      (method == "POST" && path == "/api/account/email_check"))
    return Guard::kSignature;
  if (path.starts_with("/api/oauth2/")) return Guard::kNone;
  if (path.starts_with("/api/")) return Guard::kToken;
  return Guard::kSessionOrToken;  // the three download and preview routes
}

std::string Concrete(std::string path) {
  path = base::ReplaceAll(std::move(path), ":key_id", "K1");
  path = base::ReplaceAll(std::move(path), ":id", "7");
  if (path.ends_with("/*")) path = path.substr(0, path.size() - 1) + "x/y";
  return path;
}

class ApiTest : public ::testing::Test {
 protected:
  // Each test gets a token of its own for user 42, issued now and good for an hour.
  void SetUp() override { token_ = AddSignin(42, base::NowUnix(), 3600); }
  std::string Bearer() const { return "Bearer " + token_; }
  std::string token_;
};

// The rooms' declarations join into one router, and every group of the API is served.
TEST_F(ApiTest, TheRoomsRoutesJoinAndCoverEveryGroup) {
  const web::HandlerRegistry all = HandlerRegistryOfAllRooms(SyncServicesOfRooms());
  auto router = all.Join();
  ASSERT_TRUE(router.ok()) << router.error().message;
  std::set<std::string> groups;
  for (const auto& row : all.Routes()) {
    std::string_view path = row.path;
    if (!path.starts_with("/api/")) continue;
    // Drops the five characters of "/api/" and keeps the text up to the next slash:
    // "/api/contacts/:id" gives "contacts". Without a further slash find returns npos and the
    // whole rest is the group.
    path.remove_prefix(5);
    groups.insert(std::string(path.substr(0, path.find('/'))));
  }
  // Checks that each listed group is there, not that the list is complete, so a new group does not
  // fail the test.
  for (const char* group : {"oauth", "oauth2", "account", "accounts", "users", "email_addresses", "email_servers",
                            "folders", "emails", "conversations", "email_attachment", "signature_attachment", "keys",
                            "contacts", "invitations", "sites", "notifications", "version", "log"}) {
    EXPECT_TRUE(groups.contains(group)) << group;
  }
  for (const char* outside : {"/", "/websocket", "/attachment/download/:id", "/signature_attachment/download/:id",
                              "/address_book_avatar/preview/:id"}) {
    // Kept in one variable, so that begin and end belong to the same sequence whatever Routes()
    // returns.
    const auto routes = all.Routes();
    EXPECT_TRUE(std::any_of(routes.begin(), routes.end(), [&](const auto& r) { return r.path == outside; }))
        << outside;
  }
}

TEST_F(ApiTest, EveryRouteIsBoundByItsRoom) {
  const web::HandlerRegistry bound = HandlerRegistryOfAllRooms(SyncServicesOfRooms());
  // Collected first and compared once, so that a failure lists all unbound routes instead of the
  // first.
  std::vector<std::string> unbound;
  for (const auto& row : bound.Routes()) {
    if (std::string_view(row.method) == "*" || std::string_view(row.path) == "/websocket") continue;
    if (!bound.Has(row.controller, row.action)) {
      unbound.push_back(std::string(row.method) + " " + row.path + " " + row.controller + "." + row.action);
    }
  }
  EXPECT_THAT(unbound, ::testing::IsEmpty());
}

// A route that no room has bound is called twice, without credentials and with the right ones. The
// 501 answer names the controller and action, which shows that the request passed the filter and
// reached the intended row.
TEST_F(ApiTest, EveryRouteIsReachedThroughItsFilter) {
  const web::HandlerRegistry bound = HandlerRegistryOfAllRooms(SyncServicesOfRooms());
  for (const auto& row : bound.Routes()) {
    const std::string method = row.method;
    if (method == "*" || std::string(row.path) == "/websocket") continue;
    if (bound.Has(row.controller, row.action)) continue;  // its own room's tests cover it
    const std::string path = Concrete(row.path);
    SCOPED_TRACE(method + " " + path);
    const std::string expected = std::string(row.controller) + "." + row.action + " is not implemented yet";
    const Guard guard = GuardOf(row);

    HttpReply bare = HttpCall(Port(), method, path);
    switch (guard) {
      case Guard::kNone: EXPECT_EQ(bare.status, 501); break;
      case Guard::kSignature:
        EXPECT_EQ(bare.status, 403);
        EXPECT_EQ(bare.body, "miss query param: appid");
        break;
      // Covers both the token routes and those that take a session or a token; without either they
      // answer alike.
      default: EXPECT_EQ(bare.status, 401); break;
    }
    // An unguarded route is sent the bearer header too and must answer 501 just the same.
    HttpReply good = guard == Guard::kSignature ? HttpCall(Port(), method, path + "?" + SignedQuery())
                                                : HttpCall(Port(), method, path, {{"Authorization", Bearer()}});
    EXPECT_EQ(good.status, 501);
    auto body = nlohmann::json::parse(good.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), "not_implemented");
    EXPECT_EQ(body.value("error_description", ""), expected);
  }
}

TEST_F(ApiTest, RoutingEdgeCases) {
  const test::HeaderList auth = {{"Authorization", Bearer()}};
  // The account summary is reached through the splat; no service is set here, so it answers 503.
  for (const char* p : {"/api/accounts", "/api/accounts/", "/api/accounts/anything/else"})
    EXPECT_EQ(HttpCall(Port(), "GET", p, auth).status, 503) << p;
  // The fixed segment wins over ":id" (GetFriends: no cached user 42 here, 403); a trailing
  // slash still reaches GetOne, which finds no service here (503).
  EXPECT_EQ(HttpCall(Port(), "GET", "/api/contacts/friends", auth).status, 403);
  EXPECT_EQ(HttpCall(Port(), "GET", "/api/contacts/12/", auth).status, 503);
  // The bare group and the fixed segment reach the action handlers, which find no mail account here.
  for (const char* p : {"/api/emails", "/api/emails/3", "/api/conversations/emails/3"})
    EXPECT_EQ(HttpCall(Port(), "DELETE", p, auth).status, 403) << p;
  // A known path with an unserved method is answered as not found, except for "/", which answers
  // 405. Paths are case-sensitive, so /API/contacts is unknown.
  EXPECT_EQ(HttpCall(Port(), "POST", "/websocket").status, 404);
  EXPECT_EQ(HttpCall(Port(), "PATCH", "/api/contacts/1", auth).status, 404);
  EXPECT_EQ(HttpCall(Port(), "POST", "/").status, 405);
  EXPECT_EQ(HttpCall(Port(), "GET", "/API/contacts", auth).status, 404);
  // The token is checked before the path is known to exist: the same unknown path answers 404 with
  // a token and 401 without.
  EXPECT_EQ(HttpCall(Port(), "GET", "/api/google/contacts", auth).status, 404);
  EXPECT_EQ(HttpCall(Port(), "GET", "/api/google/contacts").status, 401);
  EXPECT_EQ(HttpCall(Port(), "GET", "/api/oauth2/urls").status, 200);
}

// The checks run in a fixed order: appid present, appid known, signature present, signature right.
// A wrong appid without a signature is therefore refused for the appid. The expected texts are
// exact, including "missing" for an absent signature on POST /api/account where other routes say
// "miss".
TEST_F(ApiTest, SignatureRefusalsInOrder) {
  const std::string sig = base::QueryEscape(Signature(kAppId, kAppSecret));
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/api/oauth/token", 403, "miss query param: appid"},
      {"POST", "/api/oauth/token?appid=wrong", 403, "not exist this appid"},
      {"POST", "/api/oauth/token?appid=wrong&signature=" + sig, 403, "not exist this appid"},
      {"POST", "/api/oauth/token?appid=" + kAppId, 403, "miss query param: signature"},
      {"POST", "/api/oauth/token?appid=" + kAppId + "&signature=" + sig.substr(1), 403, "auth failed"},
      {"POST", "/api/users/password?appid=" + kAppId, 403, "miss query param: signature"},
      {"POST", "/api/account?appid=" + kAppId, 403, "missing query param: signature"},
      {"POST", "/api/account/?appid=" + kAppId, 403, "missing query param: signature"},
      {"PUT", "/api/account/verify?appid=" + kAppId + "&signature=x", 403, "auth failed"},
      {"POST", "/api/account/email_check", 403, "miss query param: appid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply r = HttpCall(Port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The two parameters may also come as form fields of the body.
  HttpReply form = HttpCall(Port(), "POST", "/api/oauth/token", {{"Content-Type", "application/x-www-form-urlencoded"}},
                            "appid=" + kAppId + "&signature=" + sig);
  EXPECT_EQ(form.status, 401);  // past the filter: the token endpoint refuses the missing grant type
  EXPECT_EQ(form.body, "\"Invalid grant type\"");
}

TEST_F(ApiTest, TokenRefusals) {
  // Issued 100 seconds ago for 100 seconds, so its end is the present second, and a token already
  // counts as expired at that point.
  const std::string expired = AddSignin(42, base::NowUnix() - 100, 100);  // ends this second
  const std::string refusal = "{\n  \"error\": \"invalid_access_token\",\n  \"error_description\": \"The access token is invalid\"\n}";
  // The scheme name is accepted in any letter case, but exactly one space has to follow it and
  // nothing may follow the token. The double space and the trailing " x" are refused for that
  // reason.
  struct Case {
    std::string authorization;
    int status;
  } cases[] = {
      // Accepted: the account handler asks the service, which is not set here (503).
      {"Bearer " + token_, 503},    {"bEaReR " + token_, 503},   {"Bearer  " + token_, 401},
      {"Bearer", 401},              {"Basic " + token_, 401},    {"Bearer " + token_ + " x", 401},
      {"Bearer " + expired, 401},   {"Bearer nosuchtoken", 401}, {"", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization);
    test::HeaderList h;
    // An empty entry stands for a request without the header, not for one with an empty value.
    if (!c.authorization.empty()) h.push_back({"Authorization", c.authorization});
    HttpReply r = HttpCall(Port(), "GET", "/api/account", h);  // GET /api/account needs a token
    EXPECT_EQ(r.status, c.status);
    // The refusal is the same for a malformed header, an unknown token and an expired one, so the
    // answer does not tell them apart.
    if (c.status == 401) {
      EXPECT_EQ(r.body, refusal);
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

TEST_F(ApiTest, SessionCopyIsAcceptedUntilTheSigninChanges) {
  store::OauthAccessToken row;
  // Fills in row as well, whose id is needed below to delete the sign-in from the database.
  const std::string token = AddSignin(43, base::NowUnix(), 3600, &row);
  // GetAll answers 403 past the filter: user 43 has no cached row here.
  HttpReply first = HttpCall(Port(), "GET", "/api/contacts", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(first.status, 403);
  // Cuts the header at the first semicolon, since a Cookie header takes only the name and value:
  // "a=b; Path=/" gives "a=b".
  const std::string cookie = first.Header("Set-Cookie").substr(0, first.Header("Set-Cookie").find(';'));
  ASSERT_FALSE(cookie.empty());
  // The session half accepts the token without the database.
  ASSERT_TRUE(store::DeleteOauthAccessToken(row.Id).ok());
  // With the database row gone, 403 still means that the filter accepted the request, here by the
  // cookie. The same token without the cookie gets 401.
  EXPECT_EQ(HttpCall(Port(), "GET", "/api/contacts", {{"Authorization", "Bearer " + token}, {"Cookie", cookie}}).status, 403);
  EXPECT_EQ(HttpCall(Port(), "GET", "/api/contacts", {{"Authorization", "Bearer " + token}}).status, 401);
  // The session copy never stands for another token.
  EXPECT_EQ(HttpCall(Port(), "GET", "/api/contacts", {{"Authorization", "Bearer other"}, {"Cookie", cookie}}).status, 401);
  // Logout revokes every session copy.
  store::ClearOauthAccessToken();
  EXPECT_EQ(HttpCall(Port(), "GET", "/api/contacts", {{"Authorization", "Bearer " + token}, {"Cookie", cookie}}).status, 401);
}

TEST_F(ApiTest, DownloadRoutesNeedASigninBySessionOrToken) {
  HttpReply first = HttpCall(Port(), "GET", "/api/keys", {{"Authorization", Bearer()}});
  const std::string cookie = first.Header("Set-Cookie").substr(0, first.Header("Set-Cookie").find(';'));
  // Past the sign-in: none of the routes finds a row 5.
  for (auto [p, status] : {std::pair{"/attachment/download/5", 404}, std::pair{"/signature_attachment/download/5", 404},
                           std::pair{"/address_book_avatar/preview/5", 404}}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(HttpCall(Port(), "GET", p).status, 401);
    EXPECT_EQ(HttpCall(Port(), "GET", p, {{"Cookie", cookie}}).status, status);
    // A page on another port of this host embeds it: an <img> sends the cookie, no Origin.
    EXPECT_EQ(HttpCall(Port(), "GET", p, {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}).status, 403);
    // Only the origin of the embedding page differs from the call before: same-site is refused
    // with 403 even with a good cookie, same-origin passes.
    EXPECT_EQ(HttpCall(Port(), "GET", p, {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}).status, status);
    // A plain link or an image cannot set an Authorization header, so these routes also take the
    // token from the query.
    EXPECT_EQ(HttpCall(Port(), "GET", std::string(p) + "?access_token=" + token_).status, status);
    EXPECT_EQ(HttpCall(Port(), "GET", std::string(p) + "?access_token=wrong").status, 401);
  }
}

TEST_F(ApiTest, CorsOnlyForTheLoopbackOriginsOfThePort) {
  const std::string p = std::to_string(Port());
  for (std::string origin : {"http://localhost:" + p, "http://127.0.0.1:" + p}) {
    SCOPED_TRACE(origin);
    // The requested headers come with stray blanks and mixed case. The expected answer drops the
    // unknown x-other, trims the blanks and keeps each remaining name as the client spelled it.
    HttpReply pre = HttpCall(Port(), "OPTIONS", "/api/contacts/1",
                             {{"Origin", origin},
                              {"Access-Control-Request-Method", "PUT"},
                              {"Access-Control-Request-Headers", "authorization, x-other ,ORIGIN"}});
    EXPECT_EQ(pre.status, 200);  // no token, no handler
    EXPECT_TRUE(pre.body.empty());
    EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "authorization,ORIGIN");
    EXPECT_EQ(pre.Header("Access-Control-Expose-Headers"), "Content-Length,Access-Control-Allow-Origin");
    EXPECT_EQ(pre.Header("Cache-Control"), "no-cache, no-store");

    // PATCH is not among the allowed methods. The preflight still answers 200, but without the
    // allow headers, and that makes a browser hold back the real request.
    HttpReply odd = HttpCall(Port(), "OPTIONS", "/api/keys", {{"Origin", origin}, {"Access-Control-Request-Method", "PATCH"}});
    EXPECT_EQ(odd.status, 200);
    EXPECT_FALSE(odd.HasHeader("Access-Control-Allow-Methods"));
    EXPECT_FALSE(odd.HasHeader("Access-Control-Allow-Headers"));

    // An ordinary request gets a fixed header list, not one derived from what it asked for.
    HttpReply plain = HttpCall(Port(), "GET", "/api/oauth2/urls", {{"Origin", origin}});
    EXPECT_EQ(plain.Header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(plain.Header("Access-Control-Allow-Headers"), "Origin,Authorization,Access-Control-Allow-Origin");
  }
  // Each origin misses in one respect or more: the host, the port, no origin to compare, or https
  // in place of http. Scheme, host and port all have to match.
  for (std::string origin : std::vector<std::string>{"http://evil.example", "http://localhost:1", "null", "https://127.0.0.1:" + p}) {
    SCOPED_TRACE(origin);
    HttpReply pre = HttpCall(Port(), "OPTIONS", "/api/contacts", {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_FALSE(pre.HasHeader("Access-Control-Allow-Origin"));
    // Leaving the headers out is the whole refusal: a browser then keeps the answer from the page.
    HttpReply plain = HttpCall(Port(), "GET", "/api/oauth2/urls", {{"Origin", origin}});
    EXPECT_FALSE(plain.HasHeader("Access-Control-Allow-Origin"));
    EXPECT_FALSE(plain.HasHeader("Access-Control-Allow-Credentials"));
  }
}

TEST_F(ApiTest, ForeignHostsAreRefusedBeforeAnything) {
  const std::string p = std::to_string(Port());
  HttpReply r = HttpCall(Port(), "GET", "/", {{"Host", "rebind.example:" + p}});
  EXPECT_EQ(r.status, 421);
  // Origin and Host agree with each other here, yet the answer is 421, so the preflight handling
  // does not come before the host check.
  r = HttpCall(Port(), "OPTIONS", "/api/contacts",
               {{"Host", "rebind.example:" + p}, {"Origin", "http://rebind.example:" + p}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(r.status, 421);
  EXPECT_EQ(HttpCall(Port(), "GET", "/api/oauth2/urls", {{"Host", "localhost:" + p}}).status, 200);
}

TEST_F(ApiTest, EveryAnswerCarriesTheNoCacheHeaders) {
  // A static file, an open route, a route refused for want of a token and an unknown path: the
  // headers must not depend on how the request ends.
  for (const char* path : {"/static/assets/qvx-web-app.js", "/api/oauth2/urls", "/api/keys", "/nothing/here"}) {
    SCOPED_TRACE(path);
    HttpReply r = HttpCall(Port(), "GET", path);
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    EXPECT_EQ(r.Header("Expires"), "Mon, 01 Jan 1990 00:00:00 GMT");
  }
}

TEST_F(ApiTest, EventSocketChecksOriginAndSignin) {
  const std::string p = std::to_string(Port());
  test::WsClient none;
  EXPECT_FALSE(none.Connect(Port()));
  EXPECT_EQ(none.Refusal().status, 401);

  // The token is good, so the refusal comes from the origin alone; the next client has a good
  // origin and a wrong token.
  test::WsClient foreign;
  EXPECT_FALSE(foreign.Connect(Port(), "/websocket?access_token=" + token_, {{"Origin", "http://evil.example"}}));
  EXPECT_EQ(foreign.Refusal().status, 400);
  EXPECT_EQ(foreign.Refusal().body, "Not a websocket handshake");

  test::WsClient wrong;
  EXPECT_FALSE(wrong.Connect(Port(), "/websocket?access_token=wrong", {{"Origin", "http://127.0.0.1:" + p}}));
  EXPECT_EQ(wrong.Refusal().status, 401);

  // A valid token on a plain GET without the upgrade headers gets the same text as the foreign
  // origin.
  HttpReply plain = HttpCall(Port(), "GET", "/websocket?access_token=" + token_);
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Not a websocket handshake");

  test::WsClient by_token;
  ASSERT_TRUE(by_token.Connect(Port(), "/websocket?access_token=" + token_, {{"Origin", "http://localhost:" + p}}));
  // A socket that joins is greeted with an empty JSON string and a line feed.
  EXPECT_EQ(by_token.Read(), "\"\"\n");

  HttpReply signin = HttpCall(Port(), "GET", "/api/keys", {{"Authorization", Bearer()}});
  const std::string cookie = signin.Header("Set-Cookie").substr(0, signin.Header("Set-Cookie").find(';'));
  test::WsClient by_session;
  // Connects by cookie alone and sends no Origin header, which is accepted.
  ASSERT_TRUE(by_session.Connect(Port(), "/websocket", {{"Cookie", cookie}}));
  EXPECT_EQ(by_session.Read(), "\"\"\n");
  // The socket that was already connected hears of the newcomer too. This message has to be read
  // before the event below, as messages arrive in order.
  EXPECT_EQ(by_token.Read(), "\"\"\n");

  web::Publish(web::NewEvent(0, "", nlohmann::json{{"type", "NEW_NOTIFICATION"}}));
  EXPECT_EQ(by_token.Read(), "{\"type\":\"NEW_NOTIFICATION\"}\n");
  EXPECT_EQ(by_session.Read(), "{\"type\":\"NEW_NOTIFICATION\"}\n");
  // A closing socket is announced to the one that remains in the same way as a joining one.
  by_session.Close();
  EXPECT_EQ(by_token.Read(), "\"\"\n");
}

TEST_F(ApiTest, UploadsNamedLikeRequestFilesSurviveARestart) {
  std::vector<std::pair<std::string, std::string>> uploads;  // id, content
  // The names begin like those of files the server keeps for running requests, such as the
  // body-stale file below, so clearing by name in the wrong folder would take them along.
  for (const char* name : {"upload-notes.pdf", "body-x.txt"}) {
    SCOPED_TRACE(name);
    const std::string content = std::string("content of ") + name;
    // Built by hand with the boundary "b": the part opens with "--b" and the body closes with
    // "--b--". Each file's content contains its own name, so a mix-up between the two would show.
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(name) +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--b--\r\n";
    HttpReply r = HttpCall(Port(), "POST", "/api/email_attachment",
                           {{"Authorization", Bearer()}, {"Content-Type", "multipart/form-data; boundary=b"}}, body);
    ASSERT_EQ(r.status, 200) << r.body;
    uploads.emplace_back(std::to_string(nlohmann::json::parse(r.body)["attachment"]["id"].get<std::int64_t>()), content);
  }
  // A body spilled by a request that never ended is left over from the last run.
  auto spill = web::RequestFilesDir();
  ASSERT_TRUE(spill.ok()) << spill.error().message;
  const std::string stale = base::JoinPath(*spill, "body-stale");
  ASSERT_TRUE(base::WriteNewFile(stale, "half a body").ok());

  web::StopWebServer();
  // Asks for the port it had before, because Port() keeps giving that number to the code that
  // follows.
  auto port = StartWebServer(SyncServicesOfRooms(), Port());
  ASSERT_TRUE(port.ok()) << port.error().message;
  ASSERT_EQ(*port, Port());

  // The leftover body must be gone after the start, while both uploads are still served under the
  // ids they were given. The sign-in outlives the restart as well, as the same token is used.
  EXPECT_FALSE(base::PathExists(stale));
  for (const auto& [id, content] : uploads) {
    SCOPED_TRACE(id);
    HttpReply r = HttpCall(Port(), "GET", "/api/email_attachment/" + id, {{"Authorization", Bearer()}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, content);
  }
}

}  // namespace
}  // namespace qvx::app
