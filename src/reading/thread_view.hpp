#pragma once
// The opened thread: its identity, the folders that hold it, its messages oldest first (list
// items, the newest as the full message view), its flags, the folder's thread count and the
// previous and next thread. An unread newest message opened without a decryption error is
// marked read in the background, which then pushes the thread's flags.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "reading/services.hpp"
#include "store/conversation.hpp"
#include "store/email_account.hpp"
#include "store/folder.hpp"

namespace qvx::reading {

// The newest messages a thread view shows.
inline constexpr std::size_t kThreadViewMessages = 100;

// Nothing when there is no signed-in user or the thread or account is not the user's. The
// newest message is shown as FormatQvxEmailDetail shows it and marked read with `services`.
std::optional<nlohmann::json> FormatQvxEmailConversationDetail(const ReadingServices& services,
                                                               const store::QvxEmailConversation& thread,
                                                               const store::EmailAccount& account,
                                                               const store::QvxEmailConversationFolder& thread_folder,
                                                               const std::string& passphrase, const std::string& search,
                                                               int is_encrypted_folder, const store::EmailFolder& folder);

// Tests: waits until no background mark-read is running.
void WaitForThreadMarkReads();

}  // namespace qvx::reading
