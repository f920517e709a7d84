#include "contacts/routes.hpp"

#include "contacts/contacts_api.hpp"

namespace qvx::contacts {

ApiHooks& ContactApiHooks() {
  static ApiHooks hooks;
  return hooks;
}

void RegisterContactsRoutes(web::HandlerRegistry& registry) {
  api::RegisterContactsApi(registry);
  api::RegisterInvitationsApi(registry);
}

}  // namespace qvx::contacts
