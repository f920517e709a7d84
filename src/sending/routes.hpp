#pragma once
// The sending room's routes: the send API and the compose upload API.
#include "sending/protection.hpp"
#include "sync/services.hpp"
#include "web/registry.hpp"

namespace qvx::sending {

// The send route hands the relayed kinds to `relayed` (start-up checks it before).
void RegisterSendingRoutes(web::HandlerRegistry& registry, RelayedSending relayed,
                           const sync::SyncServices& sync_services);

}  // namespace qvx::sending
