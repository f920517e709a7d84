#pragma once
// The one HTTPS client of the process (service calls, downloads, the update feed, OAuth).
// Each Perform() is one exchange on a connection of its own: nothing is shared between calls.
// Certificates and host names are always verified against the system trust store plus the
// optional CA file of the setting QVX_EXTRA_CA_FILE.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qvx::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given. The client adds no content type, no "Accept" beyond the HTTP layer's own,
  // and no "Expect: 100-continue".
  std::vector<HttpHeader> headers;
  // nullopt sends no body at all; a value (even empty) is sent with a Content-Length.
  std::optional<std::string> body;
  // One limit for the whole exchange: connecting, sending, waiting and reading.
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};
  // For addresses that come from outside (service-supplied downloads, feeds): refuse any
  // scheme but https, for the first request and for every redirect.
  bool https_only = false;
  bool follow_redirects = false;
  long max_redirects = 5;
  // 0 = no cap. An answer body larger than the cap fails the exchange.
  std::size_t max_body_bytes = 0;
  // When set, the body is handed over in pieces instead of being kept in the response;
  // returning false aborts the exchange.
  std::function<bool(std::string_view)> body_sink;
  // When the answer's head arrived but reading its body failed, hand back what was read
  // instead of an error.
  bool accept_partial_body = false;
};

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;  // of the last answer when redirects were followed
  std::string body;
  std::string effective_url;

  // The first header of that name (compared without case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

// One exchange. An error means that no answer arrived (connection, TLS, time limit, a cap or
// the sink); its message is the HTTP layer's description of the failure. Its kind is
// kNetwork when the request never left (connecting or TLS failed), kInterrupted when the stop
// of the thread's work or the end of all network calls ended it (see net/network_stop.hpp).
base::Result<HttpResponse> Perform(const HttpRequest& request);

}  // namespace qvx::net
