#include "app/web_startup.hpp"

#include <memory>
#include <mutex>
#include <thread>

#include "actions/routes.hpp"
#include "app/route_table.hpp"
#include "app/wiring.hpp"
#include "base/config.hpp"
#include "base/log.hpp"
#include "contacts/routes.hpp"
#include "keys/routes.hpp"
#include "net/crash_report.hpp"
#include "reading/routes.hpp"
#include "reading/view_routes.hpp"
#include "sending/routes.hpp"
#include "session/entry_page.hpp"
#include "session/filters.hpp"
#include "session/routes.hpp"
#include "setup/routes.hpp"
#include "web/hub.hpp"

namespace qvx::app {

namespace log = base::log;

namespace {

struct WebState {
  std::mutex mu;  // guards everything below
  std::unique_ptr<web::Router> router;
  std::unique_ptr<web::FilterChain> filters;
  std::unique_ptr<web::Server> server;
  bool failure_handler = false;
  std::jthread hub;
};

WebState& State() {
  static WebState* state = new WebState();  // lives as long as the process
  return *state;
}

}  // namespace

web::HandlerRegistry HandlerRegistryOfAllRooms() {
  web::HandlerRegistry registry;
  session::RegisterSessionRoutes(registry);
  keys::RegisterKeysRoutes(registry, {UnreadEmailCounts});
  setup::RegisterSetupRoutes(registry);
  actions::RegisterActionsRoutes(registry);
  reading::RegisterReadingRoutes(registry);
  reading::RegisterReadingViewRoutes(registry);
  sending::RegisterSendingRoutes(registry);
  contacts::RegisterContactsRoutes(registry);
  return registry;
}

base::Result<int> StartWebServer(int port) {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (s.server) return s.server->Port();
  const auto& config = base::Config();
  if (port < 0) port = static_cast<int>(config.HTTPPort);

  auto router = BuildRouter(HandlerRegistryOfAllRooms());
  if (!router) {
    log::Critical("route table:", router.error().message);
    return router.error();
  }
  s.router = std::make_unique<web::Router>(std::move(router).value());
  s.filters = std::make_unique<web::FilterChain>();
  session::InstallFilters(*s.filters);

  web::ServerOptions options;
  options.static_dir = session::GetInstallPaths().static_dir;
  options.swagger_dir = session::GetInstallPaths().swagger_dir;
  options.dev_mode = config.RunMode == "dev";
  options.server_name = config.ServerName;
  options.sessions.enabled = config.Session.SessionOn;
  options.sessions.set_cookie = config.Session.EnableSetCookie;
  options.sessions.cookie_name = config.Session.SessionName;
  options.sessions.max_idle = std::chrono::seconds(config.Session.SessionGCMaxLifetime);
  // The user's files: a page of another site may not fetch them with the browser's session.
  options.same_origin_paths = {"attachment/download/*", "signature_attachment/download/*", "address_book_avatar/preview/*"};

  auto server = std::make_unique<web::Server>(options, *s.router, *s.filters);
  server->GetDispatcher().SetFailureHandler(session::recoverPanic);
  auto bound = server->Start(port);
  if (!bound) {
    log::Critical(bound.error().message);
    return bound.error();
  }
  s.server = std::move(server);
  log::Info("http server Running on http://127.0.0.1:" + std::to_string(*bound));
  return *bound;
}

void StopWebServer() {
  auto& s = State();
  std::unique_ptr<web::Server> server;
  {
    std::lock_guard lock(s.mu);
    server = std::move(s.server);
  }
  server.reset();
}

web::Server* WebServer() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  return s.server.get();
}

web::SessionStore* WebSessions() {
  web::Server* server = WebServer();
  return server ? &server->Sessions() : nullptr;
}

void StartEventHub() {
  auto& s = State();
  std::lock_guard lock(s.mu);
  if (s.hub.joinable()) return;
  s.hub = std::jthread([](std::stop_token stop) { web::EventHub().Run(stop); });
}

base::Status initSentry() {
  const auto& config = base::Config();
  auto& reporter = net::CrashReporter::Global();
  if (auto st = reporter.Init(config.SentryDsn, true, config.Version); !st) return st;
  log::Info("Initialized Sentry.");
  // The failure handler is given to the server when it starts (StartWebServer).
  reporter.Flush(std::chrono::seconds(2));
  return {};
}

void configureSentryScope() { net::CrashReporter::Global().SetTag("app_version", base::Config().Version); }

}  // namespace qvx::app
