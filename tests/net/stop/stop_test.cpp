// What ends a network call before its deadline: the stop of the calling thread's work, and the
// end of all network calls at Quit. Every call here waits on a peer that never answers and
// allows itself a minute; each must end with "stopped" instead.
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <thread>

#include "base/stop.hpp"
#include "jobs/silent_peer.hpp"
#include "net/network_stop.hpp"
#include "net/pool.hpp"
#include "net/tls_stream.hpp"

namespace qvx::net {
namespace {

using namespace std::chrono_literals;

// Each phase gets 60 seconds while the tests wait about 100 ms, so a call that ends with "stopped"
// was not ended by its own deadline.
DialOptions Silent(int port, Transport transport = Transport::kPlain) {
  DialOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.transport = transport;
  o.deadlines = Deadlines{60s, 60s, 60s};
  return o;
}

// The ASSERT leaves only this helper, so error() is never read from an ok status and the calling
// test still runs on to its own cleanup.
void ExpectStopped(const base::Status& st, const std::string& what) {
  ASSERT_FALSE(st.ok()) << what;
  EXPECT_EQ(st.error().kind, base::ErrorKind::kInterrupted) << what << ": " << st.error().message;
  EXPECT_TRUE(st.error().message.ends_with("stopped")) << what << ": " << st.error().message;
}

// Runs `call` on a thread whose work has a stop, requests that stop once the call had time to
// block, and gives back what the call returned.
base::Status RunAndStop(const std::function<base::Status()>& call) {
  std::stop_source source;
  base::Status result;
  // The scope is opened inside the worker because a stop applies to the thread that holds it;
  // opened in the test's thread it would not reach the call.
  std::thread worker([&] {
    const base::StopScope scope(source.get_token());
    result = call();
  });
  std::this_thread::sleep_for(100ms);
  // If a slow machine has not let the call block by now, the result is the same: a call that
  // starts on a stopped thread is refused with "stopped" too.
  source.request_stop();
  // The join comes before result is read: it makes the worker's plain write visible and keeps the
  // captured locals alive until the thread is done.
  worker.join();
  return result;
}

struct Case {
  const char* what;
  std::function<base::Status(int port)> call;
};

TEST(NetworkStop, TheStopOfTheThreadsWorkEndsEveryKindOfWait) {
  const Case cases[] = {
      {"read", [](int port) -> base::Status {
         auto s = TlsStream::Dial(Silent(port));
         if (!s) return s.error();
         auto line = (*s)->ReadLine(100);
         // An unexpected success is turned into an error whose message does not end in "stopped",
         // so ExpectStopped fails and prints what happened.
         return line ? base::MakeError("the peer spoke") : base::Status(line.error());
       }},
      {"read of a literal", [](int port) -> base::Status {
         auto s = TlsStream::Dial(Silent(port));
         if (!s) return s.error();
         std::string out;
         return (*s)->ReadExact(10, out);
       }},
      {"write into a full connection", [](int port) -> base::Status {
         auto s = TlsStream::Dial(Silent(port));
         if (!s) return s.error();
         const std::string chunk(1 << 20, 'x');
         // The first writes may succeed while the socket buffers still have room. Repeating 1 MiB
         // chunks fills them until a write has to wait, and a failed write is the only way out of
         // the loop.
         for (;;) {
           if (auto st = (*s)->Write(chunk); !st) return st;
         }
       }},
      {"TLS handshake", [](int port) -> base::Status {
         // With kTls the handshake is part of Dial, so the stop has to surface as Dial's own
         // error.
         auto s = TlsStream::Dial(Silent(port, Transport::kTls));
         return s ? base::MakeError("handshake done") : base::Status(s.error());
       }},
      {"wait for input", [](int port) -> base::Status {
         auto s = TlsStream::Dial(Silent(port));
         if (!s) return s.error();
         auto ready = (*s)->WaitReadable(60s);
         return ready ? base::MakeError("input or no wait") : base::Status(ready.error());
       }},
      {"IMAP greeting", [](int port) { return test::CallSilentPeer(test::PeerCall::kImap, port); }},
      {"SMTP greeting", [](int port) { return test::CallSilentPeer(test::PeerCall::kSmtp, port); }},
      {"HTTP answer", [](int port) { return test::CallSilentPeer(test::PeerCall::kHttp, port); }},
  };
  for (const Case& c : cases) {
    // Each case has its own peer, so a connection left by one cannot affect the next. RunAndStop
    // joins its worker before the peer is destroyed.
    test::SilentPeer peer;
    ExpectStopped(RunAndStop([&] { return c.call(peer.port()); }), c.what);
  }
}

TEST(NetworkStop, AStoppedThreadOpensNothingAndOtherThreadsAreUntouched) {
  test::SilentPeer peer;
  std::stop_source source;
  // The stop is requested before the scope opens, so the calls below find it already set and never
  // get to wait.
  source.request_stop();
  {
    const base::StopScope scope(source.get_token());
    auto s = TlsStream::Dial(Silent(peer.port()));
    // A successful dial becomes an ok status, which ExpectStopped rejects.
    ExpectStopped(s ? base::Status() : base::Status(s.error()), "dial");
    ExpectStopped(test::CallSilentPeer(test::PeerCall::kHttp, peer.port()), "HTTP");
  }
  // Outside the scope, and on a thread of its own, a call waits for its own deadline.
  auto s = TlsStream::Dial(Silent(peer.port()));
  ASSERT_TRUE(s.ok()) << s.error().message;
  // Only a wait that times out gives false here; both input and an error come out as true and fail
  // the check.
  EXPECT_FALSE((*s)->WaitReadable(50ms).value_or(true));
  std::thread other([&] {
    auto t = TlsStream::Dial(Silent(peer.port()));
    ASSERT_TRUE(t.ok()) << t.error().message;
  });
  other.join();
}

// This switch covers the whole process, so it has to be turned back before the test ends or the
// tests after it would be refused their calls.
TEST(NetworkStop, TheEndOfAllNetworkCallsEndsWaitsOnEveryThreadAndRefusesNewOnes) {
  test::SilentPeer peer;
  base::Status read, http;
  std::thread reader([&] {
    auto s = TlsStream::Dial(Silent(peer.port()));
    if (!s) {
      read = s.error();
      return;
    }
    auto line = (*s)->ReadLine(100);
    read = line ? base::MakeError("the peer spoke") : base::Status(line.error());
  });
  std::thread fetcher([&] { http = test::CallSilentPeer(test::PeerCall::kHttp, peer.port()); });
  std::this_thread::sleep_for(100ms);
  // Neither thread holds a StopScope, so only this call can end their waits early.
  StopAllNetworkCalls();
  reader.join();
  fetcher.join();
  ExpectStopped(read, "read");
  ExpectStopped(http, "HTTP");
  ExpectStopped(test::CallSilentPeer(test::PeerCall::kSmtp, peer.port()), "SMTP after the end");
  ResumeNetworkCalls();
  auto s = TlsStream::Dial(Silent(peer.port()));
  EXPECT_TRUE(s.ok());
}

// A client that needs no network, which leaves the pool's own wait as the only thing that can
// block.
struct NoClient {
  void Close() {}
  base::Status Logout() { return {}; }
};

TEST(NetworkStop, ABorrowerWaitingForAFreeConnectionIsStopped) {
  auto pool = Pool<NoClient>::Make();
  pool->MaxIdle = 1;
  pool->MaxActive = 1;
  pool->Wait = true;
  pool->WaitTimeout = 60s;
  pool->Dial = []() -> base::Result<std::unique_ptr<NoClient>> { return std::make_unique<NoClient>(); };
  // This borrower takes the single slot and keeps it, so the second Get has to wait instead of
  // dialing.
  auto held = pool->Get();
  ASSERT_TRUE(held.ok());
  ExpectStopped(RunAndStop([&]() -> base::Status {
                  auto second = pool->Get();
                  return second ? base::MakeError("got a second connection") : base::Status(second.error());
                }),
                "pool wait");
  // The stopped borrower must leave the count at 1. Had it kept a place, the Get after the Close
  // would wait for a slot that never comes free.
  EXPECT_EQ(pool->ActiveCount(), 1);
  ASSERT_TRUE(held->Close().ok());
  EXPECT_TRUE(pool->Get().ok());  // the slot is still there
}

}  // namespace
}  // namespace qvx::net
