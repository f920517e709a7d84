/*
 * Serves the LinkedIn and Twitter link routes by joining two halves: the session helpers read the
 * request and write the response, and the OAuth clients talk to the provider in between.
 */
#include "setup/social_signin_routes.hpp"

#include "session/social_links.hpp"
#include "setup/oauth.hpp"

namespace qvx::setup {

namespace {

void SitesLinkedin(web::Request& request, web::Response& response) {
  const auto code = session::LinkedinCode(request, response);
  // Without a code there is nothing to exchange, so the provider is never contacted.
  if (!code) return;
  // The result is passed on whole, so a failed exchange reaches the session helper as an error.
  session::StoreLinkedinLink(response, GetLinkedinPublicProfileUrl(*code));
}

void SitesTwitter(web::Request& request, web::Response& response) {
  const auto approval = session::TwitterApprovalOf(request, response);
  if (!approval) return;
  session::StoreTwitterLink(response, GetTwitterScreenName(approval->token, approval->verifier));
}

void SitesGetTwitterOauthLink(web::Request&, web::Response& response) {
  // The URL is empty when no request token was obtained.
  session::SendTwitterOauthLink(response, GetTwitterAuthorizationURL(), Endpoints().TwitterAuthorizeUrl);
}

}  // namespace

void RegisterSocialSigninRoutes(web::HandlerRegistry& registry) {
  constexpr const char* kSites = "SitesController";
  registry.Route("POST", "/api/sites/linkedin", kSites, "Linkedin", SitesLinkedin);
  registry.Route("POST", "/api/sites/twitter", kSites, "Twitter", SitesTwitter);
  registry.Route("GET", "/api/sites/twitter_auth_url", kSites, "GetTwitterOauthLink", SitesGetTwitterOauthLink);
}

}  // namespace qvx::setup
