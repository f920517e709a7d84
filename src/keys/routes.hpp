#pragma once
// The handlers the keys room serves: the key API (/api/keys).
#include "web/registry.hpp"

namespace qvx::keys {

void RegisterKeysRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::keys
