#pragma once
// Interface events of the user's session, put on the event hub.
#include <string>

#include <nlohmann/json.hpp>

namespace qvx::session {

// {"type": type} with no "data" member ("ACCOUNT_DELETED", "AUTHENTICATION_FAILED").
void PublishTypeOnly(const std::string& type);
// {"type": type, "data": data}.
void PublishEvent(const std::string& type, nlohmann::json data);

}  // namespace qvx::session
