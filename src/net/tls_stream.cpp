/*
 * Gives blocking-style calls over a non-blocking TCP socket, plain or under TLS: an operation is
 * tried first, and when it would block the thread waits in WaitFd and tries again. Dial resolves,
 * connects, sets keepalive and, if asked, runs the TLS handshake; StartTls does that last step
 * later on a plain connection. Received bytes gather in one buffer that ReadLine, ReadExact and
 * WaitReadable share, so these calls can be mixed without losing input. Two eventfds sit beside
 * the socket in the poll, which lets a stop or an interrupt from another thread end a wait.
 * Contexts are shared across the process, while the connection's other state lives in Impl.
 */
#include "net/tls_stream.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/network_calls.hpp"
#include "base/settings.hpp"
#include "net/network_stop.hpp"

namespace qvx::net {

using base::Error;
using base::MakeError;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

namespace {

// The step by which the receive buffer grows, and the least consumed prefix worth moving out of a
// buffer still in use.
constexpr std::size_t kChunk = 16 * 1024;

Error NetError(std::string message) { return MakeError(std::move(message), base::ErrorKind::kNetwork); }
Error Timeout(std::string message) { return MakeError(std::move(message), base::ErrorKind::kTimeout); }
Error StoppedError(const std::string& host) { return MakeError("connection to " + host + " stopped", base::ErrorKind::kInterrupted); }

// Adds one to the counter, which makes the descriptor readable. Signals sent before a drain merge
// into one, and a failed write can be ignored: a full counter is readable already.
void SignalEventFd(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// One read sets the counter back to zero however many signals were added. The descriptors are
// non-blocking, so this returns at once when nothing is pending.
void DrainEventFd(int fd) {
  std::uint64_t value = 0;
  [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

std::string Errno(int e) { return std::strerror(e); }

// The newest OpenSSL error text, or the fallback when the queue is empty.
std::string OpenSslError(std::string_view fallback) {
  // ERR_get_error hands out the oldest entry first, so the loop empties the thread's queue and
  // keeps the last code it saw.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

// Zero stands for kDefault: MakeContext then sets no bound and leaves the library's own in force.
int ToOpenSsl(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls1_0: return TLS1_VERSION;
    case TlsVersion::kTls1_1: return TLS1_1_VERSION;
    case TlsVersion::kTls1_2: return TLS1_2_VERSION;
    case TlsVersion::kTls1_3: return TLS1_3_VERSION;
    case TlsVersion::kDefault: break;
  }
  return 0;
}

// The buffer has the size of an IPv6 address, which also holds the four bytes of an IPv4 one.
// Handshake uses the answer to choose between host name and address checks.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer that hangs up must give an error, not
// a SIGPIPE that ends the whole process.
int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  // Handshake stores the descriptor itself in the BIO's data pointer. The BIO does not own it.
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  // Without the retry flag OpenSSL would take a full send buffer for a broken connection, and
  // SSL_get_error would not answer WANT_WRITE.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

// The counterpart of BioWrite. At the end of the stream recv gives 0 and no retry flag is set, so
// OpenSSL sees an end and does not ask for more input.
int BioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::recv(fd, data, static_cast<std::size_t>(length), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes its BIO after handshake messages and takes a zero for failure. Nothing is
// buffered here, so the flush has succeeded already; other requests get zero.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// BIO_read and BIO_write refuse a BIO that is not marked as initialised. There is no destroy
// callback, so freeing the BIO leaves the socket open for CloseConnection to close.
int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Built on the first call, which the language guards against concurrent callers, and kept for the
// life of the process because live BIOs point to it.
BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qvx socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// The caller owns the one reference of the context returned; on failure `fail` frees it before the
// error goes out.
Result<SSL_CTX*> MakeContext(const TlsOptions& options) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return MakeError("TLS setup failed: " + OpenSslError("SSL_CTX_new"), base::ErrorKind::kTls);
  auto fail = [&](std::string message) -> Result<SSL_CTX*> {
    SSL_CTX_free(ctx);
    return MakeError(std::move(message), base::ErrorKind::kTls);
  };
  if (int v = ToOpenSsl(options.min_version); v != 0 && !SSL_CTX_set_min_proto_version(ctx, v))
    return fail("TLS setup failed: minimum version refused");
  if (int v = ToOpenSsl(options.max_version); v != 0 && !SSL_CTX_set_max_proto_version(ctx, v))
    return fail("TLS setup failed: maximum version refused");
  // Partial writes let SSL_write return after some of the data, which WriteAll then drops from its
  // view. The second mode lets a retried write come from another address, as long as the content
  // is the same.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Returns before any roots are loaded, so a CA file that cannot be read does not matter to this
  // kind of context.
  if (options.accept_any_certificate) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (!SSL_CTX_set_default_verify_paths(ctx)) return fail("TLS setup failed: " + OpenSslError("no system roots"));
  // These files add to the system's roots. One that is named but cannot be loaded fails the
  // context, rather than leaving a root out unnoticed.
  for (const std::string& file : {base::Setting("QVX_EXTRA_CA_FILE", ""), options.ca_file}) {
    if (file.empty()) continue;
    if (!SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr))
      return fail("cannot load CA file " + file + ": " + OpenSslError("unreadable"));
  }
  return ctx;
}

// Building a context loads the system's roots, which costs more CPU than the handshake:
// contexts are kept per configuration and shared (OpenSSL allows SSL_new on one context from
// several threads). The caller gets its own reference.
Result<SSL_CTX*> SharedContext(const TlsOptions& options) {
  // Every option MakeContext reads must be part of the key, or two configurations would share one
  // context. The server name is left out because Handshake sets it on each SSL object.
  const std::string key = std::to_string(options.accept_any_certificate) + "|" +
                          std::to_string(static_cast<int>(options.min_version)) + "|" +
                          std::to_string(static_cast<int>(options.max_version)) + "|" +
                          base::Setting("QVX_EXTRA_CA_FILE", "") + "|" + options.ca_file;
  static std::mutex mu;  // guards contexts
  static auto* contexts = new std::map<std::string, SSL_CTX*>();  // kept for the life of the process
  // Held while the context is built, so threads that ask for the same new key at once wait and
  // then share a single context.
  std::lock_guard lock(mu);
  if (auto it = contexts->find(key); it != contexts->end()) {
    SSL_CTX_up_ref(it->second);
    return it->second;
  }
  auto made = MakeContext(options);
  if (!made) return made.error();  // failures are not kept: a CA file may appear later
  // The new context has one reference and this adds a second: one stays with the map, the other
  // goes to the caller. When Handshake frees its own, the cached context lives on.
  SSL_CTX_up_ref(*made);
  contexts->emplace(key, *made);
  return *made;
}

}  // namespace

// The connection is open while fd is not negative, and reads and writes go through TLS once ssl is
// set. CloseConnection resets both, and can be called again at no harm.
struct TlsStream::Impl {
  std::string host;
  int port = 0;
  int fd = -1;
  int wake_fd = -1;  // an eventfd: readable while an interrupt is pending
  int stop_fd = -1;  // an eventfd: readable once a stop of the current call fired
  SSL* ssl = nullptr;
  // Not the same as ssl being set: during a handshake ssl exists while this is still false, and
  // CloseConnection then sends no close_notify.
  bool tls_established = false;
  Deadlines deadlines;
  std::optional<Clock::time_point> deadline_at;  // bounds every read and write wait when set
  std::string buffer;  // received, not yet consumed: buffer[pos, size)
  std::size_t pos = 0;

  ~Impl() {
    CloseConnection();
    if (wake_fd >= 0) ::close(wake_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Connect calls this between addresses, and the destructor once more at the end. The receive
  // buffer is left alone, so lines that arrived before the close can still be read.
  void CloseConnection() {
    if (ssl != nullptr) {
      if (tls_established && fd >= 0) {
        ERR_clear_error();
        SSL_shutdown(ssl);  // one try at close_notify; the socket is non-blocking
      }
      // Also frees the BIO. The socket has to stay open until here because SSL_shutdown writes
      // through it.
      SSL_free(ssl);
      ssl = nullptr;
    }
    tls_established = false;
    if (fd >= 0) ::close(fd);
    fd = -1;
    // OpenSSL's error queue belongs to the thread, not the connection, so leftovers of the
    // shutdown could be blamed on another stream.
    ERR_clear_error();
  }

  std::size_t Buffered() const { return buffer.size() - pos; }

  Status ApplyKeepAlive(const KeepAlive& k) {
    if (fd < 0) return MakeError("connection is closed", base::ErrorKind::kClosed);
    // Checked before the narrowing to int below, and before any socket option changes.
    if (k.idle.count() < 1 || k.interval.count() < 1 || k.count < 1 || k.idle.count() > INT32_MAX ||
        k.interval.count() > INT32_MAX)
      return NetError("keepalive timings must be positive");
    // The kernel counts idle and interval in seconds. With idle 60, interval 10 and count 5, a
    // peer that falls silent is given up after about 60 + 5 * 10 = 110 seconds.
    const int on = 1;
    const int idle = static_cast<int>(k.idle.count());
    const int interval = static_cast<int>(k.interval.count());
    const int count = k.count;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
      return NetError("keepalive on the connection to " + host + " refused: " + Errno(errno));
    return {};
  }

  // Waits until fd is ready for `events`, the deadline passes, the thread's work or every
  // network call is stopped, or, when interruptible, an interrupt arrives. Returns true when
  // ready, false on time-out.
  Result<bool> WaitFd(short events, Clock::time_point deadline, bool interruptible = false) {
    // The drain must come before the waker is registered; the other way round it could erase a
    // stop meant for this very wait.
    DrainEventFd(stop_fd);  // a stop of an earlier call on another thread does not count
    StopWaker waker([fd = stop_fd] { SignalEventFd(fd); });
    for (;;) {
      // Worked out anew in each round, so signals and early wake-ups do not lengthen the wait. The
      // cast drops fractions: with 0.7 ms left poll gets 0, and the loop turns until the deadline
      // has really passed.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A negative time-out would make poll wait for ever. With zero it still looks once, so a
      // socket that is ready at the deadline counts as ready.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd fds[3] = {{fd, events, 0}, {stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int ms = left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
      // Without `interruptible` the third entry is not polled, so a pending interrupt stays
      // untouched for the next WaitReadable.
      int n = ::poll(fds, interruptible ? 3 : 2, ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return NetError("poll failed: " + Errno(errno));
      }
      // Tested before the socket, so a stop wins even when data is ready as well.
      if (fds[1].revents != 0) return StoppedError(host);
      if (interruptible && fds[2].revents != 0) return MakeError("connection to " + host + " interrupted", base::ErrorKind::kInterrupted);
      if (n == 0) {
        if (Clock::now() >= deadline) return false;
        continue;  // poll woke early (millisecond rounding)
      }
      return true;  // ready, or an error/hang-up that the next call reports
    }
  }

  // Two limits apply and the earlier wins: with io at 60 s and deadline_at 5 s away, the wait
  // lasts 5 s. The io limit starts afresh with each wait, while deadline_at does not move; once it
  // has passed, this fails without polling.
  Status WaitIo(short events, const char* what) {
    const auto now = Clock::now();
    if (deadline_at && now >= *deadline_at) return Timeout(std::string(what) + " " + host + " did not finish in time");
    auto until = now + deadlines.io;
    if (deadline_at && *deadline_at < until) until = *deadline_at;
    auto ready = WaitFd(events, until);
    if (!ready) return ready.error();
    if (!*ready) return Timeout(std::string(what) + " " + host + " timed out");
    return {};
  }

  // One read attempt into p: bytes read, 0 when nothing is there yet (would block).
  Result<std::size_t> ReadOnce(char* p, std::size_t n, short& want) {
    // The end of the stream is reported as kClosed, so a result of 0 can only mean "try again",
    // and `want` then names the event to wait for.
    if (fd < 0) return MakeError("connection is closed", base::ErrorKind::kClosed);
    if (ssl == nullptr) {
      ssize_t got = ::recv(fd, p, n, 0);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) return MakeError("connection closed by " + host, base::ErrorKind::kClosed);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        want = POLLIN;
        return std::size_t{0};
      }
      return NetError("read from " + host + " failed: " + Errno(errno));
    }
    // SSL_get_error also looks at the thread's error queue. A stale entry there would turn a plain
    // would-block into a TLS failure.
    ERR_clear_error();
    int got = SSL_read(ssl, p, static_cast<int>(std::min<std::size_t>(n, INT32_MAX)));
    if (got > 0) return static_cast<std::size_t>(got);
    int err = SSL_get_error(ssl, got);
    int saved_errno = errno;
    switch (err) {
      case SSL_ERROR_WANT_READ: want = POLLIN; return std::size_t{0};
      // TLS may have to send protocol data before it can go on reading, so a read can end up
      // waiting for the socket to be writable.
      case SSL_ERROR_WANT_WRITE: want = POLLOUT; return std::size_t{0};
      case SSL_ERROR_ZERO_RETURN: return MakeError("connection closed by " + host, base::ErrorKind::kClosed);
      case SSL_ERROR_SYSCALL:
        // An errno of 0 means the peer hung up without a close_notify. That and a reset count as a
        // close, as on a plain connection.
        if (saved_errno == 0 || saved_errno == ECONNRESET)
          return MakeError("connection closed by " + host, base::ErrorKind::kClosed);
        return NetError("read from " + host + " failed: " + Errno(saved_errno));
      default: {
        // OpenSSL 3 reports a missing close_notify as a TLS error with this text, where older
        // releases take the branch above. Both give kClosed.
        std::string text = OpenSslError("TLS error");
        if (text.find("unexpected eof") != std::string::npos)
          return MakeError("connection closed by " + host, base::ErrorKind::kClosed);
        return MakeError("TLS read from " + host + " failed: " + text, base::ErrorKind::kTls);
      }
    }
  }

  // Reads at least one byte into the buffer.
  Status Fill() {
    // Consumed bytes are dropped when nothing is left, or when they exceed both kChunk and half
    // the buffer. With pos 20000 and size 30000, 10000 bytes move to the front; with size 50000
    // nothing moves. So a move costs less than it frees, but offsets into the buffer do not
    // survive this call.
    if (pos > 0 && pos == buffer.size()) {
      buffer.clear();
      pos = 0;
    } else if (pos > kChunk && pos * 2 > buffer.size()) {
      buffer.erase(0, pos);
      pos = 0;
    }
    std::size_t old = buffer.size();
    // Grown first so the read can land in place, then cut back to what arrived. Each way out must
    // do that cut, or filler bytes would pass for input.
    buffer.resize(old + kChunk);
    for (;;) {
      short want = 0;
      auto got = ReadOnce(buffer.data() + old, kChunk, want);
      if (!got) {
        buffer.resize(old);
        return got.error();
      }
      if (*got > 0) {
        buffer.resize(old + *got);
        return {};
      }
      if (auto st = WaitIo(want, "read from"); !st) {
        buffer.resize(old);
        return st;
      }
    }
  }

  // Returns success only when everything was handed over. After an error part of the data may
  // already be on its way, so the call cannot simply be repeated.
  Status WriteAll(std::string_view data) {
    if (fd < 0) return MakeError("connection is closed", base::ErrorKind::kClosed);
    while (!data.empty()) {
      short want = POLLOUT;
      if (ssl == nullptr) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          return NetError("write to " + host + " failed: " + Errno(errno));
      } else {
        ERR_clear_error();
        int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), INT32_MAX)));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        int err = SSL_get_error(ssl, n);
        int saved_errno = errno;
        // A TLS write can need input from the peer first. `data` has not moved, so the next round
        // repeats the same write, as OpenSSL requires after a would-block.
        if (err == SSL_ERROR_WANT_READ) {
          want = POLLIN;
        } else if (err == SSL_ERROR_SYSCALL) {
          return NetError("write to " + host + " failed: " + Errno(saved_errno));
        } else if (err != SSL_ERROR_WANT_WRITE) {
          return MakeError("TLS write to " + host + " failed: " + OpenSslError("TLS error"), base::ErrorKind::kTls);
        }
      }
      if (auto st = WaitIo(want, "write to"); !st) return st;
    }
    return {};
  }

  Status Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Leaves out address families for which this machine has no address configured.
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0)
      return NetError("cannot resolve " + host + ": " + gai_strerror(rc));
    // Counted from after the name lookup and shared by all addresses: with 20 s allowed, if the
    // first address refuses after 3 s the second has 17 s. Running out of time ends the whole
    // attempt, not just the current address.
    const auto deadline = Clock::now() + deadlines.connect;
    std::string last_error = "no address";
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      // The wait loops depend on SOCK_NONBLOCK: a blocking socket would sleep inside recv or send,
      // beyond the reach of deadlines and stops.
      int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        last_error = Errno(errno);
        continue;
      }
      // Stored at once because WaitFd polls this field and CloseConnection closes it.
      fd = s;
      int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno != EINPROGRESS) {
        last_error = Errno(errno);
        CloseConnection();
        continue;
      }
      if (rc != 0) {
        auto ready = WaitFd(POLLOUT, deadline);
        if (!ready) {
          ::freeaddrinfo(list);
          CloseConnection();
          return ready.error();
        }
        if (!*ready) {
          ::freeaddrinfo(list);
          CloseConnection();
          return Timeout("connect to " + host + ":" + service + " timed out");
        }
        // A socket turns writable when the connect has ended, well or badly. SO_ERROR tells which,
        // and a failure moves on to the next address.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) {
          last_error = Errno(so_error);
          CloseConnection();
          continue;
        }
      }
      int one = 1;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // we write whole commands
      ::freeaddrinfo(list);
      return {};
    }
    ::freeaddrinfo(list);
    return NetError("connect to " + host + ":" + service + " failed: " + last_error);
  }

  // Needs a connected socket. On failure ssl may stay set, so the caller has to call
  // CloseConnection, as Dial and StartTls do.
  Status Handshake(const TlsOptions& options) {
    auto ctx = SharedContext(options);
    if (!ctx) return ctx.error();
    ssl = SSL_new(*ctx);
    SSL_CTX_free(*ctx);  // the SSL object holds its own reference
    if (ssl == nullptr) return MakeError("TLS setup failed: " + OpenSslError("SSL_new"), base::ErrorKind::kTls);
    BIO* bio = BIO_new(SocketBioMethod());
    if (bio == nullptr) return MakeError("TLS setup failed: " + OpenSslError("BIO_new"), base::ErrorKind::kTls);
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    // The same BIO serves both directions, and the SSL object takes over its single reference.
    SSL_set_bio(ssl, bio, bio);

    std::string name = options.server_name.empty() ? host : options.server_name;
    // Certificates and the server name extension carry names without the root dot:
    // "mail.example.org." becomes "mail.example.org".
    if (!name.empty() && name.back() == '.') name.pop_back();
    const bool ip = IsIpLiteral(name);
    // The extension is defined for host names only, so an address is not sent. It goes out even
    // when any certificate is accepted, because a server may pick its certificate by it.
    if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
    // The chain check alone would accept a valid certificate issued for another host, so the
    // expected name or address is bound to it here.
    if (!options.accept_any_certificate) {
      if (ip) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
      } else {
        // "*.example.org" still matches, while a wildcard inside a label, such as
        // "f*.example.org", does not.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, name.c_str());
      }
    }
    // One deadline spans all round trips of the handshake, however many waits they take.
    const auto deadline = Clock::now() + deadlines.handshake;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl);
      if (rc == 1) break;
      int err = SSL_get_error(ssl, rc);
      int saved_errno = errno;
      short want = 0;
      if (err == SSL_ERROR_WANT_READ) {
        want = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        want = POLLOUT;
      } else {
        // The verify result names the exact reason, such as an expired certificate, where the
        // error queue has only a general text.
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
          return MakeError("TLS handshake with " + host + " failed: certificate verify failed: " +
                               X509_verify_cert_error_string(verify), base::ErrorKind::kTls);
        std::string text = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                               ? (saved_errno == 0 ? std::string("connection closed") : Errno(saved_errno))
                               : OpenSslError("TLS error");
        return MakeError("TLS handshake with " + host + " failed: " + text, base::ErrorKind::kTls);
      }
      auto ready = WaitFd(want, deadline);
      if (!ready) return ready.error();
      if (!*ready) return Timeout("TLS handshake with " + host + " timed out");
    }
    tls_established = true;
    return {};
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl, which only this source
// file defines.
TlsStream::~TlsStream() = default;

Result<std::unique_ptr<TlsStream>> TlsStream::Dial(const DialOptions& options) {
  base::NetworkCallStarting("connection");
  auto impl = std::make_unique<Impl>();
  impl->host = options.host;
  impl->port = options.port;
  impl->deadlines = options.deadlines;
  // Checked before the name lookup, which WaitFd does not cover. On the early returns below,
  // Impl's destructor closes whatever was opened.
  if (NetworkCallStopped()) return StoppedError(options.host);
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl->stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0 || impl->stop_fd < 0) return NetError("eventfd failed: " + Errno(errno));
  if (auto st = impl->Connect(); !st) return st.error();
  if (options.keepalive) {
    if (auto st = impl->ApplyKeepAlive(*options.keepalive); !st) {
      impl->CloseConnection();
      return st.error();
    }
  }
  if (options.transport == Transport::kTls) {
    if (auto st = impl->Handshake(options.tls); !st) {
      impl->CloseConnection();
      return st.error();
    }
  }
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

Status TlsStream::StartTls(const TlsOptions& options) {
  if (impl_->fd < 0) return MakeError("connection is closed", base::ErrorKind::kClosed);
  if (impl_->ssl != nullptr) return MakeError("connection to " + impl_->host + " already uses TLS", base::ErrorKind::kTls);
  // Buffered bytes came in unencrypted and would later be read as if TLS had carried them. If the
  // server sends two lines at once and ReadLine took only the first, the second is still here and
  // the upgrade fails.
  if (impl_->Buffered() != 0) {
    impl_->CloseConnection();  // the plain-text session can no longer be trusted
    return MakeError("unexpected data from " + impl_->host + " before the TLS handshake", base::ErrorKind::kTls);
  }
  impl_->buffer.clear();
  impl_->pos = 0;
  if (auto st = impl_->Handshake(options); !st) {
    impl_->CloseConnection();
    return st;
  }
  return {};
}

Result<std::string> TlsStream::ReadLine(std::size_t max_length) {
  Impl& d = *impl_;
  // The limit counts neither the LF nor a CR before it. After a time-out the partial line stays in
  // the buffer, and the next call picks it up.
  std::size_t scanned = d.pos;
  for (;;) {
    auto nl = d.buffer.find('\n', scanned);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      // The comparison with pos keeps an empty line from looking at a byte before its start.
      if (end > d.pos && d.buffer[end - 1] == '\r') --end;
      if (end - d.pos > max_length) return MakeError("line from " + d.host + " too long", base::ErrorKind::kProtocol);
      std::string line = d.buffer.substr(d.pos, end - d.pos);
      d.pos = nl + 1;
      return line;
    }
    // The extra one allows for a CR whose LF has not arrived: with a limit of 10, 11 buffered
    // bytes may still become a valid line, but 12 cannot.
    if (d.Buffered() > max_length + 1) return MakeError("line from " + d.host + " too long", base::ErrorKind::kProtocol);
    std::size_t offset = d.Buffered();  // Fill may move the buffer's start
    if (auto st = d.Fill(); !st) return st.error();
    // Only new bytes are searched. If pos was 20000 and size 20500, Fill moves the 500 open bytes
    // to the front, and the search goes on at 500.
    scanned = d.pos + offset;
  }
}

Status TlsStream::ReadExact(std::size_t n, std::string& out) {
  Impl& d = *impl_;
  // Takes buffered bytes first to keep the order of the stream. `out` is appended to, and after a
  // failure it holds what did arrive.
  std::size_t take = std::min(n, d.Buffered());
  out.append(d.buffer, d.pos, take);
  d.pos += take;
  n -= take;
  if (n == 0) return {};
  // The rest goes straight into `out`, without passing through the buffer. The string grows
  // with what arrives, so an announced size alone cannot make us allocate it.
  constexpr std::size_t kGrowth = 1 << 20;
  std::size_t done = 0;
  while (done < n) {
    std::size_t at = out.size();
    // With 2.5 MiB to come, the string grows by 1, 1 and then 0.5 MiB, each step only once the one
    // before is filled.
    out.resize(at + std::min(n - done, kGrowth));
    std::size_t room = out.size() - at;
    std::size_t filled = 0;
    while (filled < room) {
      short want = 0;
      auto got = d.ReadOnce(out.data() + at + filled, room - filled, want);
      if (!got) {
        out.resize(at + filled);
        return got.error();
      }
      if (*got > 0) {
        filled += *got;
        continue;
      }
      if (auto st = d.WaitIo(want, "read from"); !st) {
        out.resize(at + filled);
        return st;
      }
    }
    done += room;
  }
  return {};
}

// Success means the bytes were handed to the local system, not that the peer has received them.
Status TlsStream::Write(std::string_view data) {
  base::NetworkCallStarting("write to a peer");
  return impl_->WriteAll(data);
}

Result<bool> TlsStream::WaitReadable(std::chrono::milliseconds wait) {
  Impl& d = *impl_;
  // Input already buffered here or decrypted inside OpenSSL does not make the socket readable, so
  // a poll would sleep beside it.
  if (d.Buffered() > 0 || (d.ssl != nullptr && SSL_pending(d.ssl) > 0)) return true;
  if (d.fd < 0) return MakeError("connection is closed", base::ErrorKind::kClosed);
  // Fixed once, so a peer that sends only protocol records cannot stretch the wait.
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto ready = d.WaitFd(POLLIN, deadline, true);
    if (!ready) return ready.error();
    if (!*ready) return false;
    if (d.ssl == nullptr) return true;
    // A readable TLS socket may carry only protocol records (session tickets): read what is
    // there and report input only when application bytes arrived.
    if (d.pos == d.buffer.size()) {
      d.buffer.clear();
      d.pos = 0;
    }
    std::size_t old = d.buffer.size();
    d.buffer.resize(old + kChunk);
    short want = 0;
    auto got = d.ReadOnce(d.buffer.data() + old, kChunk, want);
    // Application bytes stay in the buffer for the next ReadLine or ReadExact; with none, the size
    // goes back to what it was.
    d.buffer.resize(old + (got ? *got : 0));
    if (!got) return got.error();
    if (*got > 0) return true;
    // This wait is under the io limits rather than `wait`, and an interrupt does not end it.
    if (want == POLLOUT) {
      if (auto st = d.WaitIo(POLLOUT, "read from"); !st) return st.error();
    }
  }
}

// Only writes to the eventfd, so another thread may call it during a wait. The signal is kept:
// with no wait under way, the next WaitReadable that has to poll fails with kInterrupted.
void TlsStream::Interrupt() { SignalEventFd(impl_->wake_fd); }

// WaitReadable does not take the signal back itself, so without this call later waits would be
// interrupted again.
void TlsStream::ClearInterrupt() { DrainEventFd(impl_->wake_fd); }

Status TlsStream::SetKeepAlive(const KeepAlive& keepalive) { return impl_->ApplyKeepAlive(keepalive); }

// Takes effect from the next wait, since each wait works out its end when it starts.
void TlsStream::SetDeadlines(const Deadlines& deadlines) { impl_->deadlines = deadlines; }
const Deadlines& TlsStream::deadlines() const { return impl_->deadlines; }
// A fixed point in time can bound a whole exchange of many reads and writes. It stays set until
// replaced; an empty value lifts it.
void TlsStream::SetDeadlineAt(std::optional<Clock::time_point> at) { impl_->deadline_at = at; }
std::optional<Clock::time_point> TlsStream::deadline_at() const { return impl_->deadline_at; }
void TlsStream::Close() { impl_->CloseConnection(); }
bool TlsStream::IsOpen() const { return impl_->fd >= 0; }
bool TlsStream::IsTls() const { return impl_->tls_established; }
std::string TlsStream::TlsProtocol() const {
  // CloseConnection clears the flag together with ssl, so a true flag means there is a session to
  // ask.
  return impl_->tls_established ? std::string(SSL_get_version(impl_->ssl)) : std::string();
}
const std::string& TlsStream::host() const { return impl_->host; }
int TlsStream::port() const { return impl_->port; }

}  // namespace qvx::net
