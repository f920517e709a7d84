#pragma once
// The user's social verification links (/api/sites): plain create, read, update and delete
// passed through to the service, and the proven LinkedIn and Twitter links, whose profile
// address comes from the provider after the user signed in there.
#include <functional>
#include <string>

#include "base/result.hpp"
#include "web/http.hpp"

namespace qvx::session {

// The provider steps, from the OAuth clients of the account-setup room (start-up fills
// them; an empty entry fails the sign-in with the provider).
struct SocialOauthHooks {
  // LinkedIn: the authorization code to the profile's public address (empty when the
  // profile has none); the error text of the failed step otherwise.
  std::function<base::Result<std::string>(const std::string& code)> LinkedinProfileUrl;
  // Twitter: the approved request token and verifier to the user's screen name.
  std::function<base::Result<std::string>(const std::string& token, const std::string& verifier)> TwitterScreenName;
  // Twitter: the provider's authorization address for a new request token; empty on failure.
  std::function<std::string()> TwitterAuthorizationUrl;
  // The provider's authorization endpoint, which precedes "?oauth_token=" in that address.
  std::function<std::string()> TwitterAuthorizeEndpoint;
};
SocialOauthHooks& OauthHooks();

void SitesGetAll(web::Request& request, web::Response& response);
void SitesPost(web::Request& request, web::Response& response);
void SitesGetOne(web::Request& request, web::Response& response);
void SitesPut(web::Request& request, web::Response& response);
void SitesDelete(web::Request& request, web::Response& response);
void SitesLinkedin(web::Request& request, web::Response& response);
void SitesTwitter(web::Request& request, web::Response& response);
void SitesGetTwitterOauthLink(web::Request& request, web::Response& response);

}  // namespace qvx::session
