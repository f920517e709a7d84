#include "service/mail_api.hpp"

#include <cstdio>

#include "base/encoding.hpp"
#include "service/endpoint_support.hpp"

namespace qvx::service {
using detail::Conclude;
using detail::ConcludeBool;
using detail::ConcludeTrue;
using detail::Form;
using detail::Id;

Reply<std::vector<EmailProvider>> GetPopularEmailProviders(const TokenPair& tokens, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "email_configuration/popular", tokens.Access, tokens.Refresh, {});
  return Conclude<std::vector<EmailProvider>>("GetPopularEmailProviders", r, 200, Form::B, status);
}

Reply<EmailProvider> GetEmailConfiguration(const TokenPair& tokens, const std::string& domain, int& status) {
  const std::string path = "email_configuration_with_provider/" + base::PathEscape(base::Base64Encode(domain));
  auto r = ExecuteAuthJsonRetry("GET", path, tokens.Access, tokens.Refresh, {});
  auto out = Conclude<EmailProvider>("GetEmailConfiguration", r, 201, Form::B, status);
  std::fputs((r.Response + "\n").c_str(), stdout);  // the catalogue answer: no secrets
  std::fflush(stdout);
  return out;
}

Reply<std::vector<EmailServer>> GetEmailServers(const TokenPair& tokens, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "email_servers", tokens.Access, tokens.Refresh, {});
  return Conclude<std::vector<EmailServer>>("GetEmailServers", r, 200, Form::B, status);
}

Reply<EmailServer> AddEmailServer(const TokenPair& tokens, const std::string& email, const std::string& server_type,
                                  const std::string& hostname, const std::string& ssl_level, std::int64_t port,
                                  const std::string& username, int& status) {
  auto body = Encode(EmailServerRequest{email, server_type, hostname, ssl_level, port, username});
  if (!body) return detail::EncodingFailed<EmailServer>();
  auto r = ExecuteAuthJsonStringRetry("POST", "email_servers", tokens.Access, tokens.Refresh, *body);
  return Conclude<EmailServer>("AddEmailServer", r, 201, Form::B, status);
}

Reply<EmailServer> GetEmailServer(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "email_servers/" + Id(id), tokens.Access, tokens.Refresh, {});
  return Conclude<EmailServer>("GetEmailServer", r, 200, Form::B, status);
}

Reply<bool> UpdateEmailServer(const TokenPair& tokens, std::int64_t id, const std::string& email,
                              const std::string& server_type, const std::string& hostname,
                              const std::string& ssl_level, std::int64_t port, const std::string& username,
                              int& status) {
  auto body = Encode(EmailServerRequest{email, server_type, hostname, ssl_level, port, username});
  if (!body) return detail::EncodingFailed<bool>();
  auto r = ExecuteAuthJsonStringRetry("PUT", "email_servers/" + Id(id), tokens.Access, tokens.Refresh, *body);
  return ConcludeTrue("UpdateEmailServer", r, 204, Form::B, status);
}

BoolReply DeleteEmailServer(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonStringRetry("DELETE", "email_servers/" + Id(id), tokens.Access, tokens.Refresh, {});
  return ConcludeBool("DeleteEmailServer", r, 204, &status, Id(id));
}

Reply<EncryptedEmailSend> SendEncryptedEmail(const TokenPair& tokens, const EncryptedEmail& email, int& status) {
  auto body = Encode(email);
  if (!body) return detail::EncodingFailed<EncryptedEmailSend>();
  auto r = ExecuteAuthJsonStringRetry("POST", "encrypted_emails", tokens.Access, tokens.Refresh, *body);
  return Conclude<EncryptedEmailSend>("SendEncryptedEmail", r, 202, Form::A, status);
}

Reply<EncryptedEmailSend> SendEncryptedEmailReply(const TokenPair& tokens, const EncryptedEmailReply& reply,
                                                  int& status) {
  auto body = Encode(reply);
  if (!body) return detail::EncodingFailed<EncryptedEmailSend>();
  auto r = ExecuteAuthJsonStringRetry("POST", "encrypted_replies", tokens.Access, tokens.Refresh, *body);
  return Conclude<EncryptedEmailSend>("SendEncryptedEmailReply", r, 201, Form::A, status);
}

Reply<std::vector<EncryptedEmailListItem>> GetEncryptedEmails(const TokenPair& tokens, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "encrypted_emails", tokens.Access, tokens.Refresh, {});
  return Conclude<std::vector<EncryptedEmailListItem>>("GetEncryptedEmails", r, 200, Form::B, status);
}

Reply<EncryptedEmailDetails> GetEncryptedEmail(const TokenPair& tokens, const std::string& serial_num, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "encrypted_emails/" + base::PathEscape(serial_num), tokens.Access,
                                tokens.Refresh, {});
  return Conclude<EncryptedEmailDetails>("GetEncryptedEmail", r, 200, Form::B, status);
}

BoolReply UpdateEncryptedEmail(const TokenPair& tokens, const std::string& serial_num, const std::string& address) {
  // A "+" in the address must reach the service as "+", not as a blank.
  const std::string path = "encrypted_emails/" + base::PathEscape(serial_num) + "?email=" + base::QueryEscape(address);
  auto r = ExecuteAuthJsonRetry("PUT", path, tokens.Access, tokens.Refresh, {});
  return ConcludeBool("UpdateEncryptedEmail", r, 204, nullptr);
}

Reply<Installation> AddInstallation(const InstallationRequest& registration, int& status) {
  std::vector<FormData> fields{{"device_id", registration.DeviceId},
                               {"app_identifier", registration.AppIdentifier},
                               {"app_name", registration.AppName},
                               {"app_version", registration.AppVersion},
                               {"device_type", registration.DeviceType},
                               {"device_token", registration.DeviceToken},
                               {"locale_identifier", registration.LocaleIdentifier},
                               {"api_version", registration.ApiVersion},
                               {"time_zone", registration.TimeZone},
                               {"os", registration.Os},
                               {"os_version", registration.OsVersion}};
  if (registration.UserId > 0) fields.push_back({"user_id", Id(registration.UserId)});
  auto r = ExecuteJson("POST", "installation", fields);
  return Conclude<Installation>("AddInstallation", r, 201, Form::B, status);
}

Reply<NotificationResponse> GetNotifications(const TokenPair& tokens, const std::string& cursor,
                                             const std::string& device_id, int& status) {
  const std::string path =
      "notifications/" + base::PathEscape(device_id) + "?last_sync_time=" + base::QueryEscape(cursor);
  auto r = ExecuteAuthJsonRetry("GET", path, tokens.Access, tokens.Refresh, {});
  if (r.Error.empty() && r.StatusCode == 304) {
    detail::Report("GetNotifications", r);
    status = r.StatusCode;
    Reply<NotificationResponse> nothing_new;
    nothing_new.Renewed = r.NewAccessToken;
    return nothing_new;
  }
  return Conclude<NotificationResponse>("GetNotifications", r, 200, Form::B, status);
}

}  // namespace qvx::service
