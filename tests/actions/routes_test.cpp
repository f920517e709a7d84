// The action API's answers, called through the application's router.
#include "actions/routes.hpp"
#include "actions_fixture.hpp"
#include "app/route_table.hpp"
#include "web/form.hpp"

namespace qvx::actions::testing {
namespace {

class ActionRoutesTest : public ActionsTest {
 protected:
  void SetUp() override {
    ActionsTest::SetUp();
    web::HandlerRegistry registry;
    RegisterActionsRoutes(registry);
    auto router = app::BuildRouter(registry);
    ASSERT_TRUE(router.ok()) << router.error().message;
    router_ = std::make_unique<web::Router>(std::move(*router));
  }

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

  std::string Acc() const { return "email_account_id=" + std::to_string(account_.Id); }

  std::unique_ptr<web::Router> router_;
};

TEST_F(ActionRoutesTest, AnswersWithoutAnAction) {
  auto bob = AddAccount("bob", kOtherUser, server_->imaps_port(), "SSL/TLS");
  auto disabled = AddAccount("carol", kUser, server_->imaps_port(), "SSL/TLS");
  disabled.EmailAccountEnabled = 0;
  ASSERT_TRUE(store::UpdateEmailAccountById(disabled).ok());
  const std::string foreign = "email_account_id=" + std::to_string(bob.Id) + "&id=x";
  const std::string off = "email_account_id=" + std::to_string(disabled.Id) + "&id=x";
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
  };
  for (const auto& c : cases) {
    auto res = Call(c.method, c.path, c.query);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.query;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path << " " << c.query;
  }
}

TEST_F(ActionRoutesTest, FailuresAnswerAsTheRouteSays) {
  auto in = AddMessage("INBOX", "f1@x");
  store::QvxEmailConversation c;
  c.EmailAccountId = account_.Id;
  c.ConversationID = store::NewConversationKey();
  ASSERT_TRUE(store::AddQvxEmailConversation(c).ok());
  auto settings = *store::GetEmailSettingsByEmailAccountId(account_.Id);
  settings.IsAuthenticated = 0;
  ASSERT_TRUE(store::UpdateEmailSettingsById(settings).ok());
  const std::string move = Acc() + "&source=" + Folder("INBOX").Identifier + "&dest=" + Folder("Junk").Identifier;
  auto conv = Call("PUT", "/api/conversations/move", move + "&id=" + c.ConversationID);
  EXPECT_EQ(conv.status, 403);
  EXPECT_EQ(conv.body, "\"Invalid Email Settings\"");
  auto msg = Call("PUT", "/api/emails/move", move + "&id=" + in.Identifier);
  EXPECT_EQ(msg.status, 200);
  EXPECT_EQ(msg.body, "[\"" + in.Identifier + "\"]");
  auto spam = Call("PUT", "/api/conversations/report_spam",
                   Acc() + "&source=" + Folder("INBOX").Identifier + "&id=" + c.ConversationID);
  EXPECT_EQ(spam.status, 200);
  EXPECT_EQ(spam.body, "\"fail\"");
  auto spam_msg = Call("PUT", "/api/emails/report_spam",
                       Acc() + "&source=" + Folder("INBOX").Identifier + "&id=" + in.Identifier);
  EXPECT_EQ(spam_msg.body, "\"success\"");
  auto del = Call("DELETE", "/api/conversations/emails/" + in.Identifier, Acc());
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.body, "{\"error\":\"Invalid Email Settings\"}");
  EXPECT_FALSE(Has(Copies("INBOX", "f1@x").at(0), "\\Deleted"));
}

TEST_F(ActionRoutesTest, ActionsThroughTheApi) {
  auto in = AddMessage("INBOX", "p1@x");
  auto read = Call("PUT", "/api/emails/read", Acc() + "&id=" + in.Identifier);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body.front(), '[');
  EXPECT_TRUE(Has(Copies("INBOX", "p1@x").at(0), "\\Seen"));
  auto del = Call("DELETE", "/api/conversations/emails/" + in.Identifier, Acc());
  EXPECT_EQ(del.status, 200);
  auto moved = store::GetQvxEmailById(in.Id);
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(del.body.find(moved->Identifier), std::string::npos) << del.body;
  EXPECT_EQ(Copies("Trash", "p1@x").size(), 1u);
  // From the trash it goes outright.
  auto t = AddMessage("Trash", "p2@x");
  auto gone = Call("DELETE", "/api/conversations/emails/" + t.Identifier, Acc());
  EXPECT_EQ(gone.body, "{}");
  EXPECT_TRUE(Copies("Trash", "p2@x").empty());
}

}  // namespace
}  // namespace qvx::actions::testing
