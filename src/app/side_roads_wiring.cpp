#include "app/wiring.hpp"

#include "setup/oauth.hpp"

namespace qvx::app {

// Social links are proven by signing in to the provider with the setup room's OAuth clients.
session::SocialSignins SocialSigninsOfApp() {
  session::SocialSignins oauth;
  oauth.LinkedinProfileUrl = setup::GetLinkedinPublicProfileUrl;
  oauth.TwitterScreenName = setup::GetTwitterScreenName;
  oauth.TwitterAuthorizationUrl = setup::GetTwitterAuthorizationURL;
  oauth.TwitterAuthorizeEndpoint = [] { return setup::Endpoints().TwitterAuthorizeUrl; };
  return oauth;
}

}  // namespace qvx::app
