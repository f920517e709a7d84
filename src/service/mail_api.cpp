/*
 * Maps each mail-side call onto one HTTP request to the service. A function fills in an endpoint
 * description (its name, the tokens, method, path, the status that counts as success, the body)
 * and hands it to a shared helper, which yields the typed reply. GetEmailConfiguration and
 * GetNotifications run the two halves, Exchange and Conclude, themselves because they need the raw
 * result as well. Text placed in a path or query is escaped here, and this code keeps no state
 * between calls.
 */
#include "service/mail_api.hpp"

#include <cstdio>

#include "base/encoding.hpp"
#include "service/endpoint_support.hpp"

namespace qvx::service {
using namespace detail;  // the endpoint helpers

Reply<std::vector<EmailProvider>> GetPopularEmailProviders(const TokenPair& tokens, int& status) {
  return Call<std::vector<EmailProvider>>(
      {"GetPopularEmailProviders", &tokens, "GET", "email_configuration/popular", 200, Empty()}, status);
}

Reply<EmailProvider> GetEmailConfiguration(const TokenPair& tokens, const std::string& domain, int& status) {
  // The domain travels as Base64 in a single path segment. The Base64 alphabet contains "/", so
  // the encoded text still has to be escaped, or such a character would start a new segment.
  const Endpoint e{"GetEmailConfiguration", &tokens, "GET",
                   "email_configuration_with_provider/" + base::PathEscape(base::Base64Encode(domain)), 201, Empty()};
  const ApiResult r = detail::Exchange(e, status);
  // The decoder passed here cannot reject a body: text that is not JSON gives a provider of zero
  // values.
  auto out = detail::Conclude<EmailProvider>(e, r, [](const std::string& body) { return Decode<EmailProvider>(body); });
  std::fputs((r.Response + "\n").c_str(), stdout);  // the catalogue answer: no secrets
  std::fflush(stdout);
  return out;
}

Reply<std::vector<EmailServer>> GetEmailServers(const TokenPair& tokens, int& status) {
  return Call<std::vector<EmailServer>>({"GetEmailServers", &tokens, "GET", "email_servers", 200, Empty()}, status);
}

Reply<EmailServer> AddEmailServer(const TokenPair& tokens, const std::string& email, const std::string& server_type,
                                  const std::string& hostname, const std::string& ssl_level, std::int64_t port,
                                  const std::string& username, int& status) {
  // The request is filled by position, so the arguments must follow the member order of
  // EmailServerRequest. Five of the six are strings: swapping hostname and ssl_level, for example,
  // would still compile.
  return Call<EmailServer>({"AddEmailServer", &tokens, "POST", "email_servers", 201,
                            Record(EmailServerRequest{email, server_type, hostname, ssl_level, port, username})},
                           status);
}

Reply<EmailServer> GetEmailServer(const TokenPair& tokens, std::int64_t id, int& status) {
  return Call<EmailServer>({"GetEmailServer", &tokens, "GET", "email_servers/" + Id(id), 200, Empty()}, status);
}

Reply<bool> UpdateEmailServer(const TokenPair& tokens, std::int64_t id, const std::string& email,
                              const std::string& server_type, const std::string& hostname,
                              const std::string& ssl_level, std::int64_t port, const std::string& username,
                              int& status) {
  return CallTrue({"UpdateEmailServer", &tokens, "PUT", "email_servers/" + Id(id), 204,
                   Record(EmailServerRequest{email, server_type, hostname, ssl_level, port, username})},
                  status);
}

BoolReply DeleteEmailServer(const TokenPair& tokens, std::int64_t id, int& status) {
  return CallBool(
      {"DeleteEmailServer", &tokens, "DELETE", "email_servers/" + Id(id), 204, NoBody(), Form::B, Id(id)}, status);
}

Reply<EncryptedEmailSend> SendEncryptedEmail(const TokenPair& tokens, const EncryptedEmail& email, int& status) {
  return Call<EncryptedEmailSend>(
      {"SendEncryptedEmail", &tokens, "POST", "encrypted_emails", 202, Record(email), Form::A}, status);
}

// The path carries no serial number, so the body alone says which message is answered: the caller
// must set Relationships.ReplyTo.Data.SerialNum before the call.
Reply<EncryptedEmailSend> SendEncryptedEmailReply(const TokenPair& tokens, const EncryptedEmailReply& reply,
                                                  int& status) {
  return Call<EncryptedEmailSend>(
      {"SendEncryptedEmailReply", &tokens, "POST", "encrypted_replies", 201, Record(reply), Form::A}, status);
}

Reply<std::vector<EncryptedEmailListItem>> GetEncryptedEmails(const TokenPair& tokens, int& status) {
  return Call<std::vector<EncryptedEmailListItem>>(
      {"GetEncryptedEmails", &tokens, "GET", "encrypted_emails", 200, Empty()}, status);
}

Reply<EncryptedEmailDetails> GetEncryptedEmail(const TokenPair& tokens, const std::string& serial_num, int& status) {
  return Call<EncryptedEmailDetails>(
      {"GetEncryptedEmail", &tokens, "GET", "encrypted_emails/" + base::PathEscape(serial_num), 200, Empty()},
      status);
}

BoolReply UpdateEncryptedEmail(const TokenPair& tokens, const std::string& serial_num, const std::string& address) {
  // A "+" in the address must reach the service as "+", not as a blank.
  std::string path = "encrypted_emails/" + base::PathEscape(serial_num) + "?email=" + base::QueryEscape(address);
  int status = 0;  // this endpoint hands no status back
  return CallBool({"UpdateEncryptedEmail", &tokens, "PUT", std::move(path), 204, Empty()}, status);
}

Reply<Installation> AddInstallation(const InstallationRequest& registration, int& status) {
  // InstallationRequest has no Fields() list, so the JSON codec cannot encode it and the form is
  // spelled out by hand. A member added to the record is not sent until it is added here too.
  // Empty texts stay in the list.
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
  // Zero is the record's default and means no user: UserId 0 leaves the eleven fields above, while
  // 42 adds a twelfth, "42".
  if (registration.UserId > 0) fields.push_back({"user_id", Id(registration.UserId)});
  return Call<Installation>({"AddInstallation", nullptr, "POST", "installation", 201, Fields(std::move(fields))},
                            status);
}

Reply<NotificationResponse> GetNotifications(const TokenPair& tokens, const std::string& cursor,
                                             const std::string& device_id, int& status) {
  // The cursor is the LastSyncTime of the previous answer.
  const Endpoint e{"GetNotifications", &tokens, "GET",
                   "notifications/" + base::PathEscape(device_id) + "?last_sync_time=" + base::QueryEscape(cursor),
                   200, Empty()};
  const ApiResult r = detail::Exchange(e, status);
  // This test has to come before Conclude, because the endpoint names 200 as its success status. A
  // result that carries an error is left to Conclude whatever its status.
  if (r.Error.empty() && r.StatusCode == 304) {  // nothing new since the cursor: no value, no error
    Reply<NotificationResponse> nothing_new;
    // This return bypasses Conclude, so the access token from the exchange is copied by hand;
    // otherwise the caller would not learn of a renewed one.
    nothing_new.Renewed = r.NewAccessToken;
    return nothing_new;
  }
  return detail::Conclude<NotificationResponse>(
      e, r, [](const std::string& body) { return Decode<NotificationResponse>(body); });
}

}  // namespace qvx::service
