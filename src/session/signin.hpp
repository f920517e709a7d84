#pragma once
// The local API's token endpoint: the password and refresh grants, the sign-in they carry
// out and the work that follows it.
#include <cstdint>

#include "session/services.hpp"
#include "web/http.hpp"

namespace qvx::session {

// OauthController.Token: POST /api/oauth/token.
void Token(const Services& services, web::Request& request, web::Response& response);

// Drops the delayed work of the sign-ins so far that has not started yet (the fetch and
// IDLE, the contact import, the key checks, the version notice): the user's session ended.
void StopSigninFollowUps();

// The user's new-mail check interval in minutes; -1 when the user has no settings.
std::int64_t CheckForNewEmailInterval(std::int64_t qvx_user_id);

}  // namespace qvx::session
