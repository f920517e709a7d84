#pragma once
#include "reading/services.hpp"
#include "web/registry.hpp"

namespace qvx::reading {

// Declares the reading room's routes with their handlers: the folder list and pages, the
// opened message and conversation, and the attachment download. The views keep a copy of
// `services`.
void RegisterReadingRoutes(web::HandlerRegistry& registry, const ReadingServices& services);

}  // namespace qvx::reading
