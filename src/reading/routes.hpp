#pragma once
#include "web/registry.hpp"

namespace qvx::reading {

// Binds the reading room's handlers.
void RegisterReadingRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::reading
