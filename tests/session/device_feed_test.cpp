#include <gtest/gtest.h>

#include "contacts/contacts.hpp"
#include "crypto/pgp.hpp"
#include "session/device_notifications.hpp"
#include "session_fixture.hpp"
#include "store/account_settings.hpp"
#include "store/device_notification.hpp"
#include "store/installation.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"

namespace qvx::session::testing {
namespace {

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

test::FakeService& Fake() { return SessionEnvironment::Fake(); }

int n = 0;

class DeviceFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().ClearFaults();
    Calls().Clear();
    const std::string address = "feed" + std::to_string(++n) + "@example.org";
    id_ = Fake().AddUser(address, "secret-pass");
    ASSERT_EQ(browser_.SignIn(address, "secret-pass").status, 200);
    // The sign-in registers the device in the background.
    for (int i = 0; i < 1000 && !store::GetInstallationByQvxId(id_).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(store::GetInstallationByQvxId(id_).ok());
    device_ = store::GetInstallationByQvxId(id_)->DeviceId;
  }
  // The next feed request answers this way.
  void FeedFault(int status, std::string body = {}, bool no_answer = false) {
    test::FakeFault f;
    f.method = "GET";
    f.path = "notifications/" + device_;
    f.status = status;
    if (!body.empty()) f.body = std::move(body);
    if (no_answer) f.kind = test::FakeFault::Kind::kNoAnswer;
    Fake().Script(f);
  }
  std::string Cursor() { return store::GetAccountSettingsByQvxUserId(id_)->LastNotificationSyncTime; }
  void Notify(const std::string& channel, const std::string& type, std::int64_t friend_id) {
    service::Notification item;
    item.SenderId = friend_id;
    item.Channel = channel;
    item.Alert = "alert";
    item.Priority = "normal";
    item.Data = {type, "Someone", friend_id};
    Fake().AddNotification(id_, item);
  }
  std::vector<store::DeviceNotification> Rows() {
    store::ListQuery q;
    q.query = {{"QvxUserId", store::Value(id_)}};
    q.limit = -1;
    return store::GetAllDeviceNotification(q).value();
  }
  // The calls of the feed's own services. The sign-in's late work records others, and fetches
  // the support contact (user 2) through the same service whenever its delay runs out.
  std::vector<std::string> FeedCalls() {
    std::vector<std::string> out;
    for (const auto& c : Calls().Calls()) {
      if (c == "FetchSingleContact 2") continue;
      if (c.rfind("contact ", 0) == 0 || c.rfind("keys ", 0) == 0 || c.rfind("import ", 0) == 0 || c.rfind("FetchSingleContact ", 0) == 0) {
        out.push_back(c);
      }
    }
    return out;
  }
  std::int64_t Pending() { return Count("device_notifications", "qvx_user_id = ? AND status = 0", {id_}); }
  int FeedRequests() {
    int count = 0;
    for (const auto& r : Fake().Requests()) count += r.path.find("notifications/") != std::string::npos;
    return count;
  }

  std::int64_t id_ = 0;
  std::string device_;
  Browser browser_;
};

TEST_F(DeviceFeedTest, TheFeedIsStoredOnceAndItsCursorMovesOnlyOnSuccess) {
  Notify("invited", "invited", 11);  // before the first cursor: never imported
  ImportAllNotifications();
  EXPECT_EQ(Cursor(), "");
  EXPECT_TRUE(Rows().empty());
  InitializeLastNotificationSyncTime();
  const std::string first = Cursor();
  EXPECT_FALSE(first.empty());
  EXPECT_TRUE(Rows().empty());
  InitializeLastNotificationSyncTime();  // set once
  EXPECT_EQ(Cursor(), first);

  Notify("invited", "invited", 12);
  Notify("accepted", "accepted", 13);
  ImportAllNotifications();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Channel, "invited");
  EXPECT_EQ(rows[0].Data, R"({"type":"invited","name":"Someone","friend_id":12})");
  EXPECT_EQ(rows[0].Status, 0);
  const std::string second = Cursor();
  EXPECT_NE(second, first);

  // 304, 500 and a transport failure leave everything as it was.
  ImportAllNotifications();
  FeedFault(500);
  ImportAllNotifications();
  FeedFault(0, {}, true);
  ImportAllNotifications();
  EXPECT_EQ(Cursor(), second);
  EXPECT_EQ(Rows().size(), 2u);

  // Repeated items (even of another user) store nothing twice; an empty list still moves on.
  const auto stored = rows[0];
  store::DeviceNotification foreign{0, id_ + 1000, 777000 + id_, 1, 2, "invited", "", "", "{}", 0};
  ASSERT_TRUE(store::AddDeviceNotification(foreign).ok());
  FeedFault(200, R"({"last_sync_time":"c3","notifications":[{"id":)" + std::to_string(stored.ServerId) +
                         R"(,"channel":"invited","data":{"type":"invited"}},{"id":)" + std::to_string(foreign.ServerId) +
                         R"(,"channel":"invited","data":{}}]})");
  ImportAllNotifications();
  EXPECT_EQ(Cursor(), "c3");
  EXPECT_EQ(Rows().size(), 2u);
  FeedFault(200, R"({"last_sync_time":"c4","notifications":[]})");
  ImportAllNotifications();
  EXPECT_EQ(Cursor(), "c4");
}

TEST_F(DeviceFeedTest, ItemsReachTheirWorkersAndEndProcessed) {
  InitializeLastNotificationSyncTime();
  Notify("invited", "invited", 21);
  Notify("invited", "accepted", 22);        // the data type chooses the work
  Notify("keys", "public_key_update", 0);
  Notify("keys", "private_key_update", 0);
  Notify("accepted", "private_key_update", 0);
  Notify("promo", "invited", 23);           // a channel nobody works off
  Notify("accepted", "accepted", 0);        // no contact to fetch
  ImportAllNotifications();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 7u);
  Calls().Clear();
  ProcessPendingNotifications();
  const auto u = std::to_string(id_);
  EXPECT_EQ(FeedCalls(), (std::vector<std::string>{
                                 "contact 21 " + std::to_string(rows[0].Id), "contact 22 " + std::to_string(rows[1].Id),
                                 "keys " + u + " " + std::to_string(rows[2].Id), "keys " + u + " " + std::to_string(rows[3].Id),
                                 "keys " + u + " " + std::to_string(rows[4].Id)}));
  // The two rows no worker can finish are processed at once.
  EXPECT_EQ(store::GetDeviceNotificationById(rows[5].Id)->Status, 1);
  EXPECT_EQ(store::GetDeviceNotificationById(rows[6].Id)->Status, 1);

  // A failed import leaves its row pending; a second request for a row is harmless.
  g_import_status = 503;
  const Services services = RecorderServices();
  ProcessContactDeviceNotification(rows[0].Id, 21, services.contacts);
  EXPECT_EQ(store::GetDeviceNotificationById(rows[0].Id)->Status, 0);
  g_import_status = 200;
  ProcessContactDeviceNotification(rows[0].Id, 21, services.contacts);
  ProcessContactDeviceNotification(rows[1].Id, 22, services.contacts);
  ProcessContactDeviceNotification(rows[1].Id, 22, services.contacts);
  EXPECT_EQ(Calls().Count("import requested"), 2);
  EXPECT_EQ(Calls().Count("FetchSingleContact 22"), 1);

  // The key items: the public key list is fetched from the service, a failure keeps the row.
  Fake().ClearRequests();
  test::FakeFault keys_down;
  keys_down.method = "GET";
  keys_down.path = "keys";
  Fake().Script(keys_down);
  ProcessPendingDeviceNotification(id_, rows[2].Id, services);
  EXPECT_EQ(store::GetDeviceNotificationById(rows[2].Id)->Status, 0);
  ProcessPendingDeviceNotification(id_, rows[2].Id, services);
  ProcessPendingDeviceNotification(id_, rows[3].Id, services);
  ProcessPendingDeviceNotification(id_, rows[4].Id, services);
  int key_calls = 0;
  for (const auto& r : Fake().Requests()) key_calls += r.path == "/keys" || r.path == "keys";
  EXPECT_EQ(key_calls, 2);
  EXPECT_EQ(Pending(), 0);
}

// From the service's feed to processed rows, stored contacts and a refreshed key, with the
// contact room's own import and fetch, and the workers called as their queue consumers call them.
TEST_F(DeviceFeedTest, InvitationsAcceptancesAndKeyUpdatesFromTheFeedAreWorkedOff) {
  const std::int64_t bob = Fake().AddUser("bob" + std::to_string(n) + "@example.org", "secret-pass", "Bob", "Builder");
  const std::int64_t carol = Fake().AddUser("carol" + std::to_string(n) + "@example.org", "secret-pass", "Carol", "Cook");
  Fake().WithState([&](test::FakeState& s) {
    s.relations[{id_, bob}].status = "friend";
    auto& invitation = s.relations[{id_, carol}];
    invitation.status = "requested";
    invitation.requested_at = "2026-01-02T03:04:05Z";
    return 0;
  });
  // A new public key of the user, published on the service.
  auto pair = crypto::GenerateKey(R"([{"Name":"Feed","Comment":"","Email":"feed@example.org"}])", "pass", "rsa", 2048);
  ASSERT_TRUE(pair.ok()) << pair.error().message;
  const std::int64_t server_key = Fake().WithState([&](test::FakeState& s) {
    test::FakeKey k;
    k.user_id = id_;
    k.record = {s.NewId(), true, "public", "email", pair->KeyId, pair->PublicKey, 0, "2026-12-01T10:00:00Z"};
    s.keys[k.record.Id] = k;
    return k.record.Id;
  });
  InitializeLastNotificationSyncTime();
  Notify("accepted", "accepted", bob);
  Notify("invited", "invited", carol);
  Notify("keys", "public_key_update", 0);
  ImportAllNotifications();
  ASSERT_EQ(Pending(), 3);
  EXPECT_FALSE(store::GetQvxUserByQvxId(bob).ok());
  EXPECT_FALSE(store::GetQvxUserByQvxId(carol).ok());
  Fake().ClearRequests();
  ProcessPendingNotifications();
  // The workers, as their queue consumers call them, with the contact room's own import and
  // fetch.
  const Services app_services = app::SessionServicesOfApp(app::SyncServicesOfRooms());
  auto& queues = jobs::Queues();
  while (auto e = queues.PublishSingleContactRequest.TryPop()) {
    ProcessContactDeviceNotification(e->DeviceNotificationId, e->ContactId, app_services.contacts);
  }
  while (auto e = queues.PublishPendingNotificationProcess.TryPop()) {
    ProcessPendingDeviceNotification(e->UserId, e->DeviceNotificationId, app_services);
  }
  EXPECT_EQ(Pending(), 0);
  int key_reads = 0;
  for (const auto& r : Fake().Requests()) key_reads += r.method == "GET" && (r.path == "/keys" || r.path == "keys");
  EXPECT_GE(key_reads, 1);
  auto accepted = store::GetQvxUserByQvxId(bob);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->FirstName, "Bob");
  auto inviter = store::GetQvxUserByQvxId(carol);
  ASSERT_TRUE(inviter.ok());
  EXPECT_EQ(inviter->FirstName, "Carol");
  auto key = store::GetPgpKeyById(store::GetQvxUserByQvxId(id_)->ActivePublicKeyId);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->ServerKeyId, server_key);
  EXPECT_EQ(key->Fingerprint, pair->Fingerprint);
}

TEST_F(DeviceFeedTest, UnworkableRowsDoNotBlockTheWindow) {
  const std::int64_t base_id = 5'000'000 + id_ * 10'000;
  // The first 1000 in storage order can never be worked off: an unknown channel, data that
  // does not decode, or an acceptance without a contact.
  const std::string unworkable_data[] = {"{}", "not json", R"({"type":"accepted","name":"x","friend_id":0})"};
  for (int i = 0; i < 1200; ++i) {
    store::DeviceNotification row;
    row.QvxUserId = id_;
    row.ServerId = base_id + i;
    row.Channel = i < 1000 && i % 3 == 0 ? "promo" : "accepted";
    row.Data = i < 1000 ? unworkable_data[i % 3] : R"({"type":"accepted","name":"x","friend_id":)" + std::to_string(i) + "}";
    ASSERT_TRUE(store::AddDeviceNotification(row).ok());
  }
  // No consumer runs here: the requests are taken off their queue as they come.
  std::atomic<bool> done{false};
  std::thread drain([&done] {
    while (!done) {
      DrainQueues();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ProcessPendingNotifications();
  ProcessPendingNotifications();
  done = true;
  drain.join();
  int dispatched = 0;
  for (const auto& c : Calls().Calls()) dispatched += c.rfind("contact ", 0) == 0;
  EXPECT_EQ(dispatched, 200);
  EXPECT_EQ(Pending(), 200);
}


// The service retires the old refresh token when it renews the pair: a feed request that is
// renewed and then fails still leaves the new pair stored.
TEST_F(DeviceFeedTest, APairRenewedDuringAFailedFeedRequestIsKept) {
  InitializeLastNotificationSyncTime();
  FeedFault(401, R"({"error":"invalid_token","error_description":"expired"})");
  FeedFault(500);
  ImportAllNotifications();
  const auto token = store::GetCurrentSignin().token;
  ASSERT_TRUE(token);
  EXPECT_TRUE(Fake().WithState([&](test::FakeState& s) {
    return s.access_tokens.count(token->ServerToken) == 1 && s.refresh_tokens.count(token->ServerRefreshToken) == 1;
  }));
}

}  // namespace
}  // namespace qvx::session::testing
