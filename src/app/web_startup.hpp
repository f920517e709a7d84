#pragma once
// The local web server of the process as the rooms make it: every room's routes and handlers,
// the session room's filters and request failure handler, the configured settings.
#include "base/result.hpp"
#include "contacts/refresh.hpp"
#include "session/services.hpp"
#include "sync/services.hpp"
#include "web/process_server.hpp"
#include "web/registry.hpp"

namespace qvx::app {

// The product's delays of the contact refreshes after a change on the service.
contacts::RefreshDelays ContactRefreshDelaysOfApp();

// Every room's routes with their handlers (5 routes at the top level, 154 under "/api").
web::HandlerRegistry HandlerRegistryOfAllRooms(const sync::SyncServices& sync_services);
// `contact_refresh`: the delays of the contact refreshes after a change on the service.
web::HandlerRegistry HandlerRegistryOfAllRooms(const sync::SyncServices& sync_services,
                                               const session::Services& session_services,
                                               const contacts::RefreshDelays& contact_refresh = ContactRefreshDelaysOfApp());

// Installs the filter chain and starts the server on a thread of its own, listening on
// 127.0.0.1:port (-1: the configured HTTPPort; 0: a free port). Returns the bound port; a
// listen failure is logged at critical level and returned (the process goes on); routes that
// two rooms declare for the same requests are returned too, and start-up stops on them.
base::Result<int> StartWebServer(const sync::SyncServices& sync_services, int port = -1);
// The same with the session room's services and the contact refresh delays given (tests give
// their own).
base::Result<int> StartWebServer(const sync::SyncServices& sync_services, int port,
                                 const session::Services& session_services,
                                 const contacts::RefreshDelays& contact_refresh = ContactRefreshDelaysOfApp());

}  // namespace qvx::app
