#pragma once
#include "web/registry.hpp"

namespace qvx::reading {

// Declares the reading room's routes with their handlers.
void RegisterReadingRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::reading
