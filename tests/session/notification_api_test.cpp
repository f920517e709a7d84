/*
 * Tests the /api/notifications routes over HTTP as one signed-in user and checks the answers
 * against the rows in the store. Rows are inserted directly through the store, some for the user
 * and some for a foreign owner, to show that listing, reading, editing, deleting and marking stay
 * within the user's own rows. The database is shared by the tests, so SetUp signs in a new user
 * each time, which lets a test expect exact list sizes and counts. Many failures come back with
 * status 200, so the checks rest on the body rather than the status.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "session/notification_api.hpp"
#include "session_fixture.hpp"
#include "store/notification.hpp"

namespace qvx::session::testing {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

test::FakeService& Fake() { return SessionEnvironment::Fake(); }

int n = 0;

class NotificationApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().ClearFaults();
    const std::string address = "notes" + std::to_string(++n) + "@example.org";
    id_ = Fake().AddUser(address, "secret-pass");
    ASSERT_EQ(browser_.SignIn(address, "secret-pass").status, 200);
    // Owner id for foreign rows. No user is added for it here; it just has to differ from id_.
    other_ = id_ + 100000;
  }
  // Inserts a row past the API and returns its id. Status 0 is unread, 1 is read and -1 is hidden.
  std::int64_t Add(std::int64_t user, std::int64_t status, const std::string& title = "t") {
    store::QvxNotification row;
    row.Title = title;
    row.Content = "c";
    row.QvxUserId = user;
    row.Status = status;
    return store::AddQvxNotification(row).value();
  }
  // Reads the stored row itself, so a check does not depend on what the API answered.
  store::QvxNotification Row(std::int64_t id) { return store::GetQvxNotificationById(id).value(); }

  std::int64_t id_ = 0, other_ = 0;
  Browser browser_;
};

TEST(ParseBasedInt, ReadsEveryBaseForm) {
  // The first five texts are all 42: 2*16+10 in hex, 5*8+2 in octal, 32+8+2 in binary. A leading 0
  // means octal, which is why "08" is no number, and an underscore is accepted after the prefix in
  // "0x_2a" but not in "1_000". Unreadable text gives 0, and so does a value one above INT64_MAX,
  // which is not clamped.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"42", 42}, {"0x2A", 42}, {"0o52", 42}, {"052", 42}, {"0b101010", 42}, {"-7", -7}, {"+7", 7},
      {"0x_2a", 42}, {"abc", 0}, {"", 0}, {"08", 0}, {"4 2", 0}, {"1_000", 0}, {"0x", 0},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseBasedInt(text), want) << text;
}

TEST_F(NotificationApiTest, ListsOnlyTheUsersVisibleEntriesWhateverTheQuerySays) {
  const auto unread = Add(id_, 0), read = Add(id_, 1);
  // Neither the hidden row nor the foreign one may show up: four rows are stored, two are listed.
  Add(id_, -1);
  Add(other_, 0);
  // If these filters were applied, none of the user's rows would match. Getting the same two
  // entries as with no query shows that they are dropped.
  for (const std::string& query : std::vector<std::string>{"", "?query=QvxUserId:" + std::to_string(other_),
                                                           "?query=Status__gt:5", "?query=Status.gt:5"}) {
    auto a = browser_.Api("GET", "/api/notifications" + query);
    ASSERT_EQ(a.status, 200);
    auto j = a.Json();
    ASSERT_EQ(j["notifications"].size(), 2u) << query << " " << a.body;
    EXPECT_EQ(j["notifications"][0]["id"], unread);
    EXPECT_EQ(j["notifications"][1]["id"], read);
    EXPECT_EQ(j["meta"]["total"], 2);
    EXPECT_EQ(j["meta"]["unread_count"], 1);
  }
  // Status 0 lists only unread entries; fields and sorting pass through to the list.
  auto a = browser_.Api("GET", "/api/notifications?query=Status:0&fields=Id,Title&sortby=Id&order=desc");
  // With fields given, an entry carries just those fields under the names asked for, Id and Title,
  // instead of the lower-case keys of the full list.
  EXPECT_EQ(a.Json()["notifications"], nlohmann::json::parse("[{\"Id\":" + std::to_string(unread) + ",\"Title\":\"t\"}]"))
      << a.body;
  // Beyond the last entry: an empty page and no count.
  a = browser_.Api("GET", "/api/notifications?offset=10");
  EXPECT_EQ(a.Json(), nlohmann::json::parse(R"({"notifications":[],"meta":{"total":0,"unread_count":0}})"));
  // Failures are JSON strings with status 200.
  const std::pair<const char*, const char*> errors[] = {
      {"?query=Status", "{}"},
      {"?sortby=Id&order=up", "\"Error: Invalid order. Must be either [asc|desc]\""},
      {"?order=asc", "\"Error: unused 'order' fields\""},
      {"?query=Nope:1", nullptr},
      {"?fields=Nope", nullptr}};
  // A null body stands for an error whose wording is left open: any JSON string passes. The query
  // without a colon is the exception to the string rule and answers an empty object.
  for (const auto& [q, body] : errors) {
    a = browser_.Api("GET", std::string("/api/notifications") + q);
    EXPECT_EQ(a.status, 200) << q;
    if (body) {
      EXPECT_EQ(a.body, body) << q;
    } else {
      EXPECT_TRUE(a.Json().is_string()) << q << " " << a.body;
    }
  }
}

TEST_F(NotificationApiTest, OneEntryIsReadEditedAndDeletedOnlyByItsOwner) {
  const auto mine = Add(id_, 0, "mine"), foreign = Add(other_, 0, "foreign");
  const std::string path = "/api/notifications/";
  EXPECT_EQ(browser_.Api("GET", path + std::to_string(mine)).Json()["notification"]["title"], "mine");
  std::ostringstream hex;
  // The id in the path may also be written in hex: row 26 is reached as 0x1a too.
  hex << "0x" << std::hex << mine;
  EXPECT_EQ(browser_.Api("GET", path + hex.str()).Json()["notification"]["id"], mine);
  // A foreign id, an unknown one and plain text get the same answer, so the reply does not reveal
  // that the foreign row exists.
  for (const std::string& id : std::vector<std::string>{std::to_string(foreign), "99999999", "nope"}) {
    EXPECT_EQ(browser_.Api("GET", path + id).body, "\"<QuerySeter> no row found\"") << id;
    EXPECT_EQ(browser_.Api("DELETE", path + id).body, "\"<QuerySeter> no row found\"") << id;
    EXPECT_EQ(browser_.Api("PUT", path + id, R"({"title":"x"})", {{"Content-Type", "application/json"}}).body,
              "\"<QuerySeter> no row found\"") << id;
  }
  // The error text alone would not prove that the PUT and DELETE above left the foreign row in
  // place.
  EXPECT_EQ(Row(foreign).Title, "foreign");
  // Put writes the keys it carries and never the owner, the id or the creation time.
  const auto before = Row(mine);
  // The owner and the date are sent but must not be stored, the unknown key must not cause an
  // error, and the title, which is absent, must stay "mine".
  auto a = browser_.Api("PUT", path + std::to_string(mine),
                        R"({"status":1,"qvx_user_id":0,"created_at":"2000-01-01T00:00:00Z","bogus":3})",
                        {{"Content-Type", "application/json"}});
  EXPECT_EQ(a.body, "\"OK\"");
  auto after = Row(mine);
  EXPECT_EQ(after.Status, 1);
  EXPECT_EQ(after.Title, "mine");
  EXPECT_EQ(after.QvxUserId, id_);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  // A body id selects the row, still only among the user's own.
  a = browser_.Api("PUT", path + std::to_string(mine), R"({"id":)" + std::to_string(foreign) + R"(,"title":"x"})",
                   {{"Content-Type", "application/json"}});
  // Had the path id won, the user's own row would have been retitled and the answer would be OK.
  EXPECT_EQ(a.body, "\"<QuerySeter> no row found\"");
  // Cut-off JSON, a string where a number belongs, and an array instead of an object.
  for (const char* bad : {"{", R"({"status":"1"})", "[1]"}) {
    a = browser_.Api("PUT", path + std::to_string(mine), bad, {{"Content-Type", "application/json"}});
    EXPECT_TRUE(a.Json().is_string() && a.Json() != "OK") << bad << " " << a.body;
  }
  EXPECT_EQ(Row(mine).Status, 1);
  EXPECT_EQ(browser_.Api("DELETE", path + std::to_string(mine)).body, "\"OK\"");
  EXPECT_FALSE(store::GetQvxNotificationById(mine).ok());
  // POST does nothing.
  a = browser_.Api("POST", "/api/notifications", "title=x");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
}

// Creation times are stored as UTC without a zone ("2026-12-17 15:19:14", also in rows of
// earlier versions) and answered as RFC 3339 text, so that no reader takes them for local time.
TEST_F(NotificationApiTest, CreationTimesAreAnsweredWithTheirZone) {
  const auto fresh = Add(id_, 0);
  store::QvxNotification old_row;
  old_row.Title = "old";
  old_row.QvxUserId = id_;
  old_row.CreatedAt = "2026-12-17 15:19:14";
  const auto old = store::AddQvxNotification(old_row).value();
  EXPECT_EQ(Row(old).CreatedAt, "2026-12-17 15:19:14");  // what is stored keeps its form
  const std::string stored = Row(fresh).CreatedAt;
  // The stored form has 19 characters: 10 for the date, a space at index 10 and 8 for the time
  // from index 11. The assertion stops the test before the substr calls below could cut a text of
  // another shape.
  ASSERT_EQ(stored.size(), 19u) << stored;
  const std::string fresh_at = stored.substr(0, 10) + "T" + stored.substr(11) + "Z";

  const std::string path = "/api/notifications/";
  EXPECT_EQ(browser_.Api("GET", path + std::to_string(old)).Json()["notification"]["created_at"], "2026-12-17T15:19:14Z");
  EXPECT_EQ(browser_.Api("GET", path + std::to_string(fresh)).Json()["notification"]["created_at"], fresh_at);
  auto list = browser_.Api("GET", "/api/notifications?sortby=Id&order=asc").Json()["notifications"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["created_at"], fresh_at);
  EXPECT_EQ(list[1]["created_at"], "2026-12-17T15:19:14Z");
  auto fields = browser_.Api("GET", "/api/notifications?fields=Id,CreatedAt&sortby=Id&order=asc").Json()["notifications"];
  ASSERT_EQ(fields.size(), 2u);
  // A list narrowed by fields uses the key CreatedAt instead of created_at, and its time must be
  // converted as well.
  EXPECT_EQ(fields[1]["CreatedAt"], "2026-12-17T15:19:14Z");
}

TEST_F(NotificationApiTest, MarksSkipForeignAndUnparsableIds) {
  const auto a1 = Add(id_, 0), a2 = Add(id_, 0), a3 = Add(id_, 0), foreign = Add(other_, 0);
  auto a = browser_.Api("PUT", "/api/notifications/read",
                        "id=" + std::to_string(a1) + ",abc," + std::to_string(a2) + "," + std::to_string(foreign));
  // The total counts the unread entries the user still has, not those just marked: of a1, a2 and
  // a3 only a3 is left. That a2 was marked too shows that "abc" does not end the list.
  EXPECT_EQ(a.body, R"({"total":1})");
  EXPECT_EQ(Row(a1).Status, 1);
  EXPECT_EQ(Row(a2).Status, 1);
  EXPECT_EQ(Row(foreign).Status, 0);
  a = browser_.Api("PUT", "/api/notifications/hide", "id=" + std::to_string(a3) + "," + std::to_string(foreign));
  EXPECT_EQ(a.body, R"({"total":0})");
  EXPECT_EQ(Row(a3).Status, -1);
  EXPECT_EQ(Row(foreign).Status, 0);
  // Hiding a3 took it off the list, while a1 and a2 stay on it as read entries.
  EXPECT_EQ(browser_.Api("GET", "/api/notifications").Json()["notifications"].size(), 2u);
}

}  // namespace
}  // namespace qvx::session::testing
