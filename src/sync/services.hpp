#pragma once
// What synchronisation asks of the rooms above it and of the request queues, and the
// interface events it raises. Start-up passes both sets in (app/sync_wiring.cpp); tests pass
// their own. An entry left empty is a stand-in: a service logs "<name> not available yet" and
// fails or does nothing, an event has no listener and goes nowhere; the exceptions are named
// at their entries. A step under way keeps the set it read.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/qvx_user.hpp"

namespace qvx::sync {

// An OAuth token as a provider renews it; ExpiresAt in Unix seconds, 0 when unknown.
struct OauthToken {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresAt = 0;
};

struct VerifyOutcome {
  bool verified = false;
  bool lookup_failed = false;  // the sender's key could not be read (not: it does not exist)
};

struct SyncServices {
  // Recover and protect a stored secret (password, OAuth token) with the owner's password
  // key pair.
  std::function<base::Result<std::string>(std::int64_t owner, const std::string& armored)> DecryptSecret;
  std::function<base::Result<std::string>(std::int64_t owner, const std::string& secret)> EncryptSecret;
  // A new access token for a refresh token ("google", "microsoft", "yahoo", "aol" or "").
  std::function<base::Result<OauthToken>(const std::string& provider, const std::string& refresh_token)>
      RenewOauthToken;
  // Checks a detached signature. Stand-in: "retry later" (not verified, checked when opened).
  std::function<VerifyOutcome(const store::QvxUser& user, const std::string& text, const std::string& signature,
                              const std::string& sender)>
      RetryVerifySignedMessage;
  // Synchronises a relayed copy with the service (fails: retried later).
  std::function<base::Status(const store::QvxEmail& copy)> SyncWithAPI;
  // Sends an account-verification code; returns the HTTP status (0 when not sent).
  // Stand-in: the service's verification with the signed-in user's tokens.
  std::function<int(const std::string& code)> VerifyAccount;
  // The request queues: end of a synchronisation, header batches, relayed mail.
  std::function<void(std::int64_t user, std::int64_t account_id, const std::vector<store::EmailFolder>& folders)>
      PublishEmailSyncRequest;
  std::function<void(std::int64_t user, std::int64_t account_id, std::int64_t folder_id,
                     const std::vector<std::int64_t>& copy_ids)>
      PublishPendingEmailHeaderDownload;
  std::function<void(std::int64_t user, const std::string& triggered_by)> PublishEncryptedEmailRequest;
  // Flags the server reports for one UID, applied to the stored copy and announced.
  std::function<void(std::int64_t account_id, std::int64_t folder_id, std::int64_t user, int read, int flagged,
                     std::uint32_t uid)>
      ApplyServerFlags;
  // Local removal of a copy the server no longer has; `removed` announces it ("EMAIL_REMOVE"
  // through the events' EmailRemoved) once the copy is gone.
  std::function<void(const std::string& account_dir, const store::QvxEmail& copy,
                     const std::function<void()>& removed)>
      RemoveCopy;
};

struct SyncEvents {
  // "FOLDER" {"folders", "deleted_folders"}
  std::function<void(const std::vector<store::EmailFolder>& added, const std::vector<store::EmailFolder>& deleted)>
      Folder;
  // "FOLDER_UPDATE" {"folder"} of refreshed counters; with the conversation view "mail_count"
  // is the folder's number of conversations, else the stored message count.
  std::function<void(const store::EmailAccount& account, const store::EmailFolder& folder)> FolderUpdate;
  // "FOLDER_UPDATE" {"folder"} after a message synchronisation: "mail_count" is the folder's
  // number of conversations in either view.
  std::function<void(std::int64_t account_id, const store::EmailFolder& folder)> FolderWithConversationTotal;
  // "EMAIL_AUTHENTICATION_FAILED" {"success": false, "email_account_id", "email_address", "use_oauth"}.
  // Stand-in: the session's own announcement.
  std::function<void(std::int64_t account_id, const std::string& address, bool use_oauth)> AuthenticationFailed;
  // "EMAIL": a new copy for the list view.
  std::function<void(std::int64_t copy_id)> Email;
  // "CONVERSATION": a conversation of the conversation view, in one folder.
  std::function<void(std::int64_t conversation_id, std::int64_t folder_id)> Conversation;
  // "EMAIL_UPDATE", or "EMAIL_REMOVE" for a copy marked deleted.
  std::function<void(const store::QvxEmail& copy, const store::QvxEmailData& data)> EmailStatus;
  // "EMAIL_REMOVE" of a copy that was removed locally.
  std::function<void(const store::QvxEmail& copy)> EmailRemoved;
};

// From now on synchronisation reads `services` / `events`, their empty entries filled with
// the stand-ins.
void UseSyncServices(SyncServices services);
std::shared_ptr<const SyncServices> SyncServicesInUse();
void UseSyncEvents(SyncEvents events);
std::shared_ptr<const SyncEvents> SyncEventsInUse();

}  // namespace qvx::sync
