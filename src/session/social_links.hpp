#pragma once
// The user's social verification links (/api/sites): plain create, read, update and delete
// passed through to the service, and the steps of the proven LinkedIn and Twitter links, whose
// profile address comes from the provider after the user signed in there. The provider's
// sign-in belongs to account setup, which serves those three routes
// (setup/social_signin_routes.hpp) with the steps below.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "web/http.hpp"

namespace qvx::session {

void SitesGetAll(web::Request& request, web::Response& response);
void SitesPost(web::Request& request, web::Response& response);
void SitesGetOne(web::Request& request, web::Response& response);
void SitesPut(web::Request& request, web::Response& response);
void SitesDelete(web::Request& request, web::Response& response);

// The form of the LinkedIn link: its "code"; nothing when the refusal has been sent.
std::optional<std::string> LinkedinCode(web::Request& request, web::Response& response);
// The form of the Twitter link: the approved request token and verifier.
struct TwitterApproval {
  std::string token, verifier;
};
std::optional<TwitterApproval> TwitterApprovalOf(web::Request& request, web::Response& response);

// Stores the link the provider proved (its profile's public address, or the user's screen
// name) on the service and here, and answers; a failed provider step or an empty answer is
// refused (401 "oauth2") and nothing is stored.
void StoreLinkedinLink(web::Response& response, const base::Result<std::string>& profile_url);
void StoreTwitterLink(web::Response& response, const base::Result<std::string>& screen_name);
// {"oauth_token": the authorization address without "<authorize endpoint>?oauth_token="}.
void SendTwitterOauthLink(web::Response& response, std::string link, const std::string& authorize_endpoint);

}  // namespace qvx::session
