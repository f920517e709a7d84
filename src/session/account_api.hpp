#pragma once
// The account API: registration, the account summary, profile, password, verification,
// deletion, logout, the free-address check, the dashboard link, two-factor sign-in and the
// password reset; and the two settings handlers.
#include "web/http.hpp"

namespace qvx::session {

void AccountPost(web::Request& request, web::Response& response);
void AccountGetAll(web::Request& request, web::Response& response);
void AccountPut(web::Request& request, web::Response& response);
void AccountDelete(web::Request& request, web::Response& response);
void AccountChangePassword(web::Request& request, web::Response& response);
void AccountVerify(web::Request& request, web::Response& response);
void AccountOneTimeToken(web::Request& request, web::Response& response);
void AccountLogout(web::Request& request, web::Response& response);
void AccountEmailCheck(web::Request& request, web::Response& response);
void AccountTwoFAQR(web::Request& request, web::Response& response);
void AccountUpdate2FASettings(web::Request& request, web::Response& response);
void UserResetPassword(web::Request& request, web::Response& response);

void AccountGetSettings(web::Request& request, web::Response& response);
void AccountSaveSettings(web::Request& request, web::Response& response);

}  // namespace qvx::session
