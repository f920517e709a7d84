#pragma once
// What the setup room needs from the program's wiring without including it: the background
// jobs, the request queues and the IDLE watches. Start-up fills it (app/setup_wiring.cpp);
// tests put recorders in. An empty entry is skipped.
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"

namespace qvx::setup {

struct SetupHooks {
  // The first fetch of a newly authenticated account: inbox only, prefetch, then IDLE.
  std::function<base::Status(std::int64_t user, std::int64_t account)> ScheduleAfterEmailAuthentication;
  // Fetch the mail relayed by the service for the user.
  std::function<void(std::int64_t user, const std::string& triggered_by)> PublishEncryptedEmailRequest;
  // An on-demand new-mail check of one account (and folder, when given).
  std::function<base::Status(std::int64_t user, std::int64_t account, const std::string& folder)> ScheduleCheckEmail;
  // Stop and start the IDLE watches of one account.
  std::function<void(std::int64_t account)> StopAccountIdle;
  std::function<void(std::int64_t user, std::int64_t account)> StartAccountIdle;
};

SetupHooks& Hooks();

}  // namespace qvx::setup
