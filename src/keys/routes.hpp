#pragma once
// The handlers the keys room serves: the key API (/api/keys). Its sign message route lists
// the unread counts of the reading room, which serves it (reading/sign_message_route.hpp).
#include "web/registry.hpp"

namespace qvx::keys {

void RegisterKeysRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::keys
