#pragma once
// What the sending room needs of rooms that are wired in at start-up (account setup's token
// refresh, synchronisation's folder reload and mail check, the interface's list pushes).
// Each has a safe default.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sending/request.hpp"
#include "store/email.hpp"
#include "store/email_data.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"

namespace qvx::mime {
struct Message;
}  // namespace qvx::mime

namespace qvx::sending {

struct RefreshedToken {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds
};

// A send the relay room serves: a relayed message or reply, or the resend of an outbox copy
// whose upload the service accepted already.
struct RelayedSendForm {
  std::string type;  // "encrypted_emails", "encrypted_replies", "symmetric_encrypted_replies" or "resume"
  store::EmailAccount account;
  std::int64_t user_id = 0;
  SendEmailRequest request;
  std::string message_type;
  std::string message_passphrase;
  std::string password_hint;
  std::string expiration_time;
  std::string qvx_message_id;  // replies: the service's serial number of the message answered
  std::int64_t resume_copy_id = 0;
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
  // The relayed sends; default: not available.
  std::function<base::Status(const RelayedSendForm& form)> SendRelayed;
  // Completes a relayed copy rebuilt from the outbox (recipients, envelope, password file)
  // from its stored service request; default: left as rebuilt.
  std::function<base::Status(const store::QvxEmailMeta& meta, const store::QvxEmailData& data, mime::Message& message,
                             std::vector<std::string>& envelope)>
      CompleteRelayedMessage;
};

SendingHooks& Hooks();

}  // namespace qvx::sending
