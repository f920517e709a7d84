#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/web_client.hpp"
#include "web/hub.hpp"
#include "web/server.hpp"

namespace qvx::web {
namespace {

using namespace std::chrono_literals;
using test::WsClient;

const std::string kEmpty = "\"\"\n";  // the content of a join or leave event

class HubTest : public ::testing::Test {
 protected:
  void StartAll(std::chrono::milliseconds write_limit = 5s) {
    hub_ = std::make_unique<Hub>(write_limit);
    router_.Add(Route{"GET", "/websocket", "WebSocketController", "Connect",
                      [this](Request& req, Response& res) { ServeEventSocket(req, res, *hub_); }});
    server_ = std::make_unique<Server>(ServerOptions{}, router_, filters_);
    port_ = *server_->Start(0);
    hub_thread_ = std::jthread([this](std::stop_token stop) { hub_->Run(stop); });
  }
  void TearDown() override {
    server_.reset();
    if (hub_thread_.joinable()) {
      hub_thread_.request_stop();
      hub_thread_.join();
    }
  }
  bool WaitFor(std::function<bool()> pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Router router_;
  FilterChain filters_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Server> server_;
  std::jthread hub_thread_;
  int port_ = 0;
};

TEST_F(HubTest, JoinBroadcastAndLeaveReachTheRightSocketsInOrder) {
  StartAll();
  WsClient first, second;
  ASSERT_TRUE(first.Connect(port_));
  EXPECT_EQ(first.Read(), kEmpty);  // its own join
  ASSERT_TRUE(second.Connect(port_));
  EXPECT_EQ(second.Read(), kEmpty);  // its own join
  EXPECT_EQ(first.Read(), kEmpty);   // the second's join
  ASSERT_TRUE(WaitFor([&] { return hub_->SubscriberCount() == 2; }));

  hub_->Publish(NewEvent(0, "", nlohmann::json{{"type", "EMAIL_NEW"}, {"data", {{"id", 1}}}}));
  hub_->Publish(NewEvent(0, "", nlohmann::json{{"type", "ACCOUNT_DELETED"}}));
  for (WsClient* c : {&first, &second}) {
    EXPECT_EQ(c->Read(), "{\"data\":{\"id\":1},\"type\":\"EMAIL_NEW\"}\n");
    EXPECT_EQ(c->Read(), "{\"type\":\"ACCOUNT_DELETED\"}\n");
  }
  EXPECT_TRUE(first.SendText("ignored"));  // messages from the interface are read and dropped
  second.Close();
  EXPECT_EQ(first.Read(), kEmpty);  // the second's leave
  EXPECT_TRUE(WaitFor([&] { return hub_->SubscriberCount() == 1; }));
  EXPECT_FALSE(first.Read(300ms).has_value());
}

TEST_F(HubTest, AnEventWithNoSocketIsLost) {
  StartAll();
  hub_->Publish(NewEvent(0, "", "before anyone"));
  std::this_thread::sleep_for(100ms);
  WsClient c;
  ASSERT_TRUE(c.Connect(port_));
  EXPECT_EQ(c.Read(), kEmpty);
  EXPECT_FALSE(c.Read(300ms).has_value());
}

TEST_F(HubTest, ARequestWithoutHandshakeIsRefused) {
  StartAll();
  auto r = test::HttpCall(port_, "GET", "/websocket");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Not a websocket handshake");
  r = test::HttpCall(port_, "GET", "/websocket", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
  EXPECT_EQ(r.status, 400);
}

TEST_F(HubTest, AStuckSocketIsDroppedAndTheOthersKeepReceiving) {
  StartAll(2s);  // long enough for the live reader even under sanitizers
  WsClient stuck, live;
  ASSERT_TRUE(stuck.Connect(port_));
  EXPECT_EQ(stuck.Read(), kEmpty);
  ASSERT_TRUE(live.Connect(port_));
  EXPECT_EQ(live.Read(), kEmpty);
  ASSERT_TRUE(WaitFor([&] { return hub_->SubscriberCount() == 2; }));

  // The stuck client reads nothing more; big events soon fill every buffer between us.
  const std::string big(1 << 20, 'x');
  bool saw_leave = false;
  for (int i = 0; i < 40 && !saw_leave; ++i) {
    hub_->Publish(NewEvent(0, "", big));
    for (;;) {
      auto m = live.Read(10s);
      ASSERT_TRUE(m.has_value()) << "event " << i;
      if (*m == kEmpty) {
        saw_leave = true;
        continue;
      }
      EXPECT_EQ(m->size(), big.size() + 3);
      break;
    }
  }
  EXPECT_TRUE(saw_leave);
  EXPECT_TRUE(WaitFor([&] { return hub_->SubscriberCount() == 1; }));
  EXPECT_TRUE(stuck.WaitClosed(10s));
  hub_->Publish(NewEvent(0, "", "after"));
  EXPECT_EQ(live.Read(), "\"after\"\n");
}

TEST(Hub, PublishWaitsWhileTenEventsAreQueued) {
  Hub hub;
  std::atomic<int> published{0};
  std::jthread producer([&] {
    for (int i = 0; i < 11; ++i) {
      hub.Publish(NewEvent(0, "", i));
      ++published;
    }
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(published.load(), 10);
  std::jthread runner([&](std::stop_token stop) { hub.Run(stop); });
  for (int i = 0; i < 200 && published.load() < 11; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(published.load(), 11);
}

TEST(Hub, SocketUserNamesAre33CharactersOfTheMixedAlphabet) {
  std::string name = CreateRandSocketUser();
  ASSERT_EQ(name.size(), 33u);
  for (char c : name) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'X') || (c >= 'a' && c <= 'x')) << c;
  EXPECT_NE(name, CreateRandSocketUser());
}

}  // namespace
}  // namespace qvx::web
