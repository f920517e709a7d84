#pragma once
// The key API's sign message route, which lists the unread counts per mail account of the
// signed-in user: the counts are this room's, the answer the keys room's.
#include "web/registry.hpp"

namespace qvx::reading {

// GET /api/keys/sign_message.
void RegisterSignMessageRoute(web::HandlerRegistry& registry);

}  // namespace qvx::reading
