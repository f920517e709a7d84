#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "base/network_calls.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "net/network_stop.hpp"

namespace qvx::net {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  std::size_t received = 0;
  bool over_cap = false;
  bool sink_refused = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->received += n;
  if (ex->request->max_body_bytes != 0 && ex->received > ex->request->max_body_bytes) {
    ex->over_cap = true;
    return 0;  // aborts the transfer
  }
  if (ex->request->body_sink) {
    if (!ex->request->body_sink(std::string_view(data, n))) {
      ex->sink_refused = true;
      return 0;
    }
  } else {
    ex->response.body.append(data, n);
  }
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();  // a new answer (redirect or 1xx) starts
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.push_back({std::string(base::TrimSpace(line.substr(0, colon))),
                                    std::string(base::TrimSpace(line.substr(colon + 1)))});
  }
  return n;
}

// Adds the extra CA file to the trust store that OpenSSL already loaded from the system paths.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  const auto* ca_file = static_cast<const std::string*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_load_verify_locations(ctx, ca_file->c_str(), nullptr) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Drives the one transfer on `multi` to its end: its result, or nullopt when the thread's
// work or every network call was stopped first.
std::optional<CURLcode> RunTransfer(CURLM* multi, CURL* c) {
  std::atomic<bool> stopped{false};
  StopWaker waker([&stopped, multi] {
    stopped = true;
    curl_multi_wakeup(multi);
  });
  for (;;) {
    if (stopped) return std::nullopt;
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) return CURLE_FAILED_INIT;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) return msg->data.result;
      }
      return CURLE_FAILED_INIT;
    }
    if (stopped) return std::nullopt;
    // Bounded so that libcurl's own timers (the exchange's limit) are served.
    if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) return CURLE_FAILED_INIT;
  }
}

// The exchange's limits, its peer checks and where its answer goes. `error_text` and
// `extra_ca` must outlive the transfer.
void SetTransferOptions(CURL* c, const HttpRequest& request, Exchange& ex, char* error_text,
                        const std::string& extra_ca) {
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  if (!extra_ca.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &extra_ca);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
}

// The request's header lines; the list must outlive the transfer.
std::unique_ptr<curl_slist, SlistDeleter> SetHeaders(CURL* c, const HttpRequest& request) {
  curl_slist* raw_headers = nullptr;
  bool has_content_type = false;
  for (const auto& h : request.headers) {
    // A header value never carries a line break into the request.
    const std::string line = base::StripHeaderBreaks(h.name) + ": " + base::StripHeaderBreaks(h.value);
    raw_headers = curl_slist_append(raw_headers, line.c_str());
    if (base::EqualsFold(h.name, "Content-Type")) has_content_type = true;
  }
  // libcurl would add a form content type to every body and "Expect" to large ones.
  if (request.body && !has_content_type) raw_headers = curl_slist_append(raw_headers, "Content-Type:");
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, raw_headers);
  return header_list;
}

// The method, and the body when there is one.
void SetMethod(CURL* c, const HttpRequest& request) {
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// A transfer that ended with `rc`: what the caller is told of it.
base::Result<HttpResponse> FailedTransfer(CURL* c, const HttpRequest& request, Exchange& ex, CURLcode rc,
                                          const char* error_text, const std::string& where) {
  if (ex.over_cap) return base::MakeError("answer body exceeds " + std::to_string(request.max_body_bytes) + " bytes");
  if (ex.sink_refused) return base::MakeError("the answer body could not be stored");
  if (request.accept_partial_body && ex.response.status != 0) return std::move(ex.response);
  std::string message = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  // Nothing of the request left before the transfer began (connecting, TLS): the peer
  // cannot have acted on it.
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  const auto kind = pretransfer > 0 ? base::ErrorKind::kFailure : base::ErrorKind::kNetwork;
  return base::MakeError(request.method + " " + where + ": " + message, kind);
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::EqualsFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

base::Result<HttpResponse> Perform(const HttpRequest& request) {
  base::NetworkCallStarting("HTTP request");
  if (NetworkCallStopped()) {
    return base::MakeError(request.method + " " + request.url.substr(0, request.url.find('?')) + ": stopped",
                           base::ErrorKind::kInterrupted);
  }
  GlobalInit();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return base::MakeError("cannot create an HTTP client");
  CURL* c = curl.get();
  Exchange ex;
  ex.request = &request;
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string extra_ca = base::Setting("QVX_EXTRA_CA_FILE", "");
  SetTransferOptions(c, request, ex, error_text, extra_ca);
  const auto header_list = SetHeaders(c, request);
  SetMethod(c, request);

  // The exchange runs on a multi handle of its own, so that a stop can wake its wait at once.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return base::MakeError("cannot create an HTTP client");
  const std::optional<CURLcode> ended = RunTransfer(multi.get(), c);
  curl_multi_remove_handle(multi.get(), c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = status;
  if (const char* url = nullptr; curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) {
    ex.response.effective_url = url;
  }
  // The query is left out of messages: it may carry a secret.
  const std::string where = request.url.substr(0, request.url.find('?'));
  if (!ended) return base::MakeError(request.method + " " + where + ": stopped", base::ErrorKind::kInterrupted);
  if (*ended != CURLE_OK) return FailedTransfer(c, request, ex, *ended, error_text, where);
  return std::move(ex.response);
}

}  // namespace qvx::net
