#pragma once
// What the sending room asks of the rooms below it: account setup's token refresh,
// synchronisation's folder reload, the interface's list pushes and the mail-check queue.
// Start-up passes them in (app/sending_wiring.cpp); tests pass their own. An empty entry is
// skipped, except the token refresh, which is then refused.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "store/email.hpp"
#include "sync/services.hpp"

namespace qvx::sending {

struct RefreshedToken {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
};

struct SendingServices {
  // A new token for the OAuth provider from the refresh token.
  std::function<base::Result<RefreshedToken>(const std::string& provider, const std::string& refresh_token)>
      RefreshOauthToken;
  // Re-synchronises one folder of the account.
  std::function<void(std::int64_t account_id, const std::string& full_name)> ReloadEmailbox;
  // The list update of one stored copy.
  std::function<void(const store::QvxEmail& copy)> BroadcastCopy;
  // Queues a mail check of the user.
  std::function<void(std::int64_t user_id)> QueueMailCheck;
  // Synchronisation's services, for the connections of the account pools.
  sync::SyncServices sync_services;
};

// From now on sending reads `services`; a step under way keeps the set it read.
void UseSendingServices(SendingServices services);
std::shared_ptr<const SendingServices> SendingServicesInUse();

}  // namespace qvx::sending
