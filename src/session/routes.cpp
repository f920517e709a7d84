/*
 * Enters the session room's paths into the handler registry, each with its method, a controller
 * name, an action name and the function that serves it. Handlers that need nothing but the request
 * and response are given directly. Those that also need the services are wrapped by With, and the
 * wrapped ones share a single copy of the services made during registration.
 */
#include "session/routes.hpp"

#include <memory>

#include "session/account_api.hpp"
#include "session/entry_page.hpp"
#include "session/event_socket.hpp"
#include "session/log_download.hpp"
#include "session/notification_api.hpp"
#include "session/signin.hpp"
#include "session/social_links.hpp"
#include "session/update_check.hpp"

namespace qvx::session {

namespace {

// A handler that also takes the room's services.
using ServedHandler = void (*)(const Services&, web::Request&, web::Response&);
// The closure holds the shared pointer by value, so the services live as long as a handler that
// uses them, and copying the closure does not copy the services.
web::Handler With(const std::shared_ptr<const Services>& services, ServedHandler handler) {
  return [services, handler](web::Request& request, web::Response& response) { handler(*services, request, response); };
}

// Brings VersionRecheck, which wants just the update part, into the ServedHandler form that With
// accepts.
void Recheck(const Services& services, web::Request& request, web::Response& response) {
  VersionRecheck(services.update, request, response);
}

}  // namespace

void RegisterSessionRoutes(web::HandlerRegistry& registry, const Services& services) {
  // One copy for all wrapped routes. The closures refer to this copy and not to the caller's
  // object, so a later change to that object's own members does not reach them.
  const auto held = std::make_shared<const Services>(services);
  constexpr const char* kAccount = "AccountController";
  constexpr const char* kNotifications = "QvxNotificationController";
  constexpr const char* kSites = "SitesController";
  registry.Route("*", "/", "MainController", "Get", MainController, web::kNoBody);
  registry.Route("GET", "/websocket", "WebSocketController", "Connect", WebSocketConnect);
  // With takes handlers whose first parameter is the services. A handler that starts or stops
  // needing them changes its signature and its line here together.
  registry.Route("POST", "/api/oauth/token", "OauthController", "Token", With(held, Token));
  registry.Route("POST", "/api/account", kAccount, "Post", AccountPost);
  registry.Route("GET", "/api/account", kAccount, "GetAll", With(held, AccountGetAll));
  // The same handler and action name as the line above, under a second path, so AccountGetAll has
  // to cope with both forms.
  registry.Route("GET", "/api/accounts/*", kAccount, "GetAll", With(held, AccountGetAll));
  // The last argument sets a body limit for this route; apart from "/", the other routes leave
  // that argument at its default.
  registry.Route("PUT", "/api/account", kAccount, "Put", AccountPut, web::kLargeBodyLimit);
  registry.Route("DELETE", "/api/account", kAccount, "Delete", With(held, AccountDelete));
  registry.Route("PUT", "/api/account/password", kAccount, "ChangePassword", AccountChangePassword);
  registry.Route("PUT", "/api/account/verify", kAccount, "Verify", AccountVerify);
  registry.Route("GET", "/api/account/one_time_token", kAccount, "OneTimeToken", AccountOneTimeToken);
  registry.Route("DELETE", "/api/account/logout", kAccount, "Logout", With(held, AccountLogout));
  registry.Route("POST", "/api/account/email_check", kAccount, "EmailCheck", AccountEmailCheck);
  registry.Route("GET", "/api/account/2fa/qr", kAccount, "TwoFAQR", AccountTwoFAQR);
  registry.Route("PUT", "/api/account/2fa", kAccount, "Update2FASettings", AccountUpdate2FASettings);
  registry.Route("GET", "/api/account/settings", kAccount, "GetSettings", With(held, AccountGetSettings));
  registry.Route("PUT", "/api/account/settings", kAccount, "SaveSettings", With(held, AccountSaveSettings));
  registry.Route("POST", "/api/users/password", "UserController", "ResetPassword", UserResetPassword);

  registry.Route("GET", "/api/notifications", kNotifications, "GetAll", NotificationGetAll);
  registry.Route("POST", "/api/notifications", kNotifications, "Post", NotificationPost);
  // The handlers read this segment with request.Param("id"), so the name after the colon must stay
  // the same in the path and in the code.
  registry.Route("GET", "/api/notifications/:id", kNotifications, "GetOne", NotificationGetOne);
  registry.Route("PUT", "/api/notifications/:id", kNotifications, "Put", NotificationPut);
  registry.Route("DELETE", "/api/notifications/:id", kNotifications, "Delete", NotificationDelete);
  // A PUT to this path also fits "/api/notifications/:id" above, and the same holds for "hide"
  // below. Both depend on the registry ranking a fixed segment over a parameter; otherwise
  // NotificationPut would receive "read" as the id, which ParseBasedInt turns into 0.
  registry.Route("PUT", "/api/notifications/read", kNotifications, "MarkRead", NotificationMarkRead);
  registry.Route("PUT", "/api/notifications/hide", kNotifications, "MarkHide", NotificationMarkHide);

  registry.Route("GET", "/api/version", "VersionController", "GetAll", VersionGetAll);
  // Goes through Recheck because VersionRecheck itself does not have the form With expects.
  registry.Route("POST", "/api/version/recheck", "VersionController", "Recheck", With(held, Recheck));

  registry.Route("GET", "/api/log/download", "LogController", "Download", LogDownload);

  registry.Route("GET", "/api/sites", kSites, "GetAll", SitesGetAll);
  registry.Route("POST", "/api/sites", kSites, "Post", SitesPost);
  registry.Route("GET", "/api/sites/:id", kSites, "GetOne", SitesGetOne);
  registry.Route("PUT", "/api/sites/:id", kSites, "Put", SitesPut);
  registry.Route("DELETE", "/api/sites/:id", kSites, "Delete", SitesDelete);
}

}  // namespace qvx::session
