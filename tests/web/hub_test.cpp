/*
 * Tests the event hub, partly through real WebSocket clients on a local server and partly by
 * calling Hub directly. Publish puts an event on a bounded queue; Run, on a thread of its own,
 * takes it off and hands it to the subscribed connections, and a client reads it as JSON text with
 * a newline. Joins and leaves reach clients as events too, so a test has to read or skip them
 * before it looks for its own. The fixture stops the hub before the server, because open sockets
 * keep server connections alive.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/guard.hpp"
#include "base/log.hpp"
#include "support/temp_home.hpp"
#include "support/web_client.hpp"
#include "web/hub.hpp"
#include "web/server.hpp"

namespace qvx::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::WsClient;

const std::string kEmpty = "\"\"\n";  // the content of a join or leave event

// Reads the thread count of this process from Linux's /proc, or gives -1 when no such line is
// found. "Threads:" is eight characters long, so substr(8) leaves the whitespace and the number,
// and stoi skips the whitespace.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

// Polls every 10 ms. The check after the loop counts a condition that came true during the last
// sleep, and makes pred run at least once even with a wait of zero.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds wait = 10s) {
  for (auto deadline = Clock::now() + wait; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
    if (pred()) return true;
  return pred();
}

class HubTest : public ::testing::Test {
 protected:
  // The hub is made before the server because the route's handler dereferences hub_. The handler
  // reaches it through this at each request, so a route added by an earlier call serves the hub of
  // the latest one.
  void StartAll(OutboxLimit outbox = {}, ServerOptions options = {}) {
    hub_ = std::make_unique<Hub>(outbox);
    router_.Add(Route{"GET", "/websocket", "WebSocketController", "Connect",
                      [this](Request& req, Response& res) { ServeEventSocket(req, res, *hub_); }});
    server_ = std::make_unique<Server>(std::move(options), router_, filters_);
    // Port 0 lets the system pick a free port, so tests do not collide; clients connect to the
    // port Start returns.
    port_ = *server_->Start(0);
    hub_thread_ = std::jthread([this](std::stop_token stop) { hub_->Run(stop); });
  }
  // Does nothing once the thread is joined, so a test may stop the hub itself and leave TearDown
  // to call this again.
  void StopHub() {
    if (!hub_thread_.joinable()) return;
    hub_thread_.request_stop();
    hub_thread_.join();
  }
  // May run twice in one test, by hand and then by the framework: both steps do nothing the second
  // time.
  void TearDown() override {
    StopHub();  // first: it closes the sockets, so the server's connections end
    server_.reset();
  }
  void Publish(int seq, std::size_t pad = 0) {
    hub_->Publish(NewEvent(0, "", nlohmann::json{{"seq", seq}, {"pad", std::string(pad, 'x')}}));
  }
  // The sequence number of an event written by Publish(); -1 for anything else.
  static int SeqOf(const std::string& message) {
    // With false as its last argument, parse gives a discarded value instead of throwing on bad
    // JSON. The "" of a join parses as a string, not an object, and so gives -1 too.
    auto j = nlohmann::json::parse(message, nullptr, false);
    return j.is_object() && j.contains("seq") ? j["seq"].get<int>() : -1;
  }

  Router router_;
  FilterChain filters_;
  std::unique_ptr<Hub> hub_;
  std::unique_ptr<Server> server_;
  // Declared after the hub and the server, so it is destroyed before them: a jthread requests stop
  // and joins while the hub it runs still exists.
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
    // The keys come out sorted, data before type, although the event was built the other way
    // round.
    EXPECT_EQ(c->Read(), "{\"data\":{\"id\":1},\"type\":\"EMAIL_NEW\"}\n");
    EXPECT_EQ(c->Read(), "{\"type\":\"ACCOUNT_DELETED\"}\n");
  }
  EXPECT_TRUE(first.SendText("ignored"));  // messages from the interface are read and dropped
  second.Close();
  EXPECT_EQ(first.Read(), kEmpty);  // the second's leave
  EXPECT_TRUE(WaitFor([&] { return hub_->SubscriberCount() == 1; }));
  // Nothing more may arrive: neither an echo of the ignored text nor a second leave.
  EXPECT_FALSE(first.Read(300ms).has_value());
}

TEST_F(HubTest, AnOrdinaryVisitIsLoggedAtDebugLevelOnly) {
  test::TempHome home;
  ASSERT_TRUE(base::log::SetLoggerWithLogRotateCallback(
                  "file", [] { return std::string(); }, R"({"filename":")" + home.path() + R"(/qvx.log"})")
                  .ok());
  StartAll();
  for (int i = 0; i < 3; ++i) {
    WsClient visit;
    ASSERT_TRUE(visit.Connect(port_));
    EXPECT_EQ(visit.Read(), kEmpty);
    visit.Close();
    // Waiting for the leave keeps the visits apart, so each has its own join and close in the log.
    ASSERT_TRUE(WaitFor([&] { return hub_->SubscriberCount() == 0; }));
  }
  StopHub();
  base::log::ResetForTesting();
  std::ifstream file(home.path() + "/qvx.log");
  int joined = 0, closed = 0;
  for (std::string line; std::getline(file, line);) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find("[E] "), std::string::npos);
    EXPECT_EQ(line.find("[I] "), std::string::npos);
    if (line.find("New Client joined  Websocket.") != std::string::npos) ++joined;
    if (line.find("WebSocket closed:") != std::string::npos) ++closed;
    // The level must stand at offset 20, so a "[D] " elsewhere in the text does not count. substr
    // throws on a line shorter than 20 characters.
    EXPECT_EQ(line.substr(20, 4), "[D] ");
  }
  EXPECT_EQ(joined, 3);
  EXPECT_EQ(closed, 3);
}

TEST_F(HubTest, AnEventWithNoSocketIsLost) {
  StartAll();
  hub_->Publish(NewEvent(0, "", "before anyone"));
  // Gives the hub time to take the event off its queue; still queued, it could reach the client
  // that connects next.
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
  // Asks for the upgrade but lacks the Sec-WebSocket-Key and Sec-WebSocket-Version headers that
  // the WebSocket protocol requires.
  r = test::HttpCall(port_, "GET", "/websocket", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}});
  EXPECT_EQ(r.status, 400);
}

TEST_F(HubTest, TheHandshakeAnswerNamesTheServerInDevModeOnly) {
  ServerOptions options;
  options.server_name = "Quorvex";
  StartAll({}, options);
  WsClient plain;
  ASSERT_TRUE(plain.Connect(port_));
  // Refusal() also holds the answer of a handshake that succeeded, here 101.
  EXPECT_EQ(plain.Refusal().status, 101);
  EXPECT_FALSE(plain.Refusal().HasHeader("Server"));
  plain.Close();
  // The running hub thread must be joined before StartAll replaces hub_, or the old hub would be
  // destroyed under it.
  TearDown();

  options.dev_mode = true;
  StartAll({}, options);
  WsClient dev;
  ASSERT_TRUE(dev.Connect(port_));
  EXPECT_EQ(dev.Refusal().HeaderValues("Server"), std::vector<std::string>{"Quorvex"});
}

// Clients that connect and drop at once, some while an event is on its way to them, once held
// the hub for seconds per drop and piled up threads behind it.
TEST_F(HubTest, ReconnectingClientsNeverPauseDeliveryToASteadyOne) {
  StartAll();
  WsClient steady;
  ASSERT_TRUE(steady.Connect(port_));
  // Events published before the subscription would be lost, and the sequence would not start at 0.
  ASSERT_TRUE(WaitFor([&] { return hub_->SubscriberCount() == 1; }));

  constexpr int kEvents = 300;
  std::vector<Clock::time_point> arrival;
  std::jthread reader([&] {
    while (static_cast<int>(arrival.size()) < kEvents) {
      auto m = steady.Read(20s);
      if (!m) return;
      int seq = SeqOf(*m);
      if (seq < 0) continue;  // the "" of a join or leave
      // The number of arrivals so far is also the next sequence number expected: after 12 events
      // the next must be number 12. A lost, repeated or reordered event therefore fails here.
      EXPECT_EQ(seq, static_cast<int>(arrival.size()));
      arrival.push_back(Clock::now());
    }
  });

  std::atomic<bool> churn{true};
  std::atomic<int> reconnects{0};
  std::vector<std::jthread> churners;
  for (int t = 0; t < 4; ++t) {
    churners.emplace_back([&, t] {
      for (int i = 0; churn.load(); ++i) {
        WsClient c;
        if (!c.Connect(port_)) continue;
        // Threads 0 and 2 read on even rounds, 1 and 3 on odd ones, so both kinds of drop keep
        // happening.
        if ((i + t) % 2 == 0) (void)c.Read(50ms);  // the other half drops before its join
        c.Close();
        ++reconnects;
      }
    });
  }

  int max_threads = 0;
  for (int seq = 0; seq < kEvents; ++seq) {
    Publish(seq, 1024);
    max_threads = std::max(max_threads, ThreadCount());
    std::this_thread::sleep_for(10ms);
  }
  churn = false;
  // Destroying the jthreads joins them. churn must be false by then, since their loops do not look
  // at a stop token and would run on.
  churners.clear();
  // Until this join the reader alone touches arrival, which is why the vector needs no lock.
  reader.join();

  ASSERT_EQ(static_cast<int>(arrival.size()), kEvents);
  auto longest = Clock::duration::zero();
  for (std::size_t i = 1; i < arrival.size(); ++i) longest = std::max(longest, arrival[i] - arrival[i - 1]);
  EXPECT_LT(longest, 2s) << "delivery paused";
  // Without enough reconnects the steady client would have passed undisturbed and the test would
  // show nothing.
  EXPECT_GE(reconnects.load(), 20);
  EXPECT_LT(max_threads, 200);
  // Every churner left; the steady client is still there.
  EXPECT_TRUE(WaitFor([&] { return hub_->SubscriberCount() == 1; }));
  hub_->Publish(NewEvent(0, "", "last"));
  std::optional<std::string> m;
  // Leaves of the last churners may still be on their way and are skipped. A timeout gives an
  // empty optional, which ends the loop and fails the comparison below.
  do m = steady.Read(20s);
  while (m == kEmpty);
  EXPECT_EQ(m, "\"last\"\n");
}

TEST_F(HubTest, AClientThatStopsReadingIsClosedWhileProducersNeverWait) {
  StartAll(OutboxLimit{64, 4u << 20});
  WsClient stuck, live;
  ASSERT_TRUE(stuck.Connect(port_));
  EXPECT_EQ(stuck.Read(), kEmpty);  // and never reads again
  ASSERT_TRUE(live.Connect(port_));
  ASSERT_TRUE(WaitFor([&] { return hub_->SubscriberCount() == 2; }));

  std::atomic<int> received{0};
  std::atomic<int> leaves{0};
  std::jthread reader([&] {
    for (int expected = 0;;) {
      auto m = live.Read(20s);
      if (!m || *m == "\"end\"\n") return;
      if (*m == kEmpty) {
        ++leaves;  // its own join, then the stuck client's leave
        continue;
      }
      EXPECT_EQ(SeqOf(*m), expected++);
      received = expected;
    }
  });

  // The live client stays within a few events of the producer; the stuck one falls behind
  // by kernel buffers plus the outbox bound, then is dropped. No publish ever waits on it.
  constexpr std::size_t kPad = 64 * 1024;
  auto slowest = Clock::duration::zero();
  int published = 0;
  // Ends when the stuck client is dropped. The cap of 3000 events, about 187 MiB of padding, makes
  // the test fail rather than run forever if that does not happen.
  for (; published < 3000 && hub_->SubscriberCount() == 2; ++published) {
    // Keeps the live client from falling behind and being dropped as well: with nothing received,
    // events 0 to 15 go out and event 16 waits for the first receipt.
    ASSERT_TRUE(WaitFor([&] { return received.load() + 16 > published; }, 20s));
    auto before = Clock::now();
    Publish(published, kPad);
    slowest = std::max(slowest, Clock::now() - before);
  }
  EXPECT_EQ(hub_->SubscriberCount(), 1u);
  EXPECT_LT(slowest, 2s);
  EXPECT_TRUE(stuck.WaitClosed(20s));

  // One more event after the drop shows that the live client is still served. If the loop ended at
  // 120, this sends number 120 and the reader must have counted 121.
  Publish(published++);
  hub_->Publish(NewEvent(0, "", "end"));
  reader.join();
  EXPECT_EQ(received.load(), published);
  EXPECT_EQ(leaves.load(), 2);
}

TEST_F(HubTest, AStoppedHubClosesItsQueuesAndSockets) {
  StartAll();
  WsClient c;
  ASSERT_TRUE(c.Connect(port_));
  EXPECT_EQ(c.Read(), kEmpty);
  StopHub();
  EXPECT_TRUE(c.WaitClosed(10s));
  EXPECT_EQ(hub_->SubscriberCount(), 0u);

  // Far more than the queue holds: producers return at once instead of waiting forever.
  auto producer = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) Publish(i);
  });
  // A future from std::async waits for its task when destroyed, so a producer that stayed blocked
  // would fail here and then hang the test.
  EXPECT_EQ(producer.wait_for(10s), std::future_status::ready);
  // A socket that arrives now is accepted by the server but closed instead of subscribed.
  WsClient late;
  ASSERT_TRUE(late.Connect(port_));
  EXPECT_TRUE(late.WaitClosed(10s));
}

TEST(Hub, AProducerWaitingOnAFullQueueIsReleasedWhenTheHubStops) {
  Hub hub;
  for (int i = 0; i < 10; ++i) hub.Publish(NewEvent(0, "", i));
  auto producer = std::async(std::launch::async, [&] { hub.Publish(NewEvent(0, "", 10)); });
  // Ten events fill the queue and nobody runs the hub, so the eleventh Publish must still be
  // waiting.
  EXPECT_EQ(producer.wait_for(200ms), std::future_status::timeout);
  std::stop_source stop;
  stop.request_stop();
  // Stop is already requested, so Run returns on this thread after closing the queue, which frees
  // the producer.
  hub.Run(stop.get_token());
  EXPECT_EQ(producer.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(hub.Subscribe(Subscriber{"late", nullptr}));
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
  // The counter rises after Publish returns, so 10 means that the eleventh call is still inside.
  EXPECT_EQ(published.load(), 10);
  // Destroyed before producer, being declared later: if the check below fails, stopping the hub
  // still frees a waiting Publish, and the producer's join can end.
  std::jthread runner([&](std::stop_token stop) { hub.Run(stop); });
  for (int i = 0; i < 200 && published.load() < 11; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(published.load(), 11);
}

// A socket whose queue throws on its first message.
class ThrowingOnce final : public WebSocketConnection {
 public:
  // Called on the hub's thread while the test polls Sent(), hence the mutex. The flag is set
  // before the throw, so the next call goes through, and the lock is released as the exception
  // leaves.
  bool Send(std::shared_ptr<const std::string> text, const OutboxLimit&) override {
    std::lock_guard lock(mu);
    if (!thrown) {
      thrown = true;
      throw std::runtime_error("queue broke");
    }
    sent.push_back(*text);
    return true;
  }
  void Close() override {}
  void ReadUntilClosed() override {}
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }

 private:
  std::mutex mu;
  bool thrown = false;
  std::vector<std::string> sent;
};

TEST(Hub, AFailureWhileHandlingAnElementIsReportedAndTheHubGoesOn) {
  std::promise<std::string> reported;
  base::SetFailureReporter([&](std::string_view where, std::string_view, const std::vector<std::string>&) {
    // A promise takes one value and throws on a second, so this counts on a single failure being
    // reported.
    reported.set_value(std::string(where));
  });
  Hub hub;
  std::jthread runner([&](std::stop_token stop) { hub.Run(stop); });
  auto conn = std::make_shared<ThrowingOnce>();
  ASSERT_TRUE(hub.Subscribe(Subscriber{"one", conn}));  // its join "" throws
  auto where = reported.get_future();
  ASSERT_EQ(where.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(where.get(), "event hub");
  hub.Publish(NewEvent(0, "", "after"));
  // The list holds "after" alone: the join that threw is not sent again, and the connection stays
  // subscribed.
  EXPECT_TRUE(WaitFor([&] { return conn->Sent() == std::vector<std::string>{"\"after\"\n"}; }));
  // The reporter refers to the local promise, so it must be gone before the test's variables are.
  base::SetFailureReporter(nullptr);
}

TEST(Hub, SocketUserNamesAre33CharactersOfTheMixedAlphabet) {
  std::string name = CreateRandSocketUser();
  ASSERT_EQ(name.size(), 33u);
  // Digits and the letters A to X in both cases make 58 characters; Y and Z do not occur.
  for (char c : name) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'X') || (c >= 'a' && c <= 'x')) << c;
  EXPECT_NE(name, CreateRandSocketUser());
}

}  // namespace
}  // namespace qvx::web
