#pragma once
// A private SMTP peer (aiosmtpd) for one test program or benchmark: free ports picked at run
// time, a fresh test CA with a certificate for "localhost" only, users alice/alicepw and
// bob/bobpw, the XOAUTH2 token "token-alice" for alice. Stopped and removed on destruction.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::testing {

struct SmtpPeerConfig {
  bool store_messages = true;  // off for the benchmark: accept and drop
  // Further "name:password" logins (account setup logs in with the full address).
  std::vector<std::string> extra_users;
};

class SmtpPeer {
 public:
  // Empty with `error` set when the peer could not be started.
  static std::unique_ptr<SmtpPeer> Start(std::string* error, SmtpPeerConfig config = SmtpPeerConfig());
  ~SmtpPeer();

  int starttls_port() const { return starttls_port_; }  // STARTTLS required before AUTH
  // Implicit TLS. When the process may bind it, on port 465 of a random loopback address
  // (127.x.y.z), because only port "465" means implicit TLS to the client.
  int tls_port() const { return tls_port_; }
  const std::string& tls_host() const { return tls_host_; }
  int plain_port() const { return plain_port_; }        // no TLS; AUTH LOGIN and XOAUTH2
  std::string ca_file() const { return root_ + "/ca.pem"; }
  const std::string& root() const { return root_; }

  // Every stored message, envelope headers first.
  std::vector<std::string> Messages() const;
  // The stored message that contains `needle`.
  std::optional<std::string> FindMessage(std::string_view needle) const;
  // Lines "MECHANISM user ok|fail", one per AUTH attempt.
  std::vector<std::string> AuthLog() const;
  // The Message-ID of every message whose data arrived, stored or not, in order.
  std::vector<std::string> DataLog() const;

  // How the following messages are taken (read at each DATA): wait `before_store`, store,
  // wait `after_store`, then answer 250. A client that leaves during the first wait leaves
  // nothing stored; one that leaves during the second loses the reply of a stored message.
  // `file_into`: a Maildir folder (Dovecot's Sent) that also gets each stored message, as a
  // provider that files sent mail itself; "" for none.
  void SetDataHandling(std::chrono::milliseconds before_store, std::chrono::milliseconds after_store,
                       const std::string& file_into = "");
  // While on, a session whose message was accepted (and stored) gets no 221 at QUIT: the
  // peer closes the connection instead.
  void SetDropQuitAfterData(bool on);
  std::string Log() const;

 private:
  SmtpPeer() = default;
  std::string root_;
  int starttls_port_ = 0;
  int tls_port_ = 0;
  std::string tls_host_ = "127.0.0.1";
  int plain_port_ = 0;
  int pid_ = 0;
  int stdout_fd_ = -1;
};

}  // namespace qvx::testing
