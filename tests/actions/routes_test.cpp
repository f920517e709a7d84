// The action API's answers, and those of the opened views beside them, called through the
// application's router.
#include "actions/routes.hpp"
#include "app/wiring.hpp"
#include "reading/routes.hpp"
#include "actions_fixture.hpp"
#include "store/email_data.hpp"
#include "web/form.hpp"

namespace qvx::actions::testing {
namespace {

// Puts a router with the action and reading routes on top of the mail fixture, so that a test can
// compare an answer with what the database and the mail server hold afterwards.
class ActionRoutesTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    web::HandlerRegistry registry;
    RegisterActionsRoutes(registry, sync_services_);
    // The opened views answer beside the actions.
    reading::RegisterReadingRoutes(registry, app::ReadingServicesOfApp(sync_services_));
    auto router = registry.Join();
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with router_
    // still null.
    ASSERT_TRUE(router.ok()) << router.error().message;
    router_ = std::make_unique<web::Router>(std::move(*router));
  }

  // Runs the matched handler in this thread, with no HTTP connection and no sign-in filter in
  // between. The route must belong to one of the two controllers named below, so a path that lands
  // elsewhere fails even if its answer looks right. With no match the test is marked as failed and
  // an untouched response comes back.
  web::Response Call(const std::string& method, const std::string& path, const std::string& query = "") {
    web::Request req;
    req.method = method;
    req.path = path;
    req.query = web::ParseQueryString(query);
    web::Response res;
    auto match = router_->Find(method, path);
    EXPECT_TRUE(match.has_value()) << method << " " << path;
    if (!match) return res;
    EXPECT_EQ(match->route->controller == "Qvx_emailsController" ||
                  match->route->controller == "QvxEmailConversationsController",
              true);
    req.route_params = match->params;
    match->route->handler(req, res);
    return res;
  }

  // Starts a query string; callers append further parameters, each with its own leading "&".
  std::string Acc() const { return "email_account_id=" + std::to_string(account_.Id); }

  std::unique_ptr<web::Router> router_;
};

// The table runs through requests that end before any message is touched: accounts the user may
// not use, unknown folders, missing ids and unknown ids. What a missing id answers depends on the
// route: 403 or 200 with "fail", or 200 with an empty list.
TEST_F(ActionRoutesTest, AnswersWithoutAnAction) {
  auto bob = AddAccount("bob", kOtherUser, server_->imaps_port(), "SSL/TLS");
  auto disabled = AddAccount("carol", kUser, server_->imaps_port(), "SSL/TLS");
  disabled.EmailAccountEnabled = 0;
  ASSERT_TRUE(store::UpdateEmailAccountById(disabled).ok());
  // One account belongs to another user, the other is the user's own but switched off. Both answer
  // 403 with an empty body, as does an account id that is not a number.
  const std::string foreign = "email_account_id=" + std::to_string(bob.Id) + "&id=x";
  const std::string off = "email_account_id=" + std::to_string(disabled.Id) + "&id=x";
  // The conversation row exists, so that the last case of the table turns on the folder name
  // alone.
  store::QvxEmailConversation thread;
  thread.EmailAccountId = account_.Id;
  thread.ConversationID = store::NewConversationKey();
  ASSERT_TRUE(store::AddQvxEmailConversation(thread).ok());
  struct Case {
    const char* method;
    std::string path;
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/conversations/read", foreign, 403, ""},
      {"PUT", "/api/emails/move", off, 403, ""},
      {"PUT", "/api/emails/read", "email_account_id=abc&id=x", 403, ""},
      {"PUT", "/api/conversations/move", Acc() + "&source=nope&dest=nope&id=x", 404, ""},
      {"PUT", "/api/emails/move", Acc() + "&source=" + Folder("INBOX").Identifier + "&dest=nope&id=x", 404, ""},
      {"PUT", "/api/conversations/flag", Acc(), 403, "\"fail\""},
      {"PUT", "/api/conversations/report_spam", Acc() + "&source=" + Folder("INBOX").Identifier, 200, "\"fail\""},
      {"PUT", "/api/emails/not_spam", Acc(), 200, "\"fail\""},
      {"PUT", "/api/emails/read", Acc(), 403, "\"fail\""},
      {"PUT", "/api/emails/archive", Acc(), 200, "[]"},
      {"DELETE", "/api/emails", Acc(), 200, "[]"},
      {"DELETE", "/api/emails/a,b,c", Acc(), 200, "[\"a\",\"b\",\"c\"]"},
      {"DELETE", "/api/conversations/emails/a,b", Acc(), 400, "\"fail\""},
      {"GET", "/api/emails", "", 200, ""},
      {"PUT", "/api/emails/abc", "", 200, ""},
      {"GET", "/api/emails/search", Acc(), 200, "\"search\""},
      {"GET", "/api/emails/nope", "", 404, ""},
      {"GET", "/api/conversations/nope", Acc(), 404, ""},
      // A thread asked for in a folder the account lacks: the empty page, its keys in this order.
      {"GET", "/api/conversations/" + thread.ConversationID, Acc() + "&folder=nope", 404,
       R"({"emails":[],"meta":{"total":0,"limit_start":0,"limit_end":0,"previous_page":false,"next_page":false}})"},
  };
  // Expectations rather than assertions: a failing row does not hide the rows after it, and the
  // message names the request.
  for (const auto& c : cases) {
    auto res = Call(c.method, c.path, c.query);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.query;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path << " " << c.query;
  }
}

// With the account's server settings not authenticated every action fails: message routes
// answer as their conversation twins do, and nothing reaches the server.
TEST_F(ActionRoutesTest, FailuresAnswerAsTheRouteSays) {
  auto in = AddMessage("INBOX", "f1@x");
  store::QvxEmailConversation c;
  c.EmailAccountId = account_.Id;
  c.ConversationID = store::NewConversationKey();
  ASSERT_TRUE(store::AddQvxEmailConversation(c).ok());
  auto settings = *store::GetEmailSettingsByEmailAccountId(account_.Id);
  // Only the stored row changes. The mail server keeps running, so the mailbox checks at the end
  // can still look at it.
  settings.IsAuthenticated = 0;
  ASSERT_TRUE(store::UpdateEmailSettingsById(settings).ok());
  const std::string inbox = "&source=" + Folder("INBOX").Identifier;
  const std::string move = Acc() + inbox + "&dest=" + Folder("Junk").Identifier;
  const std::string msg = "&id=" + in.Identifier;
  const std::string conv = "&id=" + c.ConversationID;
  // The body is a JSON string, so the quotes belong to it. The spam routes answer 200 with "fail"
  // instead of this reason, and the conversation delete route wraps it in an object with status
  // 400.
  const std::string refused = "\"Invalid Email Settings\"";
  struct Case {
    const char* method;
    std::string path;
    std::string query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/conversations/move", move + conv, 403, refused},
      {"PUT", "/api/emails/move", move + msg, 403, refused},
      {"PUT", "/api/emails/read", Acc() + msg, 403, refused},
      {"PUT", "/api/emails/unflag", Acc() + msg, 403, refused},
      {"PUT", "/api/emails/archive", Acc() + msg, 403, refused},
      {"DELETE", "/api/emails/" + in.Identifier, Acc(), 403, refused},
      {"DELETE", "/api/emails/" + in.Identifier, Acc() + "&delete_from_encrypted_folder=1", 403, refused},
      {"PUT", "/api/conversations/report_spam", Acc() + inbox + conv, 200, "\"fail\""},
      {"PUT", "/api/emails/report_spam", Acc() + inbox + msg, 200, "\"fail\""},
      {"PUT", "/api/emails/not_spam", Acc() + msg, 200, "\"fail\""},
      {"DELETE", "/api/conversations/emails/" + in.Identifier, Acc(), 400,
       "{\"error\":\"Invalid Email Settings\"}"},
  };
  for (const auto& k : cases) {
    auto res = Call(k.method, k.path, k.query);
    EXPECT_EQ(res.status, k.status) << k.method << " " << k.path << " " << k.query;
    EXPECT_EQ(res.body, k.body) << k.method << " " << k.path << " " << k.query;
  }
  // The answers alone would not show that the server was left alone. A read that got through would
  // have set \Seen, a delete \Deleted or no copy at all, and a move a copy in Junk.
  const auto copies = Copies("INBOX", "f1@x");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(Has(copies[0], "\\Deleted"));
  EXPECT_FALSE(Has(copies[0], "\\Seen"));
  EXPECT_TRUE(Copies("Junk", "f1@x").empty());
}

// Takes one message from unread to read to the trash, checking both the answer and the mailbox,
// and then deletes a second one that starts in the trash.
TEST_F(ActionRoutesTest, ActionsThroughTheApi) {
  auto in = AddMessage("INBOX", "p1@x");
  // Carries the message id of the message above, p1@x, and the subject that the delete answer is
  // expected to show.
  store::QvxEmailData content;
  content.EmailAccountId = account_.Id;
  content.QvxUserId = kUser;
  content.MessageId = "p1@x";
  content.Identifier = base::NewUniqueId();
  content.Subject = "p1@x";
  ASSERT_TRUE(store::AddQvxEmailData(content).ok());
  auto read = Call("PUT", "/api/emails/read", Acc() + "&id=" + in.Identifier);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body.front(), '[');
  EXPECT_TRUE(Has(Copies("INBOX", "p1@x").at(0), "\\Seen"));
  auto del = Call("DELETE", "/api/conversations/emails/" + in.Identifier, Acc());
  EXPECT_EQ(del.status, 200);
  // Looked up by row id, which stays the same through the move; the answer must carry the
  // identifier that the row has now.
  auto moved = store::GetQvxEmailById(in.Id);
  ASSERT_TRUE(moved.ok());
  // The trash copy's list item.
  const auto item = nlohmann::json::parse(del.body, nullptr, false);
  // The parse above runs with exceptions off, so a body that is not JSON yields a discarded value.
  // It fails here with the body printed instead of throwing.
  ASSERT_TRUE(item.is_object()) << del.body;
  EXPECT_EQ(item["email"]["identifier"], moved->Identifier) << del.body;
  EXPECT_EQ(item["email"]["subject"], "p1@x") << del.body;
  EXPECT_EQ(item["email"]["folder"]["identifier"], Folder("Trash").Identifier) << del.body;
  EXPECT_EQ(Copies("Trash", "p1@x").size(), 1u);
  // From the trash it goes outright.
  auto t = AddMessage("Trash", "p2@x");
  auto gone = Call("DELETE", "/api/conversations/emails/" + t.Identifier, Acc());
  // No copy is left to describe, so the answer is an empty object instead of a list item.
  EXPECT_EQ(gone.body, "{}");
  EXPECT_TRUE(Copies("Trash", "p2@x").empty());
}

// A server that keeps every folder below "INBOX.": archive and report spam through the API
// find their folders there.
class PrefixRoutesTest : public ActionRoutesTest {
 protected:
  qvx::testing::DovecotOptions ServerOptions() const override {
    return qvx::testing::DovecotOptions::PersonalPrefix(/*archive=*/true);
  }
};

// The archive request names no folder at all and the spam request only its source, so the
// destinations below the prefix have to be found by the routes themselves.
TEST_F(PrefixRoutesTest, ArchiveAndReportSpam) {
  auto archived = AddMessage("INBOX", "ra@x");
  auto res = Call("PUT", "/api/emails/archive", Acc() + "&id=" + archived.Identifier);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Copies("INBOX.Archive", "ra@x").size(), 1u);
  auto spam = AddMessage("INBOX", "rs@x");
  res = Call("PUT", "/api/emails/report_spam", Acc() + "&source=" + Folder("INBOX").Identifier + "&id=" + spam.Identifier);
  EXPECT_EQ(res.body, "\"success\"");
  EXPECT_EQ(Copies("INBOX.Junk", "rs@x").size(), 1u);
}

}  // namespace
}  // namespace qvx::actions::testing
