#pragma once
// The lowest layer of the service client: four transports that each send one HTTP request and
// hand back a uniform result, and two renewal wrappers that answer an expired access token
// (401) with one refresh grant and one repeat of the call. The client keeps no session: the
// caller passes its token pair in and stores any renewed pair it gets back.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/records.hpp"

namespace qvx::service {

// One request field of the form and JSON transports.
struct FormData {
  std::string Key;
  std::string Value;
};

// What every transport and wrapper returns.
struct ApiResult {
  std::string Error;  // the mapped status text, or the failure when no answer arrived
  int StatusCode = 0;  // 503 when no answer arrived
  // No answer arrived although the request left: the service may have acted on it.
  bool Unanswered = false;
  std::string Response;
  bool AccessTokenReloaded = false;            // the call was repeated after a refresh grant
  std::optional<AccessToken> NewAccessToken;   // that refresh grant's answer
};

// The client settings, written once at start-up before the first call. The base URL ends
// with "/" and every endpoint path (never starting with "/") is appended to it.
void SetClientSettings(std::string base_url, std::string client_id, std::string client_secret);
const std::string& APIBaseUrl();
const std::string& ClientId();
const std::string& ClientSecret();
// Tests: the time limit of one exchange (300 seconds otherwise).
void SetCallTimeoutForTesting(std::chrono::milliseconds timeout);

inline constexpr const char* kBadRequestText = "400 Bad Request";
inline constexpr const char* kNotFoundText = "404 page not found";
inline constexpr const char* kServerErrorText = "500 Internal server error";

// Form-encoded with the client credentials, keys in ascending order, no content type.
// Maps 400, 404 and 500 and drops their bodies.
ApiResult Execute(const std::string& method, const std::string& path, const std::vector<FormData>& fields);
// A JSON object of texts (keys in ascending order, a repeated key keeps its later value).
// Maps 400, 404 and 500 and keeps their bodies.
ApiResult ExecuteJson(const std::string& method, const std::string& path, const std::vector<FormData>& fields);
// As ExecuteJson with the bearer token; maps only 404 and 500.
ApiResult ExecuteAuthJson(const std::string& method, const std::string& path, const std::string& access_token,
                          const std::vector<FormData>& fields);
// The given bytes with the bearer token, nothing when they are empty; maps only 404 and 500.
ApiResult ExecuteAuthJsonString(const std::string& method, const std::string& path,
                                const std::string& access_token, std::string_view body);

ApiResult ExecuteAuthJsonRetry(const std::string& method, const std::string& path, const std::string& access_token,
                               const std::string& refresh_token, const std::vector<FormData>& fields);
ApiResult ExecuteAuthJsonStringRetry(const std::string& method, const std::string& path,
                                     const std::string& access_token, const std::string& refresh_token,
                                     std::string_view body);

}  // namespace qvx::service
