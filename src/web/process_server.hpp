#pragma once
// The process's one local web server, with the router and the filter chain it serves, which
// live as long as it does; and the process's event socket hub on a thread of its own.
#include <functional>

#include "base/result.hpp"
#include "web/router.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace qvx::web {

// What the server is built from.
struct ServerParts {
  Router router;
  FilterChain filters;
  ServerOptions options;
  FailureHandler on_failure;
};

// Starts the server on a thread of its own, listening on 127.0.0.1:port (0: a free port), and
// returns the bound port; with a server running already, its port (`make` is not called). An
// error of `make` is returned as it is; a listen failure is logged at critical level and
// returned, and the process goes on without a server.
base::Result<int> StartWebServer(int port, const std::function<base::Result<ServerParts>()>& make);
// Tests: stops the server and forgets it.
void StopWebServer();
// The running server (nullptr before StartWebServer).
Server* WebServer();
// Every live web session, for logout and account deletion to clear their keys.
SessionStore* WebSessions();

// Runs the process's event socket hub on a thread of its own (once); it runs until the
// process ends.
void StartEventHub();

}  // namespace qvx::web
