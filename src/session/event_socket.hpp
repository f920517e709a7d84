#pragma once
// The event socket endpoint.
#include "web/http.hpp"

namespace qvx::session {

// An allowed Origin (when present) and a signed-in web session or a valid access token, then
// the socket joins the hub.
void WebSocketConnect(web::Request& request, web::Response& response);

}  // namespace qvx::session
