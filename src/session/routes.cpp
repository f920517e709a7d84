#include "session/routes.hpp"

#include "session/account_api.hpp"
#include "session/entry_page.hpp"
#include "session/event_socket.hpp"
#include "session/log_download.hpp"
#include "session/notification_api.hpp"
#include "session/signin.hpp"
#include "session/social_links.hpp"
#include "session/update_check.hpp"

namespace qvx::session {

void RegisterSessionRoutes(web::HandlerRegistry& registry) {
  registry.Bind("MainController", "Get", MainController);
  registry.Bind("WebSocketController", "Connect", WebSocketConnect);
  registry.Bind("OauthController", "Token", Token);
  registry.Bind("AccountController", "Post", AccountPost);
  registry.Bind("AccountController", "GetAll", AccountGetAll);
  registry.Bind("AccountController", "Put", AccountPut);
  registry.Bind("AccountController", "Delete", AccountDelete);
  registry.Bind("AccountController", "ChangePassword", AccountChangePassword);
  registry.Bind("AccountController", "Verify", AccountVerify);
  registry.Bind("AccountController", "OneTimeToken", AccountOneTimeToken);
  registry.Bind("AccountController", "Logout", AccountLogout);
  registry.Bind("AccountController", "EmailCheck", AccountEmailCheck);
  registry.Bind("AccountController", "TwoFAQR", AccountTwoFAQR);
  registry.Bind("AccountController", "Update2FASettings", AccountUpdate2FASettings);
  registry.Bind("AccountController", "GetSettings", AccountGetSettings);
  registry.Bind("AccountController", "SaveSettings", AccountSaveSettings);
  registry.Bind("UserController", "ResetPassword", UserResetPassword);

  registry.Bind("QvxNotificationController", "GetAll", NotificationGetAll);
  registry.Bind("QvxNotificationController", "Post", NotificationPost);
  registry.Bind("QvxNotificationController", "GetOne", NotificationGetOne);
  registry.Bind("QvxNotificationController", "Put", NotificationPut);
  registry.Bind("QvxNotificationController", "Delete", NotificationDelete);
  registry.Bind("QvxNotificationController", "MarkRead", NotificationMarkRead);
  registry.Bind("QvxNotificationController", "MarkHide", NotificationMarkHide);

  registry.Bind("VersionController", "GetAll", VersionGetAll);
  registry.Bind("VersionController", "Recheck", VersionRecheck);

  registry.Bind("LogController", "Download", LogDownload);

  registry.Bind("SitesController", "GetAll", SitesGetAll);
  registry.Bind("SitesController", "Post", SitesPost);
  registry.Bind("SitesController", "GetOne", SitesGetOne);
  registry.Bind("SitesController", "Put", SitesPut);
  registry.Bind("SitesController", "Delete", SitesDelete);
  registry.Bind("SitesController", "Linkedin", SitesLinkedin);
  registry.Bind("SitesController", "Twitter", SitesTwitter);
  registry.Bind("SitesController", "GetTwitterOauthLink", SitesGetTwitterOauthLink);
}

}  // namespace qvx::session
