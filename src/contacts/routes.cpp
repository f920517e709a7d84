/*
 * Passes the registry and the same delays to the contacts and the invitations registration.
 */
#include "contacts/routes.hpp"

#include "contacts/contacts_api.hpp"

namespace qvx::contacts {

void RegisterContactsRoutes(web::HandlerRegistry& registry, const RefreshDelays& delays) {
  api::RegisterContactsApi(registry, delays);
  api::RegisterInvitationsApi(registry, delays);
}

}  // namespace qvx::contacts
