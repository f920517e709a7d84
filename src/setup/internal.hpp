#pragma once
// Small shared steps of the setup room (internal to the room).
#include <cstdint>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "service/reply.hpp"

namespace qvx::setup {

namespace log = base::log;

// The signed-in user's service id, 0 when nobody is signed in.
std::int64_t CurrentUserId();
// Registers the settings row's servers with the service (tokens of the current sign-in).
void RegisterServers(std::int64_t settings_id, const std::string& address);

}  // namespace qvx::setup
