#pragma once
// The sending room's routes: the send API and the compose upload API.
#include "web/registry.hpp"

namespace qvx::sending {

void RegisterSendingRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::sending
