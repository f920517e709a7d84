#pragma once
// The handlers the setup room serves: mail server records, the OAuth sign-in URLs and the
// mail account API.
#include "web/registry.hpp"

namespace qvx::setup {

void RegisterSetupRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::setup
