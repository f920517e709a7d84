#pragma once
// The in-app notification list API (/api/notifications). Every answer is 200; a failure is
// the error text as a JSON string. Each handler sees only the signed-in user's entries.
#include <cstdint>
#include <string_view>

#include "web/http.hpp"

namespace qvx::session {

void NotificationGetAll(web::Request& request, web::Response& response);
void NotificationPost(web::Request& request, web::Response& response);
void NotificationGetOne(web::Request& request, web::Response& response);
void NotificationPut(web::Request& request, web::Response& response);
void NotificationDelete(web::Request& request, web::Response& response);
void NotificationMarkRead(web::Request& request, web::Response& response);
void NotificationMarkHide(web::Request& request, web::Response& response);

// An id in any of the forms that carry their base: decimal, 0x, 0o or a leading 0, 0b, with
// an optional sign and "_" between digits after a prefix. Anything else is 0.
std::int64_t ParseBasedInt(std::string_view text);

// The signed-in user's unread entries (status 0).
std::int64_t UnreadNotificationCount(std::int64_t user);

}  // namespace qvx::session
