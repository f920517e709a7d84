// The contact mirror against the fake service: imports, relation changes with their
// notifications and events (read through a websocket client), failures and removal.
#include <chrono>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "contacts/contacts.hpp"
#include "contacts_fixture.hpp"
#include "store/account_settings.hpp"
#include "store/notification.hpp"
#include "support/web_client.hpp"
#include "web/hub.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

namespace qvx::contacts::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The process-wide event hub with a websocket endpoint, for the whole program.
class HubEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    router_.Add(web::Route{"GET", "/websocket", "WebSocketController", "Connect",
                           [](web::Request& req, web::Response& res) { web::ServeEventSocket(req, res, web::EventHub()); }});
    server_ = std::make_unique<web::Server>(web::ServerOptions{}, router_, filters_);
    port_ = *server_->Start(0);
    hub_thread_ = std::jthread([](std::stop_token stop) { web::EventHub().Run(stop); });
  }
  void TearDown() override {
    hub_thread_.request_stop();
    hub_thread_.join();
    server_.reset();
  }
  static int Port() { return port_; }

 private:
  web::Router router_;
  web::FilterChain filters_;
  std::unique_ptr<web::Server> server_;
  std::jthread hub_thread_;
  static inline int port_ = 0;
};
const auto* const kHub = ::testing::AddGlobalTestEnvironment(new HubEnvironment);

class MirrorTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    ASSERT_TRUE(socket_.Connect(HubEnvironment::Port()));
    // Our own join (and maybe stragglers of the previous test) come first.
    while (socket_.Read(300ms)) {
    }
  }
  void TearDown() override {
    // Let delayed broadcasts of this test finish before the store closes.
    std::this_thread::sleep_for(2500ms);
    socket_.Close();
    fake_.SetAfterRequest(nullptr);
    ContactsTest::TearDown();
  }

  // A service user in the relation to Alice.
  std::int64_t Contact(const std::string& address, const std::string& first, const std::string& status) {
    const auto id = fake_.AddUser(address, "pw", first, "Test");
    Relate(id, status);
    return id;
  }
  void Relate(std::int64_t other, const std::string& status) {
    fake_.WithState([&](test::FakeState& s) {
      test::FakeRelation r;
      r.status = status;
      r.requested_at = "2026-01-02T03:04:05Z";
      s.relations[{alice_, other}] = r;
    });
  }
  void Drop(std::int64_t other) {
    fake_.WithState([&](test::FakeState& s) { s.relations.erase({alice_, other}); });
  }

  // The events that arrive within `quiet` of each other, as {"type","data"} objects.
  std::vector<Json> Events(std::chrono::milliseconds quiet = 2800ms) {
    std::vector<Json> out;
    while (auto m = socket_.Read(quiet)) {
      auto j = Json::parse(*m, nullptr, false);
      if (j.is_object() && j.contains("type")) out.push_back(j);
    }
    return out;
  }
  // The member at the JSON pointer, dumped ("" when absent).
  static std::string At(const Json& j, const std::string& pointer) {
    const Json::json_pointer ptr(pointer);
    return j.contains(ptr) ? j.at(ptr).dump() : "";
  }
  static int Count(const std::vector<Json>& events, const std::string& type) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Json& e) { return At(e, "/type") == Json(type).dump(); }));
  }
  std::int64_t Rows(const std::string& table, const std::string& where = "1") {
    return store::QueryCount("SELECT COUNT(*) AS total FROM " + table + " WHERE " + where).value_or(-1);
  }
  std::int64_t LocalId(std::int64_t qvx_id) { return store::GetQvxUserByQvxId(qvx_id).value().Id; }
  std::string Status(std::int64_t qvx_id) {
    auto f = store::GetFriendship(me_.Id, LocalId(qvx_id));
    return f ? f->FriendshipStatus : "";
  }

  test::WsClient socket_;
};

TEST_F(MirrorTest, FirstImportStoresEveryListAndASecondChangesNothing) {
  for (int i = 0; i < 23; ++i) Contact("friend" + std::to_string(i) + "@example.test", "F" + std::to_string(i), "friend");
  const auto invited = Contact("inv@example.test", "Ivy", "invited");
  const auto requester = Contact("req@example.test", "Rex", "requested");
  const auto blocked = Contact("blk@example.test", "Bo", "blocked");
  const auto other = Contact("not@example.test", "Nat", "not-invited");

  auto first = ImportAllContacts(1);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.records.size(), 27u);
  EXPECT_EQ(Rows("friendship", "user_id = " + std::to_string(me_.Id)), 27);
  EXPECT_EQ(Status(invited), "invited");
  EXPECT_EQ(Status(requester), "requested");
  EXPECT_EQ(Status(blocked), "blocked");
  EXPECT_EQ(Status(other), "not-invited");
  // Friends bring their addresses; the request's time is kept, others' times are not.
  EXPECT_EQ(Rows("email_account", "email_account_email = 'friend22@example.test'"), 1);
  EXPECT_EQ(store::GetFriendship(me_.Id, LocalId(requester))->RequestedAt, 1767323045);
  EXPECT_EQ(store::GetFriendship(me_.Id, LocalId(other))->RequestedAt, 0);

  auto events = Events();
  EXPECT_EQ(Count(events, "CONTACTS"), 27);
  ASSERT_EQ(Count(events, "NOTIFICATIONS"), 1);
  for (const auto& e : events) {
    if (At(e, "/type") != R"("NOTIFICATIONS")") continue;
    EXPECT_EQ(At(e, "/data/notification/0/content"), R"("Rex Test wants to be your secure contact.")");
    EXPECT_EQ(At(e, "/data/notification/0/params"),
              Json(R"({"event":"requested","qvxUserId":)" + std::to_string(requester) + "}").dump());
    EXPECT_EQ(At(e, "/data/meta/unread_count"), "1");
  }

  auto second = ImportAllContacts(1);
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(Events(1500ms).empty());
  EXPECT_EQ(Rows("notifications"), 1);
  EXPECT_EQ(Rows("friendship"), 27);
}

// Another user's names and address are their own text: the stored notification and the
// event carry them escaped, since the interface shows title and content as HTML.
TEST_F(MirrorTest, OutsideNamesReachTheNotificationsAsTextNotMarkup) {
  struct Case {
    std::string first, last, address, shown;
  };
  const Case cases[] = {
      {"<img src=x onerror=alert(document.cookie)>", "Mallory", "mallory@example.test",
       "&lt;img src=x onerror=alert(document.cookie)&gt; Mallory"},
      {"Tom & \"Jerry\"", "O'Neil", "tom@example.test", "Tom &amp; &#34;Jerry&#34; O&#39;Neil"},
      {"", "", "\"<b>x</b>\"@example.test", "&#34;&lt;b&gt;x&lt;/b&gt;&#34;@example.test"},
      {"%s <i>", "&amp;", "pct@example.test", "%s &lt;i&gt; &amp;amp;"},  // the placeholder is filled once
  };
  std::map<std::int64_t, const Case*> by_id;
  for (const auto& c : cases) {
    const auto id = fake_.AddUser(c.address, "pw", c.first, c.last);
    Relate(id, "requested");
    by_id[id] = &c;
  }
  ImportAllContacts(1);
  const auto events = Events();
  ASSERT_EQ(Count(events, "NOTIFICATIONS"), 4);
  for (const auto& e : events) {
    if (At(e, "/type") != R"("NOTIFICATIONS")") continue;
    const auto& note = e.at(Json::json_pointer("/data/notification/0"));
    const auto id = note.at("resource_id").get<std::int64_t>();
    ASSERT_TRUE(by_id.contains(id)) << note.dump();
    const Case& c = *by_id[id];
    const std::string content = c.shown + " wants to be your secure contact.";
    EXPECT_EQ(note.at("title"), c.shown);
    EXPECT_EQ(note.at("content"), content);
    auto row = store::GetBy<store::QvxNotification>({{"ResourceId", store::Value(id)}});
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row->Title, c.shown);
    EXPECT_EQ(row->Content, content);
    // The creation time travels with its zone, as the stored UTC time.
    const auto created = note.at("created_at").get<std::string>();
    EXPECT_EQ(created.size(), 20u) << created;
    EXPECT_EQ(created[10], 'T') << created;
    EXPECT_EQ(base::ParseRfc3339(created), base::ParseRfc3339(row->CreatedAt + "Z")) << created << " " << row->CreatedAt;
  }
}

TEST_F(MirrorTest, RelationChangesNotifyOnceAndMoveTheContact) {
  const auto bob = Contact("bob@example.test", "Bob", "invited");
  const auto carol = Contact("carol@example.test", "Carol", "requested");
  ImportAllContacts(1);
  Events();
  const auto bob_id = LocalId(bob);

  // Bob accepted the invitation: the notification at once, the list move 2 s later.
  Relate(bob, "friend");
  ImportAllContacts(1);
  auto events = Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(At(events[0], "/type"), R"("NOTIFICATIONS")");
  EXPECT_EQ(At(events[0], "/data/notification/0/content"), R"("Bob Test accepted your secure contact request.")");
  EXPECT_EQ(Count(events, "CONTACT_DELETED"), 1);
  for (const auto& e : events) {
    if (At(e, "/type") == R"("CONTACT_DELETED")") {
      EXPECT_EQ(At(e, "/data"), std::to_string(bob_id));
    }
  }
  EXPECT_EQ(At(events.back(), "/type"), R"("CONTACTS")");
  EXPECT_EQ(At(events.back(), "/data/contacts/0/id"), std::to_string(bob_id));
  EXPECT_EQ(At(events.back(), "/data/contacts/0/friendship_status"), R"("friend")");

  // requested -> blocked -> requested: the stored request is not repeated.
  Relate(carol, "blocked");
  ImportAllContacts(1);
  EXPECT_EQ(Count(Events(), "CONTACT_DELETED"), 1);
  Relate(carol, "requested");
  ImportAllContacts(1);
  events = Events();
  EXPECT_EQ(Count(events, "NOTIFICATIONS"), 0);
  EXPECT_EQ(Count(events, "CONTACT_DELETED"), 0);
  EXPECT_EQ(Rows("notifications", "params LIKE '%requested%'"), 1);
}

TEST_F(MirrorTest, FailuresAndRemoval) {
  const auto bob = Contact("bob@example.test", "Bob", "friend");
  const auto gone = Contact("gone@example.test", "Gus", "friend");
  const auto mover = Contact("mover@example.test", "Mo", "blocked");
  fake_.WithState([&](test::FakeState& s) { s.relations[{alice_, mover}].blocked_at = "2026-01-02T03:04"; });
  ImportAllContacts(1);
  Events();
  EXPECT_EQ(store::GetFriendship(me_.Id, LocalId(mover))->BlockedAt, -62135596800);  // no seconds, no zone
  Drop(gone);

  // Unreachable on one list: nothing changes at all.
  fake_.Script({.path = "contacts/invited", .kind = test::FakeFault::Kind::kNoAnswer});
  EXPECT_EQ(ImportAllContacts(1).status, 503);
  EXPECT_EQ(Rows("qvx_user", "qvx_id = " + std::to_string(gone)), 1);

  // Another failure: the rest is stored, nobody is removed.
  Relate(bob, "blocked");
  fake_.Script({.path = "contacts/invited", .status = 500});
  ImportAllContacts(1);
  EXPECT_EQ(Status(bob), "blocked");
  EXPECT_EQ(Rows("qvx_user", "qvx_id = " + std::to_string(gone)), 1);
  Events();

  // A contact that moves to a list already read is found by asking for it, not deleted.
  fake_.SetAfterRequest([&](test::FakeState& s, const test::RecordedRequest& r) {
    if (r.path == "/contacts/friends") s.relations[{alice_, mover}].status = "friend";
  });
  const auto mover_id = LocalId(mover);
  const auto gone_id = LocalId(gone);
  ImportAllContacts(1);
  fake_.SetAfterRequest(nullptr);
  EXPECT_EQ(LocalId(mover), mover_id);
  EXPECT_EQ(Status(mover), "friend");
  // The dropped contact goes, with its addresses, once the service says it is unknown.
  EXPECT_EQ(Rows("qvx_user", "qvx_id = " + std::to_string(gone)), 0);
  EXPECT_EQ(Rows("email_account", "email_account_email = 'gone@example.test'"), 0);
  auto events = Events();
  EXPECT_EQ(Count(events, "CONTACT_DELETED"), 1);  // blocked -> friend is no list move for the interface
  bool gone_reported = false;
  for (const auto& e : events) gone_reported = gone_reported || (At(e, "/type") == R"("CONTACT_DELETED")" && At(e, "/data") == std::to_string(gone_id));
  EXPECT_TRUE(gone_reported);

  // No signed-in user: no call at all.
  store::ClearOauthAccessToken();
  fake_.ClearRequests();
  EXPECT_EQ(ImportAllContacts(1).status, 500);
  EXPECT_EQ(FetchSingleContact(bob).error, "Current user not found.");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(MirrorTest, DroppingAContactWhoSignsInHereKeepsTheirData) {
  const auto dave = Contact("dave@example.test", "Dave", "requested");
  // Dave also uses this program: his own row, settings, sign-in, keys, account and mail.
  store::QvxUser row = CacheUser(dave, "Dave", "dave@example.test", "dave public key");
  store::AccountSettings settings;
  settings.QvxAccountId = dave;
  ASSERT_TRUE(store::AddAccountSettings(settings).ok());
  store::PgpKey priv;
  priv.PgpKeyQvxUserId = dave;
  priv.KeyType = "private";
  priv.Content = "dave private key";
  ASSERT_TRUE(store::AddPgpKey(priv).ok());
  ASSERT_TRUE(store::Exec("INSERT INTO email_account (email_account_email, email_account_qvx_user_id) "
                          "VALUES ('dave.work@example.test', ?)", {store::Value(dave)}).ok());
  const auto accounts = Rows("email_account", "email_account_qvx_user_id = " + std::to_string(dave));

  ImportAllContacts(1);
  EXPECT_EQ(Status(dave), "requested");
  EXPECT_EQ(Rows("email_account", "email_account_qvx_user_id = " + std::to_string(dave)), accounts);
  Events();

  Drop(dave);
  ImportAllContacts(1);
  auto events = Events();
  ASSERT_EQ(Count(events, "CONTACT_DELETED"), 1);
  EXPECT_FALSE(store::GetFriendship(me_.Id, row.Id));
  EXPECT_EQ(Rows("qvx_user", "id = " + std::to_string(row.Id)), 1);
  EXPECT_EQ(Rows("email_account", "email_account_qvx_user_id = " + std::to_string(dave)), accounts);
  EXPECT_EQ(Rows("pgp_key", "pgp_key_qvx_user_id = " + std::to_string(dave)), 2);
  EXPECT_EQ(Rows("account_settings", "qvx_account_id = " + std::to_string(dave)), 1);
}

}  // namespace
}  // namespace qvx::contacts::testing
