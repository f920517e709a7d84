#include "contacts/routes.hpp"

#include "contacts/contacts_api.hpp"

namespace qvx::contacts {

void RegisterContactsRoutes(web::HandlerRegistry& registry) {
  api::RegisterContactsApi(registry);
  api::RegisterInvitationsApi(registry);
}

}  // namespace qvx::contacts
