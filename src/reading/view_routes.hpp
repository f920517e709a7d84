#pragma once
// Binds the message, thread and folder administration handlers of the reading room.
#include "web/registry.hpp"

namespace qvx::reading {

void RegisterReadingViewRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::reading
