#pragma once
// Declares the folder administration routes of the reading room with their handlers.
#include "sync/services.hpp"
#include "web/registry.hpp"

namespace qvx::reading {

// The handlers keep a copy of `services` for the folder changes they make on the server.
void RegisterReadingViewRoutes(web::HandlerRegistry& registry, const sync::SyncServices& services);

}  // namespace qvx::reading
