#pragma once
// The local web server of the process as the rooms make it: every room's handlers on the route
// table, the session room's filters and request failure handler, the configured settings.
#include "base/result.hpp"
#include "web/process_server.hpp"
#include "web/registry.hpp"

namespace qvx::app {

// Every room's handlers, bound by the rooms themselves.
web::HandlerRegistry HandlerRegistryOfAllRooms();

// Installs the filter chain and starts the server on a thread of its own, listening on
// 127.0.0.1:port (-1: the configured HTTPPort; 0: a free port). Returns the bound port; a
// listen failure is logged at critical level and returned (the process goes on); a route
// table that does not fit the rooms' handlers is returned too, and start-up stops on it.
base::Result<int> StartWebServer(int port = -1);

// The running server, its sessions and the event socket hub are the web room's.
using web::StartEventHub;
using web::StopWebServer;
using web::WebServer;
using web::WebSessions;

}  // namespace qvx::app
