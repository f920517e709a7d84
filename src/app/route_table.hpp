#pragma once
// The local API's route table: 5 routes at the top level and 154 under "/api", as plain data.
// Each room binds the handlers it serves in a registry (its routes.hpp); the table and the
// registry are joined once at start-up, and a row nobody bound answers 501
// {"error": "not_implemented", ...}.
#include <vector>

#include "base/result.hpp"
#include "web/http.hpp"
#include "web/registry.hpp"
#include "web/router.hpp"

namespace qvx::app {

const std::vector<web::RouteSpec>& RouteTable();

// The router of the whole table with the registry's handlers; an error names bindings that
// no row has and names bound twice.
base::Result<web::Router> BuildRouter(const web::HandlerRegistry& registry);

// The 501 answer of a route whose handler is not built yet.
web::Handler NotImplemented(const char* controller, const char* action);

}  // namespace qvx::app
