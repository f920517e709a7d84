/*
 * Checks an event socket request before the hub takes it: a disallowed Origin gets 400, then a
 * missing session or token is refused. Requests without an Origin skip the first check.
 */
#include "session/event_socket.hpp"

#include "session/filters.hpp"
#include "web/hub.hpp"

namespace qvx::session {

void WebSocketConnect(web::Request& request, web::Response& response) {
  const std::string origin = request.Header("Origin");
  if (!origin.empty() && !IsAllowedOrigin(origin, request.local_port)) {
    response.SendText(400, "Not a websocket handshake");
    return;
  }
  if (!CheckSessionOrToken(request)) {
    RefuseAccessToken(response);
    return;
  }
  web::ServeEventSocket(request, response, web::EventHub());
}

}  // namespace qvx::session
