#pragma once
// The local API's route table: 5 routes at the top level and 154 under "/api". A row whose
// handler is not built yet answers 501 {"error": "not_implemented", ...}; giving the row its
// handler is the one change needed to serve it.
#include <vector>

#include "web/http.hpp"
#include "web/router.hpp"

namespace qvx::app {

using HandlerFn = void (*)(web::Request&, web::Response&);

struct RouteRow {
  const char* method;      // "GET", ... or "*" for every method
  const char* path;
  const char* controller;
  const char* action;
  HandlerFn handler;       // nullptr: not built yet
};

const std::vector<RouteRow>& RouteTable();

// The router of the whole table.
web::Router BuildRouter();

// The 501 answer of a route whose handler is not built yet.
web::Handler NotImplemented(const char* controller, const char* action);

// The event socket endpoint: an allowed Origin (when present) and a signed-in web session or
// a valid access token, then the socket joins the hub.
void WebSocketConnect(web::Request& request, web::Response& response);

}  // namespace qvx::app
