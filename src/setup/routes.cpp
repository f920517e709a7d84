#include "setup/routes.hpp"

#include "setup/handlers.hpp"

namespace qvx::setup {

void RegisterSetupRoutes(web::HandlerRegistry& registry) {
  using namespace api;
  registry.Bind("Email_serversController", "GetAll", EmailServersGetAll);
  registry.Bind("Email_serversController", "Post", EmailServersPost);
  registry.Bind("Email_serversController", "GetOne", EmailServersGetOne);
  registry.Bind("Email_serversController", "Put", EmailServersPut);
  registry.Bind("Email_serversController", "Delete", EmailServersDelete);
  registry.Bind("Oauth2Controller", "GetUrls", OauthUrls);
  registry.Bind("Email_addressesController", "GetAll", AddressesGetAll);
  registry.Bind("Email_addressesController", "Post", AddressesPost);
  registry.Bind("Email_addressesController", "GetOne", AddressesGetOne);
  registry.Bind("Email_addressesController", "Put", AddressesPut);
  registry.Bind("Email_addressesController", "Delete", AddressesDelete);
  registry.Bind("Email_addressesController", "Enable", AddressesEnable);
  registry.Bind("Email_addressesController", "SaveSignature", AddressesSaveSignature);
  registry.Bind("Email_addressesController", "CheckMail", AddressesCheckMail);
  registry.Bind("Email_addressesController", "SaveSignatureForAll", AddressesSaveSignatureForAll);
  registry.Bind("Email_addressesController", "MakePrimary", AddressesMakePrimary);
  registry.Bind("Email_addressesController", "EnableConversationView", AddressesEnableConversationView);
  registry.Bind("Email_addressesController", "SaveFontSettings", AddressesSaveFontSettings);
}

}  // namespace qvx::setup
