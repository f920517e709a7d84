// The connection pool: its algorithm on counted stand-in clients (with a settable clock),
// and its limits under several threads with real Dovecot connections.
#include "net/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/dovecot/dovecot_server.hpp"

namespace qvx::net {
namespace {

using namespace std::chrono_literals;

// The counters live outside the clients because the pool destroys those; they are atomic because
// several threads dial and close.
struct Tally {
  std::atomic<int> dialled{0}, closed{0}, logged_out{0};
};

struct FakeClient {
  int id = 0;
  Tally* tally = nullptr;
  bool healthy = true;
  void Close() { ++tally->closed; }
  base::Status Logout() {
    ++tally->logged_out;
    return {};
  }
};

using FakePool = Pool<FakeClient>;

// The lambdas capture this, so a Fixture must stay where it was built. The tally is declared
// before the pool and so outlives it, since clients write to it through a pointer.
struct Fixture {
  Tally tally;
  std::shared_ptr<FakePool> pool = FakePool::Make();
  // Time stands still unless a test adds to it, which makes idle ages exact.
  FakePool::Clock::time_point now = FakePool::Clock::now();
  bool dial_fails = false;

  Fixture(int max_idle, int max_active, bool wait = false) {
    pool->MaxIdle = max_idle;
    pool->MaxActive = max_active;
    pool->Wait = wait;
    pool->EmailAddress = "test@example.org";
    pool->nowFunc = [this] { return now; };
    pool->Dial = [this]() -> base::Result<std::unique_ptr<FakeClient>> {
      // A failed dial returns before the counter moves, so ids and the dialled count cover only
      // clients that exist.
      if (dial_fails) return base::MakeError("dial tcp: connection refused");
      auto c = std::make_unique<FakeClient>();
      c->id = ++tally.dialled;
      c->tally = &tally;
      return c;
    };
  }
  PooledConnection<FakeClient> Borrow() {
    auto c = pool->Get();
    // The streamed message is evaluated only on failure, so error() is not called on a good
    // result.
    EXPECT_TRUE(c.ok()) << c.error().message;
    return c.ok() ? std::move(*c) : PooledConnection<FakeClient>();
  }
};

TEST(Pool, SixthReturnClosesTheOldestIdle) {
  // A limit of 0 means no limit, so six borrows must work with 0 just as with 8.
  for (int max_active : {0, 8}) {
    Fixture f(5, max_active);
    std::vector<PooledConnection<FakeClient>> borrowed;
    for (int i = 0; i < 6; ++i) borrowed.push_back(f.Borrow());
    EXPECT_EQ(f.pool->ActiveCount(), 6);
    for (auto& c : borrowed) EXPECT_TRUE(c.Close().ok());
    EXPECT_EQ(f.pool->IdleCount(), 5);
    // ActiveCount covers idle and borrowed connections together; closing the surplus one lowers it
    // from 6 to 5.
    EXPECT_EQ(f.pool->ActiveCount(), 5);
    EXPECT_EQ(f.tally.closed, 1);  // the first one returned
    // The newest return is reused first.
    auto again = f.Borrow();
    EXPECT_EQ(again->id, 6);
    EXPECT_EQ(f.tally.dialled, 6);
  }
}

TEST(Pool, ReturnsExactlyOnceOnEveryPath) {
  Fixture f(5, 2);
  {
    auto c = f.Borrow();
    EXPECT_TRUE(c.Close().ok());
    EXPECT_TRUE(c.Close().ok());  // a second Close does nothing
    EXPECT_FALSE(c);
  }
  EXPECT_EQ(f.pool->IdleCount(), 1);
  {
    auto c = f.Borrow();
    // Both objects are destroyed at the end of the block, without a Close. If the moved-from one
    // still returned the connection, the counts below would be off.
    auto moved = std::move(c);  // only the new owner returns it
  }
  EXPECT_EQ(f.pool->IdleCount(), 1);
  EXPECT_EQ(f.pool->ActiveCount(), 1);
  // A borrowed connection keeps its pool alive after every other owner let go.
  auto c = f.Borrow();
  std::weak_ptr<FakePool> weak = f.pool;
  f.pool.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_TRUE(c.Close().ok());
  // Close also drops the connection's hold on the pool, so the pool is gone although c itself
  // still exists.
  EXPECT_TRUE(weak.expired());
}

TEST(Pool, IdleTimeoutPrunesStaleConnectionsOldestFirst) {
  Fixture f(5, 0);
  f.pool->IdleTimeout = 3600s;
  auto a = f.Borrow(), b = f.Borrow(), c = f.Borrow();
  EXPECT_TRUE(a.Close().ok());
  f.now += 1800s;
  EXPECT_TRUE(b.Close().ok());
  EXPECT_TRUE(c.Close().ok());
  f.now += 1801s;  // a is stale (3601 s), b and c are not
  auto reused = f.Borrow();
  // c came back last, so it is reused first, while the same borrow prunes a from the old end and
  // leaves only b idle.
  EXPECT_EQ(reused->id, 3);
  EXPECT_EQ(f.tally.closed, 1);
  EXPECT_EQ(f.pool->IdleCount(), 1);
  f.now += 7200s;  // everything left is stale: closed, then a new dial
  // Idle age counts from the return, not from the dial, so the clock has to move once more before
  // this one is stale as well.
  EXPECT_TRUE(reused.Close().ok());
  f.now += 7200s;
  auto fresh = f.Borrow();
  EXPECT_EQ(fresh->id, 4);
  EXPECT_EQ(f.pool->IdleCount(), 0);
  EXPECT_EQ(f.pool->ActiveCount(), 1);
}

TEST(Pool, FailedBorrowTestClosesAndMovesOn) {
  Fixture f(5, 0);
  // It starts at the clock's epoch, so finding f.now in it later shows that the hook was called
  // with a time taken from nowFunc.
  FakePool::Clock::time_point seen_time{};
  f.pool->TestOnBorrow = [&](FakeClient& c, FakePool::Clock::time_point t) -> base::Status {
    seen_time = t;
    if (!c.healthy) return base::MakeError("Idle connection Not logged in.");
    return {};
  };
  auto a = f.Borrow(), b = f.Borrow();
  a->healthy = true;
  b->healthy = false;
  EXPECT_TRUE(a.Close().ok());
  EXPECT_TRUE(b.Close().ok());  // newest: tried first, fails
  auto got = f.Borrow();
  // Connection 2 fails its test and is closed, then 1 is tried and passes, all within one Get.
  EXPECT_EQ(got->id, 1);
  EXPECT_EQ(seen_time, f.now);
  EXPECT_EQ(f.tally.closed, 1);
  EXPECT_EQ(f.pool->ActiveCount(), 1);
}

TEST(Pool, FailedDialFreesItsSlot) {
  // With one slot in all, a failed dial that kept it would make the second Get fail as exhausted.
  Fixture f(5, 1);
  f.dial_fails = true;
  auto c = f.pool->Get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "dial tcp: connection refused");
  EXPECT_EQ(f.pool->ActiveCount(), 0);
  f.dial_fails = false;
  EXPECT_TRUE(f.pool->Get().ok());
}

TEST(Pool, ExhaustedWithoutWait) {
  Fixture f(5, 1, false);
  auto held = f.Borrow();
  auto c = f.pool->Get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "imapPool: connection pool exhausted");
}

TEST(Pool, WaitingBorrowerProceedsOnReturnAndGivesUpAfterItsWait) {
  Fixture f(5, 1, true);
  auto held = f.Borrow();
  std::atomic<int> got_id{0};
  std::thread waiter([&] {
    auto c = f.pool->Get();
    if (c.ok()) got_id = (*c)->id;
  });
  // This gives the waiter time to block inside Get. If it starts late, got_id is still 0 and the
  // test passes all the same.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(got_id, 0);
  EXPECT_TRUE(held.Close().ok());
  waiter.join();
  EXPECT_EQ(got_id, 1);  // the returned one, reused

  // Set only after the join, when no other thread is using the pool. The waiter's connection was
  // returned as its lambda ended, so the next Borrow finds it idle.
  f.pool->WaitTimeout = 150ms;
  auto again = f.Borrow();
  auto started = std::chrono::steady_clock::now();
  auto c = f.pool->Get();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, base::ErrorKind::kTimeout);
  // Only the lower bound is checked, as a busy machine may wake the thread late.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
}

TEST(Pool, RefusedReturnLogsOutAndLetsAWaiterDial) {
  Fixture f(5, 1, true);
  f.pool->TestState = [](FakeClient&) -> base::Status { return base::MakeError("Not logged in"); };
  auto held = f.Borrow();
  std::atomic<int> got_id{0};
  std::thread waiter([&] {
    auto c = f.pool->Get();
    if (c.ok()) got_id = (*c)->id;
  });
  std::this_thread::sleep_for(100ms);
  // A refused return is no error to the borrower: the client is logged out and its slot freed,
  // which lets the waiter dial.
  EXPECT_TRUE(held.Close().ok());
  waiter.join();
  EXPECT_EQ(f.tally.logged_out, 2);  // the held one, then the waiter's at its return
  EXPECT_EQ(got_id, 2);  // a new dial
  EXPECT_EQ(f.pool->IdleCount(), 0);
}

TEST(Pool, ManyThreadsStayWithinTheLimit) {
  Fixture f(2, 3, true);
  std::atomic<int> in_use{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto c = f.pool->Get();
        // A fatal assertion in a lambda leaves only that lambda, so ++done is skipped and the
        // check for 8 after the joins notices it.
        ASSERT_TRUE(c.ok());
        int now = ++in_use;
        int seen = most;
        // Keeps the maximum without a lock: a failed exchange reloads seen, and the loop ends once
        // the stored value is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Counted down before c is returned at the end of the loop body, so in_use never exceeds
        // what is really borrowed.
        --in_use;
      }
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 8);
  EXPECT_LE(most, 3);
  EXPECT_LE(f.pool->ActiveCount(), 3);
  EXPECT_EQ(f.pool->ActiveCount(), f.pool->IdleCount());  // nothing is borrowed any more
  // Each client dialled was either closed or is still counted by the pool, so none has leaked.
  EXPECT_EQ(f.tally.dialled - f.tally.closed, f.pool->ActiveCount());
}

TEST(Pool, RealConnectionsUnderSeveralThreads) {
  std::string error;
  auto server = testing::DovecotServer::Start(&error);
  ASSERT_NE(server, nullptr) << error;
  auto pool = ImapPool::Make();
  std::atomic<int> dials{0};
  // MaxIdle is above MaxActive, so no connection is closed for being surplus, which would upset
  // the dial count below.
  pool->MaxIdle = 5;
  pool->MaxActive = 3;
  pool->Wait = true;
  pool->EmailAddress = "alice@example.org";
  pool->Dial = [&]() -> base::Result<std::unique_ptr<imap::ImapClient>> {
    ++dials;
    imap::ClientOptions o;
    o.host = "localhost";
    o.port = server->imaps_port();
    o.tls.ca_file = server->ca_file();
    auto c = imap::ImapClient::Dial(o);
    if (!c) return c.error();
    // The login is part of dialling, so a client enters the pool already authenticated.
    if (auto st = (*c)->Login("alice", "alicepw"); !st) return st.error();
    return std::move(*c);
  };
  pool->TestOnBorrow = [](imap::ImapClient& c, auto) -> base::Status {
    auto mb = c.Examine("INBOX");
    if (!mb) return mb.error();
    return {};
  };
  pool->TestState = [](imap::ImapClient& c) -> base::Status {
    // Both states are fine on return: a client is authenticated after its login and selected once
    // Examine has opened a mailbox.
    if (c.State() != imap::ConnState::kAuthenticated && c.State() != imap::ConnState::kSelected)
      return base::MakeError("Not logged in");
    return {};
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto c = pool->Get();
        if (!c.ok() || !(*c)->Noop().ok()) ++failures;
        // This closes the client, not the borrow. The wrapper still returns it at the end of the
        // loop body, where TestState refuses it and the slot becomes free.
        if (t == 0 && i == 0 && c.ok()) (*c)->Close();  // a broken one is not kept
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool->ActiveCount(), 3);
  EXPECT_EQ(pool->ActiveCount(), pool->IdleCount());
  EXPECT_LE(dials, 4);  // three at most at a time, one more to replace the broken one
}

}  // namespace
}  // namespace qvx::net
