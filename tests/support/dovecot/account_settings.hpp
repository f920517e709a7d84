#pragma once
// The stored IMAP settings of an account served by the test Dovecot: its user with the
// password "<user>pw" on the IMAPS port, authenticated. The password is stored as given, for
// tests whose synchronisation reads it back unchanged.
#include <cstdint>
#include <string>

#include "store/email_settings.hpp"

namespace qvx::test {

inline store::EmailSettings DovecotImapSettings(std::int64_t account_id, const std::string& address,
                                                const std::string& user, int imaps_port) {
  store::EmailSettings s;
  s.EmailAccountId = account_id;
  s.EmailAddress = address;
  s.IncomingUsername = user;
  s.IncomingPassword = user + "pw";
  s.IncomingServerType = "imap";
  s.IncomingServerHost = "localhost";
  s.IncomingServerPort = imaps_port;
  s.IncomingSecurityType = "SSL/TLS";
  s.IsAuthenticated = 1;
  return s;
}

}  // namespace qvx::test
