#pragma once
// The user's social verification links (/api/sites): plain create, read, update and delete
// passed through to the service, and the proven LinkedIn and Twitter links, whose profile
// address comes from the provider after the user signed in there.
// The provider steps come from the OAuth clients of the account-setup room, passed in with the
// session room's services (`SocialSignins`).
#include "web/http.hpp"

namespace qvx::session {

void SitesGetAll(web::Request& request, web::Response& response);
void SitesPost(web::Request& request, web::Response& response);
void SitesGetOne(web::Request& request, web::Response& response);
void SitesPut(web::Request& request, web::Response& response);
void SitesDelete(web::Request& request, web::Response& response);
void SitesLinkedin(web::Request& request, web::Response& response);
void SitesTwitter(web::Request& request, web::Response& response);
void SitesGetTwitterOauthLink(web::Request& request, web::Response& response);

}  // namespace qvx::session
