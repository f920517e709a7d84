#pragma once
// The folder listing API: one page of a stored folder's messages or conversations, or of the
// virtual folder "Encrypted", with paging data and counters. A short page beyond the first,
// while the store holds fewer messages than the mailbox, starts a background fetch that
// synchronises the missing window and pushes the refreshed page ("EMAILS" or "CONVERSATIONS").
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "web/http.hpp"

namespace qvx::reading {

// What the listing asks of synchronisation and the task queue; start-up passes it in
// (app/reading_wiring.cpp), tests pass recorders. An unset entry is skipped (no mail check, no
// synchronisation: the fetch still re-reads and pushes the page).
struct FolderListServices {
  // Queues a mail check of one folder (not twice while an equal one is pending or running).
  std::function<base::Status(std::int64_t user_id, std::int64_t account_id, const std::string& folder_identifier)>
      ScheduleCheckEmailTask;
  // Synchronises the mailbox positions from..to (1 = oldest) of one folder, headers only.
  std::function<base::Status(std::int64_t account_id, std::int64_t folder_id, std::uint32_t from, std::uint32_t to,
                             bool start_download_in_background)>
      SyncEmails;
  // Asks for the relayed encrypted mail of the user (blocking while the queue is full).
  std::function<void(std::int64_t user_id, const std::string& triggered_by)> PublishEncryptedEmailRequest;
};
// From now on the listing reads `services`; a page or fetch under way keeps the set it read.
void UseFolderListServices(FolderListServices services);
std::shared_ptr<const FolderListServices> FolderListServicesInUse();

// GET /api/folders/:id, /:id/conversations, /encrypted, /encrypted/conversations.
void FoldersGetOne(web::Request& request, web::Response& response);
void FoldersGetConversations(web::Request& request, web::Response& response);
void FoldersEncrypted(web::Request& request, web::Response& response);
void FoldersEncryptedConversations(web::Request& request, web::Response& response);

// Waits until every background fetch started by the listing has ended (tests, shutdown).
void WaitForFolderFetches();

}  // namespace qvx::reading
