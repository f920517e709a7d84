#pragma once
// Service endpoints for the mail side: the provider catalogue, the server records of the
// user's addresses, relayed (encrypted) mail, the device registration and the device's
// notification feed.
// Convention: tokens first, then the endpoint's arguments, then the caller's status variable.
#include <cstdint>
#include <string>
#include <vector>

#include "service/reply.hpp"

namespace qvx::service {

Reply<std::vector<EmailProvider>> GetPopularEmailProviders(const TokenPair& tokens, int& status);
// Success is 201.
Reply<EmailProvider> GetEmailConfiguration(const TokenPair& tokens, const std::string& domain, int& status);

Reply<std::vector<EmailServer>> GetEmailServers(const TokenPair& tokens, int& status);
Reply<EmailServer> AddEmailServer(const TokenPair& tokens, const std::string& email, const std::string& server_type,
                                  const std::string& hostname, const std::string& ssl_level, std::int64_t port,
                                  const std::string& username, int& status);
Reply<EmailServer> GetEmailServer(const TokenPair& tokens, std::int64_t id, int& status);
Reply<bool> UpdateEmailServer(const TokenPair& tokens, std::int64_t id, const std::string& email,
                              const std::string& server_type, const std::string& hostname,
                              const std::string& ssl_level, std::int64_t port, const std::string& username,
                              int& status);
BoolReply DeleteEmailServer(const TokenPair& tokens, std::int64_t id, int& status);

// Success is 202; the answer's SerialNum is the relayed message's id on the service.
Reply<EncryptedEmailSend> SendEncryptedEmail(const TokenPair& tokens, const EncryptedEmail& email, int& status);
// Success is 201.
Reply<EncryptedEmailSend> SendEncryptedEmailReply(const TokenPair& tokens, const EncryptedEmailReply& reply,
                                                  int& status);
Reply<std::vector<EncryptedEmailListItem>> GetEncryptedEmails(const TokenPair& tokens, int& status);
Reply<EncryptedEmailDetails> GetEncryptedEmail(const TokenPair& tokens, const std::string& serial_num, int& status);
// Reports the message delivered to one of the user's addresses. No status variable.
BoolReply UpdateEncryptedEmail(const TokenPair& tokens, const std::string& serial_num, const std::string& address);

Reply<Installation> AddInstallation(const InstallationRequest& registration, int& status);  // no sign-in

// 304 (nothing new since the cursor) gives neither a value nor an error.
Reply<NotificationResponse> GetNotifications(const TokenPair& tokens, const std::string& cursor,
                                             const std::string& device_id, int& status);

}  // namespace qvx::service
