#pragma once
// The handlers the keys room serves: the key API (/api/keys).
#include <functional>
#include <vector>

#include "session/services.hpp"
#include "web/registry.hpp"

namespace qvx::keys {

// What the key API answers from other rooms: the signed-in user's unread counts per mail
// account (the sign message route lists them).
struct KeysRouteServices {
  std::function<std::vector<session::AccountUnread>()> UnreadEmailCounts;
};

void RegisterKeysRoutes(web::HandlerRegistry& registry, KeysRouteServices services);

}  // namespace qvx::keys
