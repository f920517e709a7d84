#pragma once
// What the setup room asks of synchronisation and the request queues: an account's first
// fetch, the relayed-mail request, a mail check and the IDLE watches. Start-up passes them in
// (app/setup_wiring.cpp); tests pass recorders. An empty entry is skipped.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace qvx::setup {

struct SetupServices {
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

// From now on setup reads `services`; a request under way keeps the set it read.
void UseSetupServices(SetupServices services);
std::shared_ptr<const SetupServices> SetupServicesInUse();

}  // namespace qvx::setup
