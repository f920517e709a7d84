#include "session/routes.hpp"

#include "session/account_api.hpp"
#include "session/entry_page.hpp"
#include "session/event_socket.hpp"
#include "session/signin.hpp"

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
}

}  // namespace qvx::session
