#pragma once
// What synchronisation asks of the rooms above it: start-up builds one set
// (app/sync_wiring.cpp), checks it, and hands it to the entry points (job registration,
// consumers, the functions other rooms call), which pass it down; tests build their own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "keys/signature_check.hpp"
#include "store/email.hpp"

namespace qvx::sync {

// An OAuth token as a provider renews it; ExpiresAt in Unix seconds, 0 when unknown.
struct OauthToken {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresAt = 0;
};

// The outcome of a signature check made while a message is synchronised.
using VerifyOutcome = keys::SignatureCheck;

struct SyncServices {
  // A new access token for a refresh token ("google", "microsoft", "yahoo", "aol" or "").
  std::function<base::Result<OauthToken>(const std::string& provider, const std::string& refresh_token)>
      RenewOauthToken;
  // Synchronises a relayed copy with the service; the copy carries the changes (fails:
  // retried later).
  std::function<base::Status(store::QvxEmail& copy)> SyncWithAPI;
  // The clock that times the pause after a refused login (tests step their own by hand).
  std::chrono::steady_clock::time_point (*login_clock)() = std::chrono::steady_clock::now;
  // The pause between folder listing attempts.
  std::chrono::milliseconds folder_list_retry_delay{2000};
  // The first pause before an IDLE watch restarts (doubling up to 5 minutes).
  std::chrono::milliseconds idle_restart_pause{1000};

  // An error naming every empty member; start-up fails with it.
  base::Status Check() const;
};

}  // namespace qvx::sync
