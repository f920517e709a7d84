#pragma once
// The contacts API (/api/contacts), the invitations API (/api/invitations) and the
// address-book picture route, bound to the route table's names.
#include "web/registry.hpp"

namespace qvx::contacts {

void RegisterContactsRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::contacts
