#pragma once
// The contacts API (/api/contacts), the invitations API (/api/invitations) and the
// address-book picture route, declared with their handlers.
#include "contacts/refresh.hpp"
#include "web/registry.hpp"

namespace qvx::contacts {

// `delays`: how long after a change on the service the whole mirror is refreshed.
void RegisterContactsRoutes(web::HandlerRegistry& registry, const RefreshDelays& delays);

}  // namespace qvx::contacts
