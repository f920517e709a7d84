#pragma once
// SMTP submission: one connection per call, secured by the account's security type,
// authenticated, one message sent (or only the login proved), then QUIT.
//
// Security types are compared exactly: "plain" and "None" mean no TLS; the four "accept
// all" types mean TLS without certificate checks; every other value means TLS with the
// chain and host name verified. Port "465" means implicit TLS, any other port STARTTLS.
// With a TLS type, nothing but EHLO and STARTTLS is sent before TLS is up. With a no-TLS
// type off port 465, a STARTTLS the server offers is taken, without certificate checks.
//
// A login the server refuses (a 5xx answer to AUTH, or XOAUTH2's failure challenge) fails
// with ErrorKind::kUnauthorized; network, TLS and time-out failures keep their own kinds.
//
// Every step has a deadline (connect, TLS handshake, each command, the end of the data).
// A command's deadline bounds the whole exchange, not each byte: a server that trickles its
// reply out a byte at a time fails by it all the same. A reply may hold at most
// kMaxReplyLines lines and kMaxReplyBytes bytes; a longer one fails the command with kind
// "protocol" and nothing more of it is kept.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/sasl.hpp"

namespace qvx::net::smtp {

// Far above any real reply (an EHLO answer is a few dozen lines, well under a kilobyte).
inline constexpr std::size_t kMaxReplyLines = 1000;
inline constexpr std::size_t kMaxReplyBytes = 256 * 1024;

struct Options {
  std::chrono::milliseconds connect{20'000};
  std::chrono::milliseconds handshake{30'000};
  std::chrono::milliseconds command{60'000};  // the greeting, each command with its whole reply
  // The whole reply to the end of the data: servers scan the message first (RFC 5321
  // 4.5.3.2.6). Writing the data may take `command` plus the message's size at 64 KiB/s.
  std::chrono::milliseconds data_end{600'000};
  // Further trusted roots for this call only (tests); the process-wide ones always apply.
  std::string ca_file;
};

// Sends `data` (the message's rendering, already whole in memory) from `from` to every
// recipient. `sasl` may be null: then, with a user name, LOGIN or PLAIN is chosen from what
// the server offers. Once the server has answered 250 to the data the message counts as
// sent: a failure at QUIT is logged, not returned. A connection lost after the data and
// before that answer fails with the network's (or time-out's) kind, never kSmtp: the server
// may or may not hold the message.
base::Status SendMail(std::string_view address, std::string_view security_type, sasl::Client* sasl,
                      std::string_view from, std::string_view data, const std::vector<std::string>& recipients,
                      std::string_view username, std::string_view password, const Options& options = {});

// Connects, secures and authenticates as SendMail does, then quits.
base::Status ValidateSMTPConnection(std::string_view address, std::string_view security_type, sasl::Client* sasl,
                                    std::string_view username, std::string_view password,
                                    const Options& options = {});

// The account-setup login test: logs the outcome and returns the validation's error.
base::Status ValidateSMTPServer(int port, std::string_view host, std::string_view security_type,
                                std::string_view username, std::string_view password, const Options& options = {});

}  // namespace qvx::net::smtp
