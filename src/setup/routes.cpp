/*
 * Binds each HTTP method and path of the mail server, OAuth URL and mail account API to a handler
 * function, along with a controller and an action name. Nothing is served here: the function only
 * fills the registry it is given, and requests reach the handlers through that registry later. The
 * handlers are plain functions of request and response, except the one for enabling an account,
 * which also needs the sync services.
 */
#include "setup/routes.hpp"

#include "setup/handlers.hpp"

namespace qvx::setup {

void RegisterSetupRoutes(web::HandlerRegistry& registry, const sync::SyncServices& sync_services) {
  using namespace api;
  constexpr const char* kServers = "Email_serversController";
  constexpr const char* kAddresses = "Email_addressesController";
  registry.Route("GET", "/api/email_servers", kServers, "GetAll", EmailServersGetAll);
  registry.Route("POST", "/api/email_servers", kServers, "Post", EmailServersPost);
  registry.Route("GET", "/api/email_servers/:id", kServers, "GetOne", EmailServersGetOne);
  registry.Route("PUT", "/api/email_servers/:id", kServers, "Put", EmailServersPut);
  registry.Route("DELETE", "/api/email_servers/:id", kServers, "Delete", EmailServersDelete);
  registry.Route("GET", "/api/oauth2/urls", "Oauth2Controller", "GetUrls", OauthUrls);
  registry.Route("GET", "/api/email_addresses", kAddresses, "GetAll", AddressesGetAll);
  registry.Route("POST", "/api/email_addresses", kAddresses, "Post", AddressesPost);
  registry.Route("GET", "/api/email_addresses/:id", kAddresses, "GetOne", AddressesGetOne);
  registry.Route("PUT", "/api/email_addresses/:id", kAddresses, "Put", AddressesPut);
  registry.Route("DELETE", "/api/email_addresses/:id", kAddresses, "Delete", AddressesDelete);
  // The lambda adapts a three-argument handler to the two-argument form the registry takes. It
  // captures the services by value because the handler runs after this function has returned, when
  // a captured reference could dangle.
  registry.Route("PUT", "/api/email_addresses/:id/enable", kAddresses, "Enable",
                 [sync_services](Request& req, Response& res) { AddressesEnable(sync_services, req, res); });
  registry.Route("PUT", "/api/email_addresses/:id/save_signature", kAddresses, "SaveSignature", AddressesSaveSignature);
  // This path has as many segments as GET /api/email_addresses/:id above, so which of the two
  // handlers gets it rests with the registry's matching.
  registry.Route("GET", "/api/email_addresses/check_mail", kAddresses, "CheckMail", AddressesCheckMail);
  registry.Route("PUT", "/api/email_addresses/save_signature", kAddresses, "SaveSignatureForAll",
                 AddressesSaveSignatureForAll);
  registry.Route("PUT", "/api/email_addresses/:id/make_primary", kAddresses, "MakePrimary", AddressesMakePrimary);
  registry.Route("PUT", "/api/email_addresses/:id/enable_conversation_view", kAddresses, "EnableConversationView",
                 AddressesEnableConversationView);
  registry.Route("PUT", "/api/email_addresses/:id/save_font_settings", kAddresses, "SaveFontSettings",
                 AddressesSaveFontSettings);
}

}  // namespace qvx::setup
