#pragma once
// The handlers the session room serves: the entry page, the event socket and (as they land)
// the sign-in, account, settings and notification routes.
#include "web/registry.hpp"

namespace qvx::session {

void RegisterSessionRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::session
