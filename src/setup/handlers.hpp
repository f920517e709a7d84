#pragma once
// The handlers of the setup room (internal; bound in routes.cpp).
#include "sync/services.hpp"
#include "web/http.hpp"

namespace qvx::setup::api {

using web::Request;
using web::Response;

// /api/email_servers: the service's records of the user's mail servers.
void EmailServersGetAll(Request&, Response&);
void EmailServersPost(Request&, Response&);
void EmailServersGetOne(Request&, Response&);
void EmailServersPut(Request&, Response&);
void EmailServersDelete(Request&, Response&);
// GET /api/oauth2/urls
void OauthUrls(Request&, Response&);

// /api/email_addresses
void AddressesPost(Request&, Response&);
void AddressesPut(Request&, Response&);
void AddressesGetAll(Request&, Response&);
void AddressesGetOne(Request&, Response&);
void AddressesDelete(Request&, Response&);
void AddressesEnable(const sync::SyncServices& sync_services, Request&, Response&);
void AddressesEnableConversationView(Request&, Response&);
void AddressesCheckMail(Request&, Response&);
void AddressesMakePrimary(Request&, Response&);
void AddressesSaveSignature(Request&, Response&);
void AddressesSaveSignatureForAll(Request&, Response&);
void AddressesSaveFontSettings(Request&, Response&);

}  // namespace qvx::setup::api
