/*
 * Serves the user's social links: the plain handlers turn a request into one service call and
 * relay its outcome, while the proven-link steps store an address that a provider has confirmed.
 * Each call to the service is made with the current sign-in tokens, and KeepRenewed receives any
 * renewal before the answer goes out. Input forms pass through Invalid first, which sends the
 * refusal itself, so callers just return. Local rows are written only by the listing, through
 * Mirror, and by StoreProvenLink; the plain create, update and delete handlers leave them as they
 * are.
 */
#include "session/social_links.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "mime/validation.hpp"
#include "service/account_api.hpp"
#include "service/signin_tokens.hpp"
#include "session/answers.hpp"
#include "store/current_signin.hpp"
#include "store/social_media.hpp"
#include "web/form.hpp"

namespace qvx::session {

namespace log = base::log;
using Json = nlohmann::ordered_json;

namespace {

// Where a Twitter screen name becomes a public profile address.
constexpr const char* kTwitterProfilePrefix = "https://twitter.com/";

// The form types share one shape: ValidationFields pairs a field name and a rule with the
// submitted value, which lets Invalid handle them all through one template.
struct NewMediaSiteRequest {
  std::string SiteType, ProfileUrl;
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"SiteType", "Required", SiteType}, {"ProfileUrl", "Required", ProfileUrl}};
  }
};
struct NewMediaSiteRequestByCode {
  std::string Code;
  std::vector<mime::ValidatedField> ValidationFields() const { return {{"Code", "Required", Code}}; }
};
struct NewTwitterSiteRequest {
  std::string OauthToken, OauthVerifier;
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"OauthToken", "Required", OauthToken}, {"OauthVerifier", "Required", OauthVerifier}};
  }
};

// Returns true when the form was refused, and by then the 401 has been sent. The caller must
// return at once without writing to the response again.
template <class T>
bool Invalid(web::Response& response, const T& form) {
  auto e = mime::IsValid(form);
  if (!e) return false;
  SendOrdered(response, 401, ErrorBody(e->Error, e->ErrorDescription));
  return true;
}

void OauthFailure(web::Response& response, const std::string& text) {
  SendOrdered(response, 401, ErrorBody("oauth2", text));
}

// ":id" as a decimal integer; anything else is 0.
std::int64_t PathId(const web::Request& request) {
  return web::FormIntegerOrZero(request.Param("id"));
}

// Mirrors the service's list into the user's local rows.
void Mirror(std::int64_t user, const std::vector<service::SocialMediaSite>& sites) {
  // SocialMediaLink takes the site type before the address, while SocialMedia rows in this file
  // are built with the address first. Both are strings, so the compiler would not notice a swap.
  std::vector<store::SocialMediaLink> links;
  links.reserve(sites.size());
  for (const auto& s : sites) links.push_back({s.Id, s.SiteType, s.ProfileUrl});
  store::SyncSocialMedias(user, links);
}

// Steps shared by the proven links: refresh the mirror, then update or create the link of
// that site type on the service and store it locally.
void StoreProvenLink(web::Response& response, const std::string& site_type, const std::string& profile_url) {
  const std::int64_t user = store::CurrentQvxUserId();
  // One status variable serves all the service calls below. Each call overwrites it, so it must be
  // tested before the next call is made.
  int status = 0;
  auto list = service::GetSocialMediaSites(service::CurrentTokens(), status);
  service::KeepRenewed(list.Renewed);
  // A failed listing does not stop the work: the choice between update and create then rests on
  // the rows already stored locally. When it succeeds, mirroring first lets the query below find
  // links that were made elsewhere.
  if (status == 200 && list.Value) Mirror(user, *list.Value);

  // The local row supplies the service's id, which the update needs. With a "twitter" row whose
  // ServerId is 12, link 12 is updated; without such a row a new link is created.
  store::ListQuery q;
  q.query = {{"SiteType", store::Value(site_type)}, {"QvxUserId", store::Value(user)}};
  q.limit = 1;
  auto local = store::GetAllSocialMedia(q);
  if (local && !local->empty()) {
    const store::SocialMedia& row = local->front();
    auto updated = service::UpdateSocialMediaSite(service::CurrentTokens(), row.ServerId, site_type, profile_url, status);
    service::KeepRenewed(updated.Renewed);
    // Only 204 counts as success for an update. On any other status the caller gets that status
    // with an empty object, and the local row keeps its old address.
    if (status != 204) {
      log::Error("Social media update failed api");
      return SendOrdered(response, status, Json::object());
    }
    // The service goes first and the local row second, so a refused update never shows up locally.
    // The site type comes from the stored row and the address from the provider.
    store::InsertOrUpdateSocialMedia({0, row.ServerId, user, profile_url, row.SiteType});
    // The update also answers 201 with a full "site" object, so the client sees the same kind of
    // reply whether the link was new or replaced. It is built by hand because a 204 carries no
    // body to convert.
    return SendOrdered(response, 201,
                       Json{{"site", {{"id", row.ServerId}, {"site_type", row.SiteType}, {"profile_url", profile_url}}}});
  }
  auto created = service::SubmitSocialMediaSite(service::CurrentTokens(), site_type, profile_url, status);
  service::KeepRenewed(created.Renewed);
  if (status != 201 || !created.Value) {
    log::Error("Social media add failed api");
    return SendOrdered(response, status, Json::object());
  }
  // Here the values come from the service's reply rather than from the arguments, so the local row
  // holds what the service recorded, including the new id.
  store::InsertOrUpdateSocialMedia({0, created.Value->Id, user, created.Value->ProfileUrl, created.Value->SiteType});
  SendOrdered(response, 201, Json{{"site", service::ToJson(*created.Value)}});
}

}  // namespace


void SitesGetAll(web::Request&, web::Response& response) {
  int status = 0;
  auto reply = service::GetSocialMediaSites(service::CurrentTokens(), status);
  service::KeepRenewed(reply.Renewed);
  if (status == 200 && reply.Value) {
    // Mirroring runs only after a 200 with a parsed list. Any other outcome goes to PassThrough,
    // and a failed call cannot empty the local rows.
    Mirror(store::CurrentQvxUserId(), *reply.Value);
    Json sites = Json::array();
    for (const auto& s : *reply.Value) sites.push_back(service::ToJson(s));
    return SendOrdered(response, 200, Json{{"sites", std::move(sites)}});
  }
  PassThrough(response, status, reply);
}

void SitesPost(web::Request& request, web::Response& response) {
  NewMediaSiteRequest form{request.Input("site_type"), request.Input("profile_url")};
  if (Invalid(response, form)) return;
  int status = 0;
  auto reply = service::SubmitSocialMediaSite(service::CurrentTokens(), form.SiteType, form.ProfileUrl, status);
  service::KeepRenewed(reply.Renewed);
  // A 201 without a readable body does not count as success here and falls through to PassThrough,
  // as do the service's errors.
  if (status == 201 && reply.Value) return SendOrdered(response, 201, Json{{"site", service::ToJson(*reply.Value)}});
  PassThrough(response, status, reply);
}

void SitesGetOne(web::Request& request, web::Response& response) {
  int status = 0;
  auto reply = service::GetSocialMediaSite(service::CurrentTokens(), PathId(request), status);
  service::KeepRenewed(reply.Renewed);
  if (status == 200 && reply.Value) return SendOrdered(response, 200, Json{{"site", service::ToJson(*reply.Value)}});
  PassThrough(response, status, reply);
}

void SitesPut(web::Request& request, web::Response& response) {
  NewMediaSiteRequest form{request.Input("site_type"), request.Input("profile_url")};
  if (Invalid(response, form)) return;
  int status = 0;
  auto reply = service::UpdateSocialMediaSite(service::CurrentTokens(), PathId(request), form.SiteType, form.ProfileUrl, status);
  service::KeepRenewed(reply.Renewed);
  // A successful update has no body, so 204 is relayed as it is. Otherwise the service's error
  // object is sent under its own status, or the bare status when there is none.
  if (status == 204) return response.Send(204, "", "");
  if (reply.Error) return SendOrdered(response, status, service::ToJson(*reply.Error));
  response.Send(status, "", "");
}

void SitesDelete(web::Request& request, web::Response& response) {
  int status = 0;
  auto reply = service::DeleteSocialMediaSite(service::CurrentTokens(), PathId(request), status);
  service::KeepRenewed(reply.Renewed);
  // The service's status is the whole answer, for success and failure alike; no error text is
  // passed on.
  response.Send(status, "", "");
}

std::optional<std::string> LinkedinCode(web::Request& request, web::Response& response) {
  NewMediaSiteRequestByCode form{request.Input("code")};
  if (Invalid(response, form)) return std::nullopt;
  return form.Code;
}

std::optional<TwitterApproval> TwitterApprovalOf(web::Request& request, web::Response& response) {
  NewTwitterSiteRequest form{request.Input("oauth_token"), request.Input("oauth_verifier")};
  // An empty optional means that the 401 is already out, so the route must stop there and not
  // start the provider's exchange.
  if (Invalid(response, form)) return std::nullopt;
  return TwitterApproval{form.OauthToken, form.OauthVerifier};
}

void StoreLinkedinLink(web::Response& response, const base::Result<std::string>& profile_url) {
  // The error test must come first, since the result holds no address to look at when the provider
  // step failed.
  if (!profile_url) return OauthFailure(response, profile_url.error().message);
  // A profile without an address proves nothing: nothing goes to the service.
  if (profile_url->empty()) return OauthFailure(response, "the profile has no public address");
  StoreProvenLink(response, "linkedin", *profile_url);
}

void StoreTwitterLink(web::Response& response, const base::Result<std::string>& screen_name) {
  if (!screen_name) return OauthFailure(response, screen_name.error().message);
  if (screen_name->empty()) return OauthFailure(response, "the profile has no screen name");
  // The screen name becomes part of an address, so it is escaped before it is joined. A name such
  // as jane_doe ends up directly after the profile prefix.
  StoreProvenLink(response, "twitter", kTwitterProfilePrefix + base::PathEscape(*screen_name));
}

void SendTwitterOauthLink(web::Response& response, std::string link, const std::string& authorize_endpoint) {
  // An empty endpoint gives an empty prefix, which leaves the link whole.
  const std::string prefix = authorize_endpoint.empty() ? "" : authorize_endpoint + "?oauth_token=";
  // Removes each occurrence of the prefix: with endpoint E, "E?oauth_token=abc" becomes "abc". The
  // test for an empty prefix is essential, because find would match it at 0 forever while erase
  // removed nothing.
  for (std::size_t at; !prefix.empty() && (at = link.find(prefix)) != std::string::npos;) link.erase(at, prefix.size());
  SendOrdered(response, 200, Json{{"oauth_token", link}});
}

}  // namespace qvx::session
