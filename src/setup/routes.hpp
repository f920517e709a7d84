#pragma once
// The handlers the setup room serves: mail server records, the OAuth sign-in URLs and the
// mail account API.
#include "sync/services.hpp"
#include "web/registry.hpp"

namespace qvx::setup {

// `sync_services` reach the watches an enabled account gets back.
void RegisterSetupRoutes(web::HandlerRegistry& registry, const sync::SyncServices& sync_services);

}  // namespace qvx::setup
