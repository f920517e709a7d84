#pragma once
// The contacts API (/api/contacts), the invitations API (/api/invitations) and the
// address-book picture route, declared with their handlers.
#include "web/registry.hpp"

namespace qvx::contacts {

void RegisterContactsRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::contacts
