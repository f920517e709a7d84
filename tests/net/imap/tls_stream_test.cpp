// The transport against a real Dovecot (TLS, STARTTLS, verification) and small local
// listeners (deadlines, framing, interrupts).
#include "net/tls_stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "net/xoauth2.hpp"
#include "support/dovecot/dovecot_server.hpp"

namespace qvx::net {
namespace {

using namespace std::chrono_literals;
using testing::DovecotServer;

// A listening socket on a free loopback port; connections queue in the backlog and are
// never answered unless the test accepts them.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 in the zeroed address, which asks the kernel for any free one, so tests do
    // not depend on a fixed port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Only the bound socket knows which port the kernel picked; getsockname writes it back into
    // addr in network byte order.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ::listen(fd, 8);
  }
  // Closes whatever fd holds by then, so a test may close the listening socket itself and put
  // another one in its place.
  ~Listener() { ::close(fd); }
  // Accepts one connection, sends `data`, then closes it when `close_after` is set.
  std::jthread Serve(std::string data, bool close_after) {
    // The thread uses this, so the Listener must outlive the returned jthread, whose destructor
    // joins. Tests declare listener, thread and stream in that order; destruction runs in reverse,
    // so the client's end goes first and the read loop below can finish.
    return std::jthread([this, data = std::move(data), close_after] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (close_after) {
        ::close(c);
        return;
      }
      char buf[64];
      // Discards what the client sends and holds the connection open until the client closes it or
      // the read fails.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
};

// Options for an unencrypted loopback connection. A test shortens io when it expects a time-out
// (200 ms) and lengthens it when something else has to end the wait (30 s).
DialOptions Plain(int port, std::chrono::milliseconds io = 5s) {
  DialOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.transport = Transport::kPlain;
  o.deadlines.io = io;
  return o;
}

class TlsStreamDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // release() gives the server to a raw static pointer shared by the whole suite, so
    // TearDownTestSuite has to delete it.
    server_ = DovecotServer::Start(&error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() { delete server_; }

  // Leaves tls.server_name unset, so the dialled host is also the name the certificate has to
  // match; tests that want another name set it themselves.
  DialOptions Tls(std::string host = "localhost") const {
    DialOptions o;
    o.host = std::move(host);
    o.port = server_->imaps_port();
    o.transport = Transport::kTls;
    o.tls.ca_file = server_->ca_file();
    o.deadlines.io = 10s;
    return o;
  }
  static DovecotServer* server_;
};
DovecotServer* TlsStreamDovecot::server_ = nullptr;

TEST_F(TlsStreamDovecot, ImplicitTlsVerifiesChainAndName) {
  // The certificate has to cover the address form as well as the DNS name.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto s = TlsStream::Dial(Tls(host));
    ASSERT_TRUE(s.ok()) << host << ": " << s.error().message;
    EXPECT_TRUE((*s)->IsTls());
    EXPECT_FALSE((*s)->TlsProtocol().empty());
    auto greeting = (*s)->ReadLine(8192);
    ASSERT_TRUE(greeting.ok()) << greeting.error().message;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(greeting->rfind("* OK", 0), 0u) << *greeting;
  }
}

TEST_F(TlsStreamDovecot, RefusesUnknownCaAndWrongNameUnlessTold) {
  auto untrusted = Tls();
  // Without the CA file the chain ends in an authority the client does not know, while the host
  // name is still right.
  untrusted.tls.ca_file.clear();
  auto s = TlsStream::Dial(untrusted);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, base::ErrorKind::kTls);
  EXPECT_NE(s.error().message.find("certificate verify failed"), std::string::npos) << s.error().message;

  auto wrong_name = Tls();
  // Here the CA is known and only the name differs, so the failure shows that the name is checked
  // apart from the chain.
  wrong_name.tls.server_name = "mail.example.org";
  s = TlsStream::Dial(wrong_name);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, base::ErrorKind::kTls);

  auto any = Tls("127.0.0.1");
  any.tls.ca_file.clear();
  any.tls.server_name = "mail.example.org";
  // Both faults at once, unknown CA and wrong name, are let through by this flag; reading the
  // greeting shows that the session then carries data.
  any.tls.accept_any_certificate = true;
  s = TlsStream::Dial(any);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_TRUE((*s)->ReadLine(8192).ok());
}

TEST_F(TlsStreamDovecot, ExtraCaFileSettingAppliesToEveryConnection) {
  auto o = Tls();
  o.tls.ca_file.clear();
  ::setenv("QVX_EXTRA_CA_FILE", server_->ca_file().c_str(), 1);
  // The variable is unset right after each dial and before the assertion, because a failing ASSERT
  // returns at once and would leave the setting to later tests.
  auto s = TlsStream::Dial(o);
  ::unsetenv("QVX_EXTRA_CA_FILE");
  ASSERT_TRUE(s.ok()) << s.error().message;

  ::setenv("QVX_EXTRA_CA_FILE", "/nonexistent/ca.pem", 1);
  // A CA file that cannot be loaded fails the dial and is named in the message; it is not silently
  // skipped.
  s = TlsStream::Dial(o);
  ::unsetenv("QVX_EXTRA_CA_FILE");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message.find("/nonexistent/ca.pem"), std::string::npos);
}

TEST_F(TlsStreamDovecot, VersionLimits) {
  auto o = Tls();
  o.tls.max_version = TlsVersion::kTls1_2;
  auto s = TlsStream::Dial(o);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ((*s)->TlsProtocol(), "TLSv1.2");

  // Lifts the 1.2 cap again, so that only the lower bound applies to the second dial.
  o.tls.max_version = TlsVersion::kDefault;
  o.tls.min_version = TlsVersion::kTls1_3;
  s = TlsStream::Dial(o);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ((*s)->TlsProtocol(), "TLSv1.3");
}

TEST_F(TlsStreamDovecot, StartTlsUpgradesPlainConnection) {
  auto s = TlsStream::Dial(Plain(server_->imap_port()));
  ASSERT_TRUE(s.ok()) << s.error().message;
  TlsStream& stream = **s;
  // The greeting must be consumed first, or it would be taken for the answer to STARTTLS.
  ASSERT_TRUE(stream.ReadLine(8192).ok());
  ASSERT_TRUE(stream.Write("a1 STARTTLS\r\n").ok());
  auto answer = stream.ReadLine(8192);
  ASSERT_TRUE(answer.ok());
  ASSERT_EQ(answer->rfind("a1 OK", 0), 0u) << *answer;
  TlsOptions tls;
  tls.server_name = "localhost";
  tls.ca_file = server_->ca_file();
  auto st = stream.StartTls(tls);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_TRUE(stream.IsTls());
  // A full command and reply after the handshake shows that both directions work over TLS.
  ASSERT_TRUE(stream.Write("a2 NOOP\r\n").ok());
  answer = stream.ReadLine(8192);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->rfind("a2 OK", 0), 0u) << *answer;
}

TEST(TlsStream, StartTlsRefusesBytesReceivedBeforeTheHandshake) {
  Listener l;
  auto server = l.Serve("a1 OK Begin TLS\r\n* injected\r\n", false);
  auto s = TlsStream::Dial(Plain(l.port));
  ASSERT_TRUE(s.ok());
  // Gives both lines time to arrive, so the second is already there when the first is read.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*s)->ReadLine(100).ok());
  // The second line came in clear text. If it were kept, it would later be read as if it had
  // arrived under TLS, so the upgrade fails and the connection is closed.
  auto st = (*s)->StartTls(TlsOptions{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, base::ErrorKind::kTls);
  EXPECT_FALSE((*s)->IsOpen());
}

TEST(TlsStream, LinesLiteralsAndLimits) {
  Listener l;
  const std::string long_line(300, 'x');
  auto server = l.Serve("first\r\nbare\n\r\n0123456789tail\r\n" + long_line + "\r\n", true);
  auto s = TlsStream::Dial(Plain(l.port));
  ASSERT_TRUE(s.ok()) << s.error().message;
  TlsStream& stream = **s;
  EXPECT_EQ(stream.ReadLine(100).value_or("?"), "first");
  // A bare LF ends a line as well as CR LF does. The fallback "?" keeps a failed read apart from
  // an empty line.
  EXPECT_EQ(stream.ReadLine(100).value_or("?"), "bare");
  EXPECT_EQ(stream.ReadLine(100).value_or("?"), "");
  std::string literal = "pre:";
  // Appends exactly ten bytes to what the string already holds and leaves the rest, "tail", for
  // the next ReadLine.
  ASSERT_TRUE(stream.ReadExact(10, literal).ok());
  EXPECT_EQ(literal, "pre:0123456789");
  // The limit is inclusive and does not count the line end: four characters fit a limit of 4.
  EXPECT_EQ(stream.ReadLine(4).value_or("?"), "tail");
  auto too_long = stream.ReadLine(100);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind, base::ErrorKind::kProtocol);
}

TEST(TlsStream, PeerClosingIsReported) {
  Listener l;
  auto server = l.Serve("partial", true);
  auto s = TlsStream::Dial(Plain(l.port));
  ASSERT_TRUE(s.ok());
  // The seven bytes have no line end, so the close is reported as an error and the fragment is not
  // returned as a line.
  auto line = (*s)->ReadLine(100);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().kind, base::ErrorKind::kClosed);
  // Writing to a connection the peer closed fails instead of killing the process.
  base::Status st;
  // The first writes may succeed, since the kernel only buffers them until the peer's reset
  // arrives. Up to 50 writes of 64 KiB, about 3.2 MB, give the failure time to show.
  for (int i = 0; i < 50 && st.ok(); ++i) st = (*s)->Write(std::string(65536, 'x'));
  EXPECT_FALSE(st.ok());
}

TEST(TlsStream, SilentServerHitsDeadlines) {
  Listener l;  // never accepts: the kernel completes the connection, nobody answers
  auto s = TlsStream::Dial(Plain(l.port, 200ms));
  ASSERT_TRUE(s.ok());
  auto started = std::chrono::steady_clock::now();
  auto line = (*s)->ReadLine(100);
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().kind, base::ErrorKind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  auto tls = Plain(l.port);
  tls.transport = Transport::kTls;
  // TCP connects through the backlog, but the handshake gets no answer. The io deadline is still 5
  // s here, so the short handshake deadline is the one under test.
  tls.deadlines.handshake = 200ms;
  auto t = TlsStream::Dial(tls);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, base::ErrorKind::kTimeout);
}

TEST(TlsStream, ConnectFailures) {
  Listener l;
  int port = l.port;
  ::close(l.fd);
  // A fresh descriptor also gives the Listener's destructor something of its own to close, instead
  // of a number that may have been reused.
  l.fd = ::socket(AF_INET, SOCK_STREAM, 0);  // the port is closed now
  auto s = TlsStream::Dial(Plain(port));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, base::ErrorKind::kNetwork);

  auto bad_host = Plain(port);
  // The .invalid domain is reserved and does not resolve; a failed lookup has the same error kind
  // as a refused connection.
  bad_host.host = "no-such-host.invalid";
  s = TlsStream::Dial(bad_host);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, base::ErrorKind::kNetwork);
}

TEST(TlsStream, InterruptEndsAWaitAtOnce) {
  Listener l;
  auto s = TlsStream::Dial(Plain(l.port, 30s));
  ASSERT_TRUE(s.ok());
  TlsStream& stream = **s;
  // Running out of time is not an error for WaitReadable: it succeeds with false.
  auto idle = stream.WaitReadable(50ms);
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(*idle);

  // Declared after the stream, so it is joined before the stream it refers to is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stream.Interrupt();
  });
  auto started = std::chrono::steady_clock::now();
  auto wait = stream.WaitReadable(30s);
  ASSERT_FALSE(wait.ok());
  EXPECT_EQ(wait.error().kind, base::ErrorKind::kInterrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto again = stream.WaitReadable(30s);  // still interrupted until cleared
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, base::ErrorKind::kInterrupted);
  stream.ClearInterrupt();
  // The fallback true makes an error fail the check too; only a plain time-out gives false.
  EXPECT_FALSE(stream.WaitReadable(10ms).value_or(true));
}

// The keepalive settings of this process's socket connected to `port`: {on, idle, interval,
// count}, or {} when there is no such socket.
std::vector<int> KeepAliveOfSocketTo(int port) {
  // Walks the process's own descriptors, so the values come from the kernel and not from the
  // stream's own account.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Files and listening sockets have no peer and are passed over. The accepted socket in this
    // same process has the client's port as its peer, so only the client's socket matches.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
        ntohs(peer.sin_port) != port)
      continue;
    std::vector<int> values;
    const std::pair<int, int> options[] = {{SOL_SOCKET, SO_KEEPALIVE},
                                           {IPPROTO_TCP, TCP_KEEPIDLE},
                                           {IPPROTO_TCP, TCP_KEEPINTVL},
                                           {IPPROTO_TCP, TCP_KEEPCNT}};
    for (auto [level, name] : options) {
      // Stays -1 if the option cannot be read, which makes the comparison in the test fail.
      int v = -1;
      socklen_t vlen = sizeof v;
      ::getsockopt(fd, level, name, &v, &vlen);
      values.push_back(v);
    }
    return values;
  }
  return {};
}

TEST(TlsStream, KeepAliveIsSetOnConnectOrLater) {
  Listener l;
  // Sends nothing; the thread only accepts the connection and holds it open.
  auto server = l.Serve("", false);
  auto o = Plain(l.port);
  o.keepalive = KeepAlive{std::chrono::seconds(45), std::chrono::seconds(10), 4};
  auto s = TlsStream::Dial(o);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(KeepAliveOfSocketTo(l.port), (std::vector<int>{1, 45, 10, 4}));

  ASSERT_TRUE((*s)->SetKeepAlive(KeepAlive{std::chrono::seconds(60), std::chrono::seconds(20), 3}).ok());
  EXPECT_EQ(KeepAliveOfSocketTo(l.port), (std::vector<int>{1, 60, 20, 3}));
  // An idle time of zero is refused.
  EXPECT_FALSE((*s)->SetKeepAlive(KeepAlive{std::chrono::seconds(0), std::chrono::seconds(20), 3}).ok());
  (*s)->Close();
  auto closed = (*s)->SetKeepAlive(KeepAlive{});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().kind, base::ErrorKind::kClosed);
}

TEST(Xoauth2, InitialResponse) {
  // This function returns base64 text, whereas the SASL client's initial response for the same
  // mechanism is the raw bytes.
  EXPECT_EQ(Xoauth2InitialResponse("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
}

}  // namespace
}  // namespace qvx::net
