#include "app/side_roads_wiring.hpp"

#include <nlohmann/json.hpp>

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
  oauth.LinkedinProfileUrl = [](const std::string& code) -> base::Result<std::string> {
    auto token = setup::GetClientAuthorizationTokenFromCode("linkedin", code);
    if (!token) return token.error();
    auto access = setup::GetClientAccessToken("linkedin", *token);
    if (!access) return access.error();
    auto profile = setup::GetOauthProfile("linkedin", *access);
    if (!profile) return profile.error();
    if (const auto* linkedin = std::get_if<setup::LinkedinOauthProfile>(&*profile)) return linkedin->PublicProfileUrl;
    return base::MakeError("LinkedIn gave no profile");
  };
  oauth.TwitterScreenName = [](const std::string& token, const std::string& verifier) -> base::Result<std::string> {
    auto record = setup::ParseTwitterAuthorizationURL(token, verifier);
    if (!record) return record.error();
    const auto json = nlohmann::json::parse(*record, nullptr, false);
    if (!json.is_object() || !json.contains("screen_name") || !json["screen_name"].is_string()) return std::string();
    return json["screen_name"].get<std::string>();
  };
  oauth.TwitterAuthorizationUrl = setup::GetTwitterAuthorizationURL;
  oauth.TwitterAuthorizeEndpoint = [] { return setup::Endpoints().TwitterAuthorizeUrl; };
}

}  // namespace qvx::app
