#pragma once
// Start-up of the local web server, the event socket hub and the crash-report client.
//
// Start-up order (the lead's start-up routine and main routine):
//   initSentry();             // step 12: fails -> write the error to stderr, exit 1
//   configureSentryScope();
//   StartEventHub();          // step 15, before the request-queue consumers
//   StartWebServer();         // main routine steps 1-5: filters + server thread
#include "base/result.hpp"
#include "web/registry.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace qvx::app {

// Every room's handlers, bound by the rooms themselves.
web::HandlerRegistry HandlerRegistryOfAllRooms();

// Installs the filter chain and starts the server on a thread of its own, listening on
// 127.0.0.1:port (-1: the configured HTTPPort; 0: a free port). Returns the bound port; a
// listen failure is logged at critical level and returned (the process goes on); a route
// table that does not fit the rooms' handlers is returned too, and start-up stops on it.
base::Result<int> StartWebServer(int port = -1);
// Tests: stops the server and forgets it.
void StopWebServer();
// The running server (nullptr before StartWebServer).
web::Server* WebServer();
// Every live web session, for logout and account deletion to clear their keys.
web::SessionStore* WebSessions();

// Runs the event socket hub on a thread of its own (once).
void StartEventHub();

// Crash reports: the client from the SentryDsn setting (disabled when empty), "Initialized
// Sentry.", the request failure handler, and a flush of at most 2 seconds. An error means a
// malformed DSN.
base::Status initSentry();
// The app_version tag on every later report.
void configureSentryScope();

}  // namespace qvx::app
