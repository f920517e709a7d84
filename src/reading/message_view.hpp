#pragma once
// The opened message: its whole content as sanitised HTML (decrypted when encrypted), a
// preview, flags, reply lists, attachments with inline images pointed at the download
// route, the outbox state and the previous and next message of the list it came from.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/qvx_user.hpp"

namespace qvx::reading {

// The four sender keys of a view ("sender_avatar_text", "sender_medium_avatar_url",
// "sender_avatar_url", "sender_avatar_file_name").
struct SenderAvatar {
  std::string avatar_text;
  std::string medium_avatar_url;
  std::string avatar_url;
  std::string avatar_file_name;
};

// What the views take from their neighbours, replaceable for tests. An entry marked
// "stand-in" is another room's work and fails until start-up puts the real one in.
struct ViewPeers {
  // The list item's sender keys of a content record: initials and the domain's avatar.
  std::function<SenderAvatar(const store::QvxEmailData& content)> ListItemSender;
  // A contact of trust "full" or "partial" with that address: its avatar keys.
  std::function<std::optional<SenderAvatar>(std::int64_t user_id, const std::string& address)> TrustedSender;
  // Fetches the whole message of a header-only copy (stand-in: fails).
  std::function<base::Result<store::QvxEmail>(const store::QvxUser& user, const store::EmailAccount& account,
                                              const store::QvxEmail& copy)>
      DownloadPendingEmailByImap;
  // The relayed copy's state from the service (stand-in: fails).
  std::function<base::Status(store::QvxEmail& copy)> SyncWithAPI;
  // The list item of a copy.
  std::function<nlohmann::json(const store::QvxEmail& copy, const store::EmailFolder& folder)> FormatQvxEmail;
  // A folder record in the views' JSON form.
  std::function<nlohmann::json(const store::EmailFolder& folder)> FolderJson;
  // The thread's flags: "has_attachments", "is_locked", "is_signed", "is_verified",
  // "num_messages", "has_uid", "is_read", "is_flagged".
  std::function<base::Result<nlohmann::json>(std::int64_t account_id, std::int64_t thread_id)>
      ConversationFlags;
  // The number of threads in a folder.
  std::function<base::Result<std::int64_t>(std::int64_t folder_id, std::int64_t account_id)> ConversationTotal;
  // Marks copies read on the server and in the store (stand-in: fails).
  std::function<base::Status(const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                             const std::string& action)>
      ReadUnreadEmails;
  // Pushes "CONVERSATION_UPDATE" with the thread's flags.
  std::function<void(std::int64_t thread_id)> BroadcastConversationStatus;
};
ViewPeers& Peers();
void ResetViewPeersForTesting();

// The message view, or nothing when the account, the signed-in user, the download or the
// folder cannot be had, or when the copy is not the signed-in user's; an empty map when the
// copy has no content record.
std::optional<nlohmann::json> FormatQvxEmailDetail(const std::string& passphrase, const std::string& search,
                                                           int is_encrypted_folder, const store::QvxEmail& email);

// Rewrites every whole "cid:<id>" reference of the given attachment ids (id -> row id) into
// "attachment/download/<row id>", in one pass.
std::string RewriteCidReferences(const std::string& content, const std::vector<std::pair<std::string, std::int64_t>>& ids);

}  // namespace qvx::reading
