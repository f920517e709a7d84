#pragma once
// The proven social links (/api/sites/linkedin, /api/sites/twitter and
// /api/sites/twitter_auth_url): the user signs in to the provider with this room's OAuth
// clients, and the session room stores the link the provider proved.
#include "web/registry.hpp"

namespace qvx::setup {

void RegisterSocialSigninRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::setup
