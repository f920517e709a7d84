#pragma once
// The handlers the session room serves: the entry page, the event socket and (as they land)
// the sign-in, account, settings, notification, version, log and social link routes. The
// proven social links' routes are account setup's (setup/social_signin_routes.hpp).
#include "session/services.hpp"
#include "web/registry.hpp"

namespace qvx::session {

// The routes keep a copy of `services`.
void RegisterSessionRoutes(web::HandlerRegistry& registry, const Services& services);

}  // namespace qvx::session
