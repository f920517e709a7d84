#pragma once
// Declares the folder administration routes of the reading room with their handlers.
#include "web/registry.hpp"

namespace qvx::reading {

void RegisterReadingViewRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::reading
