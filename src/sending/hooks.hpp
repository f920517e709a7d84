#pragma once
// What the sending room needs of rooms that are wired in later (account setup's token
// refresh, synchronisation's folder reload and IMAP connections, the interface's list
// pushes). Start-up sets them; each has a safe default.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"

namespace qvx::sending {

struct RefreshedToken {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
};

// Appends `bytes` to the account's folder `mailbox` with `flags` unless a message with the
// Message-ID is there already; true when it appended.
using AppendFn = std::function<base::Result<bool>(const store::EmailAccount& account, const std::string& mailbox,
                                                  const std::vector<std::string>& flags, const std::string& message_id,
                                                  const std::string& bytes)>;
// Whether the account's folder holds a message with that Message-ID.
using FindFn = std::function<base::Result<bool>(const store::EmailAccount& account, const std::string& mailbox,
                                                const std::string& message_id)>;

struct SendingHooks {
  // A new token for the OAuth provider from the refresh token; default: refused.
  std::function<base::Result<RefreshedToken>(const std::string& provider, const std::string& refresh_token)>
      RefreshOauthToken;
  // Re-synchronises one folder of the account; default: nothing.
  std::function<void(std::int64_t account_id, const std::string& full_name)> ReloadEmailbox;
  // The list update of one stored copy; default: nothing.
  std::function<void(const store::QvxEmail& copy)> BroadcastCopy;
  // The IMAP steps of filing; default: a direct connection with the account's settings.
  AppendFn AppendMessage;
  FindFn HasMessage;
  // Queues a mail check of the user; default: nothing.
  std::function<void(std::int64_t user_id)> QueueMailCheck;
};

SendingHooks& Hooks();

}  // namespace qvx::sending
