/*
 * Builds the HTTP requests to the service, sends them and reduces the outcome to an ApiResult. The
 * four plain transports choose body format, headers and status mapping, then meet in Send, which
 * makes the one exchange. The two Retry functions go through WithRenewal, which runs such a
 * transport, spends the refresh token through Execute on a 401 and runs the transport again. A
 * renewed pair travels back inside the result, while base URL, client credentials and time limit
 * are shared by all calls.
 */
#include "service/transport.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "net/http_client.hpp"
#include "service/json_codec.hpp"

namespace qvx::service {
namespace {

// Written once at start-up, before any thread calls the service; only read afterwards.
std::string g_base_url;
std::string g_client_id;
std::string g_client_secret;
std::chrono::milliseconds g_timeout = std::chrono::seconds(300);

enum class Mapping { kFormLike, kJsonLike, kAuthLike };

const char* MappedText(Mapping mapping, int status) {
  switch (status) {
    // An authenticated 400 stays unmapped, so its body arrives in Response with an empty Error and
    // the endpoint can read the details.
    case 400: return mapping == Mapping::kAuthLike ? nullptr : kBadRequestText;
    case 404: return kNotFoundText;
    case 500: return kServerErrorText;
    default: return nullptr;
  }
}

// One exchange: the request as the transports built it, the result with the status mapped.
ApiResult Send(const std::string& method, const std::string& path, std::vector<net::HttpHeader> headers,
               std::optional<std::string> body, Mapping mapping) {
  const std::string url = g_base_url + path;
  base::log::Info("API call", method, url, "started");
  net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = g_timeout;
  request.accept_partial_body = true;  // what was read of a broken body is the body

  ApiResult result;
  auto answer = net::Perform(request);
  if (!answer.ok()) {
    std::fputs(("Qvx Server Error\n" + answer.error().message + "\n").c_str(), stdout);
    std::fflush(stdout);
    base::log::Info("QVX API benchmark end with error for :: ", method, path);
    result.Error = answer.error().message;
    result.StatusCode = 503;
    // The kNetwork kind leaves the flag false; a failure of another kind counts as a request the
    // service may have acted on, so a caller can tell the two 503 results apart.
    result.Unanswered = answer.error().kind != base::ErrorKind::kNetwork;
    return result;
  }
  result.StatusCode = static_cast<int>(answer->status);
  if (const char* text = MappedText(mapping, result.StatusCode)) {
    result.Error = text;
    // A 404 through Execute gives the text and an empty Response; the same 404 through ExecuteJson
    // gives the text and the body.
    if (mapping != Mapping::kFormLike) result.Response = std::move(answer->body);
  } else {
    // Statuses without a text, 401 among them, land here with an empty Error. An empty Error is
    // therefore no proof of success: StatusCode has to be checked as well.
    result.Response = std::move(answer->body);
  }
  // The outcome line is the caller's: it knows what of the answer may be told.
  return result;
}

std::string JsonOfFields(const std::vector<FormData>& fields) {
  Json object = Json::object();  // keys sorted; a repeated key keeps its later value
  for (const auto& f : fields) object[f.Key] = f.Value;
  return Dump(object);
}

std::vector<net::HttpHeader> JsonHeaders(const std::string* access_token) {
  std::vector<net::HttpHeader> headers{{"Content-Type", "application/json"}};
  if (access_token) headers.push_back({"Authorization", "Bearer " + *access_token});
  return headers;
}

// Runs the call at most twice. When the grant fails, the first 401 result goes back unchanged, so
// the caller sees the refusal of its own call and not the grant's error.
template <class Call>
ApiResult WithRenewal(const std::string& access_token, const std::string& refresh_token, Call&& call) {
  ApiResult first = call(access_token);
  if (first.StatusCode != 401) return first;
  ApiResult grant = Execute("POST", "oauth/token",
                            {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  // Both tests are needed: 400, 404, 500 and a missing answer set Error, but a 401 on the grant
  // leaves it empty and shows only in the status.
  if (!grant.Error.empty() || grant.StatusCode != 200) return first;
  auto renewed = Decode<AccessToken>(grant.Response);
  // A 200 that carries no usable token is no renewal: repeating with an empty bearer token
  // could only fail, and handing the empty pair back would sign the user out.
  if (renewed.AccessToken.empty() || renewed.RefreshToken.empty()) return first;
  ApiResult repeated = call(renewed.AccessToken);
  // Set even when the repeat fails, since the grant has already happened and the caller must store
  // the new pair. A second 401 returns as it is, with no further grant.
  repeated.AccessTokenReloaded = true;
  repeated.NewAccessToken = std::move(renewed);
  return repeated;
}

}  // namespace

void SetClientSettings(std::string base_url, std::string client_id, std::string client_secret) {
  g_base_url = std::move(base_url);
  g_client_id = std::move(client_id);
  g_client_secret = std::move(client_secret);
}
const std::string& APIBaseUrl() { return g_base_url; }
const std::string& ClientId() { return g_client_id; }
const std::string& ClientSecret() { return g_client_secret; }
void SetCallTimeoutForTesting(std::chrono::milliseconds timeout) { g_timeout = timeout; }

ApiResult Execute(const std::string& method, const std::string& path, const std::vector<FormData>& fields) {
  std::vector<FormData> form{{"client_id", g_client_id}, {"client_secret", g_client_secret}};
  // The credentials go in ahead of the caller's fields and the sort is stable, so they also stay
  // first should a field repeat their key. For a refresh grant the order becomes client_id,
  // client_secret, grant_type, refresh_token.
  form.insert(form.end(), fields.begin(), fields.end());
  // Keys in ascending byte order; the values of one key keep their order.
  std::stable_sort(form.begin(), form.end(), [](const FormData& a, const FormData& b) { return a.Key < b.Key; });
  std::string body;
  for (const auto& f : form) {
    if (!body.empty()) body += '&';
    body += base::QueryEscape(f.Key) + "=" + base::QueryEscape(f.Value);
  }
  return Send(method, path, {}, std::move(body), Mapping::kFormLike);
}

ApiResult ExecuteJson(const std::string& method, const std::string& path, const std::vector<FormData>& fields) {
  return Send(method, path, JsonHeaders(nullptr), JsonOfFields(fields), Mapping::kJsonLike);
}

ApiResult ExecuteAuthJson(const std::string& method, const std::string& path, const std::string& access_token,
                          const std::vector<FormData>& fields) {
  return Send(method, path, JsonHeaders(&access_token), JsonOfFields(fields), Mapping::kAuthLike);
}

ApiResult ExecuteAuthJsonString(const std::string& method, const std::string& path,
                                const std::string& access_token, std::string_view body) {
  std::optional<std::string> payload;
  // Left unset, the body is absent, unlike ExecuteAuthJson, which sends a JSON object even for no
  // fields. The bytes are copied, so the view can serve a repeat.
  if (!body.empty()) payload.emplace(body);
  return Send(method, path, JsonHeaders(&access_token), std::move(payload), Mapping::kAuthLike);
}

ApiResult ExecuteAuthJsonRetry(const std::string& method, const std::string& path, const std::string& access_token,
                               const std::string& refresh_token, const std::vector<FormData>& fields) {
  return WithRenewal(access_token, refresh_token,
                     [&](const std::string& token) { return ExecuteAuthJson(method, path, token, fields); });
}

ApiResult ExecuteAuthJsonStringRetry(const std::string& method, const std::string& path,
                                     const std::string& access_token, const std::string& refresh_token,
                                     std::string_view body) {
  return WithRenewal(access_token, refresh_token,
                     [&](const std::string& token) { return ExecuteAuthJsonString(method, path, token, body); });
}

}  // namespace qvx::service
