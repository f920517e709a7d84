#pragma once
// What the sending room needs of rooms that are wired in at start-up (account setup's token
// refresh, synchronisation's folder reload and mail check, the interface's list pushes).
// Each has a safe default.
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "store/email.hpp"

namespace qvx::sending {

struct RefreshedToken {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
};

struct SendingHooks {
  // A new token for the OAuth provider from the refresh token; default: refused.
  std::function<base::Result<RefreshedToken>(const std::string& provider, const std::string& refresh_token)>
      RefreshOauthToken;
  // Re-synchronises one folder of the account; default: nothing.
  std::function<void(std::int64_t account_id, const std::string& full_name)> ReloadEmailbox;
  // The list update of one stored copy; default: nothing.
  std::function<void(const store::QvxEmail& copy)> BroadcastCopy;
  // Queues a mail check of the user; default: nothing.
  std::function<void(std::int64_t user_id)> QueueMailCheck;
};

SendingHooks& Hooks();

}  // namespace qvx::sending
