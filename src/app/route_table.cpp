/*
 * Gathers the route declarations of the rooms into one registry and turns that registry into the
 * router. BuildRouter gives Join a function that makes a 501 handler out of a route's controller
 * and action names, so a declared but unbuilt route still gives a definite answer.
 */
#include "app/route_table.hpp"

#include "actions/routes.hpp"
#include "app/wiring.hpp"
#include "contacts/routes.hpp"
#include "keys/routes.hpp"
#include "reading/routes.hpp"
#include "reading/view_routes.hpp"
#include "sending/routes.hpp"
#include "session/routes.hpp"
#include "setup/routes.hpp"

namespace qvx::app {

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

web::Handler NotImplemented(std::string_view controller, std::string_view action) {
  const std::string description = std::string(controller) + "." + std::string(action) + " is not implemented yet";
  // The text is built once and captured by value, because the handler runs after the two string
  // views may have gone.
  return [description](web::Request&, web::Response& response) {
    response.SendError(501, "not_implemented", description);
  };
}

base::Result<web::Router> BuildRouter(const web::HandlerRegistry& registry) {
  return registry.Join([](const web::RouteSpec& route) { return NotImplemented(route.controller, route.action); });
}

}  // namespace qvx::app
