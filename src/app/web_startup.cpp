/*
 * Assembles the local web server: it collects the rooms' routes into one registry, joins them into
 * a router and hands that to web::StartWebServer with the filters, options and failure handler.
 * The shorter overloads fill in the app's session services and pass on to the full ones. The
 * configuration record supplies the port, run mode and session settings, so it should be loaded
 * before the start.
 */
#include "app/web_startup.hpp"

#include "actions/routes.hpp"
#include "app/wiring.hpp"
#include "base/config.hpp"
#include "base/log.hpp"
#include "contacts/routes.hpp"
#include "keys/routes.hpp"
#include "reading/routes.hpp"
#include "reading/sign_message_route.hpp"
#include "sending/routes.hpp"
#include "session/download_links.hpp"
#include "session/entry_page.hpp"
#include "session/filters.hpp"
#include "session/routes.hpp"
#include "setup/routes.hpp"
#include "setup/social_signin_routes.hpp"

namespace qvx::app {

// Each delay is in milliseconds and belongs to one kind of change; an invite waits longest, 20
// seconds against 5 for trust or answer.
contacts::RefreshDelays ContactRefreshDelaysOfApp() {
  using std::chrono::milliseconds;
  contacts::RefreshDelays delays;
  delays.submit = milliseconds(10000);
  delays.trust = milliseconds(5000);
  delays.invite = milliseconds(20000);
  delays.answer = milliseconds(5000);
  return delays;
}

web::HandlerRegistry HandlerRegistryOfAllRooms(const sync::SyncServices& sync_services) {
  return HandlerRegistryOfAllRooms(sync_services, SessionServicesOfApp(sync_services));
}

// Only collects the declarations. Two rooms claiming the same requests are not noticed here but
// when StartWebServer calls Join() on the result.
web::HandlerRegistry HandlerRegistryOfAllRooms(const sync::SyncServices& sync_services,
                                               const session::Services& session_services,
                                               const contacts::RefreshDelays& contact_refresh) {
  web::HandlerRegistry registry;
  session::RegisterSessionRoutes(registry, session_services);
  keys::RegisterKeysRoutes(registry);
  reading::RegisterSignMessageRoute(registry);
  setup::RegisterSetupRoutes(registry, sync_services);
  setup::RegisterSocialSigninRoutes(registry);
  actions::RegisterActionsRoutes(registry, sync_services);
  reading::RegisterReadingRoutes(registry, ReadingServicesOfApp(sync_services));
  sending::RegisterSendingRoutes(registry, RelayedSendingOfApp(sync_services), sync_services);
  contacts::RegisterContactsRoutes(registry, contact_refresh);
  return registry;
}

base::Result<int> StartWebServer(const sync::SyncServices& sync_services, int port) {
  return StartWebServer(sync_services, port, SessionServicesOfApp(sync_services));
}

base::Result<int> StartWebServer(const sync::SyncServices& sync_services, int port,
                                 const session::Services& session_services,
                                 const contacts::RefreshDelays& contact_refresh) {
  const auto& config = base::Config();
  // Any negative port selects the configured one, while 0 passes through unchanged.
  if (port < 0) port = static_cast<int>(config.HTTPPort);
  // The callback captures by reference, and contact_refresh may be a temporary made for the
  // default argument, so it has to run before this call returns.
  return web::StartWebServer(port, [&]() -> base::Result<web::ServerParts> {
    auto router = HandlerRegistryOfAllRooms(sync_services, session_services, contact_refresh).Join();
    // A failed join ends the callback before any server parts exist, so the caller receives the
    // route error instead of a port.
    if (!router) {
      base::log::Critical("route table:", router.error().message);
      return router.error();
    }
    web::ServerParts parts;
    parts.router = std::move(router).value();
    session::InstallFilters(parts.filters);
    auto& options = parts.options;
    options.static_dir = session::GetInstallPaths().static_dir;
    options.swagger_dir = session::GetInstallPaths().swagger_dir;
    // The comparison is exact: "dev" turns the mode on, "Dev" or an empty string leaves it off.
    options.dev_mode = config.RunMode == "dev";
    options.server_name = config.ServerName;
    options.sessions.enabled = config.Session.SessionOn;
    options.sessions.set_cookie = config.Session.EnableSetCookie;
    options.sessions.cookie_name = config.Session.SessionName;
    // The configured lifetime counts seconds, so 3600 lets a session idle for one hour.
    options.sessions.max_idle = std::chrono::seconds(config.Session.SessionGCMaxLifetime);
    // The user's files: a page of another site may not fetch them with the browser's session.
    options.same_origin_paths = session::UserFilePatterns();
    parts.on_failure = session::recoverPanic;
    return parts;
  });
}

}  // namespace qvx::app
