#pragma once
// The byte transport under the IMAP and SMTP clients: one TCP connection, in plain text or
// TLS (implicit, or upgraded in place by STARTTLS), with a deadline on every step so a
// silent server can never hold a thread for ever.
//
// TLS verifies the certificate chain and the host name by default and sends SNI. Trusted
// roots are the system's plus the PEM file named by QVX_EXTRA_CA_FILE (and a per-connection
// file, for callers that carry their own CA). A caller may switch verification off and limit
// the protocol versions, per connection.
//
// Errors carry one of these kinds: "timeout" (a deadline passed), "interrupted" (a wait
// for input ended by Interrupt(), or any step ended by a stop: see net/network_stop.hpp),
// "tls" (handshake or certificate refused), "closed" (the peer closed the connection),
// "protocol" (a line longer than allowed) and "network" (anything else).
//
// Every wait (connecting, the handshake, each read and write, WaitReadable) also ends at once
// with "interrupted" when the stop of the calling thread's work (base::ThreadStop) or the end
// of all network calls is requested; Dial then refuses to connect. Name resolution is not
// stopped: it ends at the resolver's own limits.
//
// One thread uses a stream at a time; only Interrupt() may be called from another thread.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvx::net {

enum class TlsVersion { kDefault, kTls1_0, kTls1_1, kTls1_2, kTls1_3 };

struct TlsOptions {
  // Accept any certificate and any host name. Only the caller knows when that is wanted.
  bool accept_any_certificate = false;
  TlsVersion min_version = TlsVersion::kDefault;
  TlsVersion max_version = TlsVersion::kDefault;
  // The name checked against the certificate and sent as SNI; empty means the host dialled.
  std::string server_name;
  // A PEM file of further trusted roots for this connection only (beside QVX_EXTRA_CA_FILE).
  std::string ca_file;
};

struct Deadlines {
  std::chrono::milliseconds connect{30'000};    // the TCP connection, all addresses together
  std::chrono::milliseconds handshake{30'000};  // each TLS handshake
  std::chrono::milliseconds io{60'000};         // each read or write: the longest wait without progress
};

// TCP keepalive: after `idle` without traffic the kernel probes the peer every `interval`,
// and after `count` unanswered probes the connection fails (reads and waits end with an
// error). A connection that waits for the server for long (IDLE) notices a peer that vanished
// without closing in idle + interval * count instead of never.
struct KeepAlive {
  std::chrono::seconds idle{60};
  std::chrono::seconds interval{20};
  int count = 3;
};

enum class Transport { kPlain, kTls };

struct DialOptions {
  std::string host;
  int port = 0;
  Transport transport = Transport::kTls;
  TlsOptions tls;
  Deadlines deadlines;
  std::optional<KeepAlive> keepalive;  // set on the socket once connected
};

class TlsStream {
 public:
  // Connects (and, for kTls, completes the handshake) within the deadlines.
  static base::Result<std::unique_ptr<TlsStream>> Dial(const DialOptions& options);

  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Upgrades an open plain connection (after the server agreed to STARTTLS). Fails when
  // bytes already arrived after the server's answer: they were not protected by TLS.
  base::Status StartTls(const TlsOptions& options);

  // One line without its CR LF (a bare LF is accepted too). A line longer than max_length
  // bytes is an error of kind "protocol".
  base::Result<std::string> ReadLine(std::size_t max_length);
  // Exactly n bytes, appended to out (for literals).
  base::Status ReadExact(std::size_t n, std::string& out);
  base::Status Write(std::string_view data);

  // Waits up to `wait` for input: true when some is there, false when the wait ran out.
  // Used to idle on a connection; this wait is not bounded by the io deadline.
  base::Result<bool> WaitReadable(std::chrono::milliseconds wait);

  // Makes the current or next WaitReadable() fail with kind "interrupted" until
  // ClearInterrupt(). Safe from any thread. Reads and writes are not affected, so a
  // response in progress is always read whole.
  void Interrupt();
  void ClearInterrupt();

  // Switches TCP keepalive on with these timings (an error when the connection is closed or
  // the system refuses a value).
  base::Status SetKeepAlive(const KeepAlive& keepalive);

  void SetDeadlines(const Deadlines& deadlines);
  const Deadlines& deadlines() const;

  // A point in time past which no read or write waits, however steadily bytes trickle in:
  // the bound of one whole command or reply (the io deadline alone restarts with every
  // byte). Reaching it fails the step with kind "timeout". nullopt lifts it.
  void SetDeadlineAt(std::optional<std::chrono::steady_clock::time_point> at);
  std::optional<std::chrono::steady_clock::time_point> deadline_at() const;

  // Closes the connection (TLS close_notify is sent when possible, without waiting).
  void Close();
  bool IsOpen() const;
  bool IsTls() const;
  // "TLSv1.3" and the like, empty for plain text.
  std::string TlsProtocol() const;
  const std::string& host() const;
  int port() const;

 private:
  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvx::net
