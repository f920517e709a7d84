#pragma once
// The account API: registration, the account summary, profile, password, verification,
// deletion, logout, the free-address check, the dashboard link, two-factor sign-in and the
// password reset; and the two settings handlers.
#include "session/services.hpp"
#include "web/http.hpp"

namespace qvx::session {

void AccountPost(web::Request& request, web::Response& response);
void AccountGetAll(const Services& services, web::Request& request, web::Response& response);
void AccountPut(web::Request& request, web::Response& response);
void AccountDelete(const Services& services, web::Request& request, web::Response& response);
void AccountChangePassword(web::Request& request, web::Response& response);
void AccountVerify(web::Request& request, web::Response& response);
void AccountOneTimeToken(web::Request& request, web::Response& response);
void AccountLogout(const Services& services, web::Request& request, web::Response& response);
void AccountEmailCheck(web::Request& request, web::Response& response);
void AccountTwoFAQR(web::Request& request, web::Response& response);
void AccountUpdate2FASettings(web::Request& request, web::Response& response);
void UserResetPassword(web::Request& request, web::Response& response);

void AccountGetSettings(const Services& services, web::Request& request, web::Response& response);
void AccountSaveSettings(const Services& services, web::Request& request, web::Response& response);

}  // namespace qvx::session
