#pragma once
// The local API: 5 routes at the top level and 154 under "/api", each declared by the room that
// serves it beside its handler (the room's routes.hpp) and joined into one router at start-up.
// A route declared without a handler answers 501 {"error": "not_implemented", ...}.
#include <string_view>

#include "base/result.hpp"
#include "web/http.hpp"
#include "web/registry.hpp"
#include "web/router.hpp"

namespace qvx::app {

// Every room's routes with their handlers.
web::HandlerRegistry HandlerRegistryOfAllRooms();

// The router of the registry's routes; an error names routes declared twice.
base::Result<web::Router> BuildRouter(const web::HandlerRegistry& registry);

// The 501 answer of a route whose handler is not built yet.
web::Handler NotImplemented(std::string_view controller, std::string_view action);

}  // namespace qvx::app
