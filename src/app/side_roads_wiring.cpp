#include "app/wiring.hpp"

#include "contacts/contacts.hpp"
#include "jobs/request_queues.hpp"
#include "session/device_notifications.hpp"
#include "session/social_links.hpp"
#include "setup/oauth.hpp"

namespace qvx::app {

void WireSideRoads() {
  auto& feed = session::FeedHooks();
  feed.PublishSingleContactRequest = [](const jobs::SingleContactRequestEvent& e) {
    jobs::Queues().PublishSingleContactRequest.Push(e);
  };
  feed.PublishPendingNotificationProcess = [](const jobs::PendingNotificationProcessRequestEvent& e) {
    jobs::Queues().PublishPendingNotificationProcess.Push(e);
  };
  feed.ImportAllContactsByType = [](const std::string& relation) {
    return contacts::ImportAllContactsByType(relation).status;
  };
  feed.FetchSingleContact = [](std::int64_t contact) -> base::Status {
    const contacts::FetchResult fetched = contacts::FetchSingleContact(contact);
    if (!fetched.error.empty()) return base::MakeError(fetched.error);
    return {};
  };
  contacts::Hooks().InitializeLastNotificationSyncTime = session::InitializeLastNotificationSyncTime;

  // Social links are proven by signing in to the provider with the setup room's OAuth clients.
  auto& oauth = session::OauthHooks();
  oauth.LinkedinProfileUrl = setup::GetLinkedinPublicProfileUrl;
  oauth.TwitterScreenName = setup::GetTwitterScreenName;
  oauth.TwitterAuthorizationUrl = setup::GetTwitterAuthorizationURL;
  oauth.TwitterAuthorizeEndpoint = [] { return setup::Endpoints().TwitterAuthorizeUrl; };
}

}  // namespace qvx::app
