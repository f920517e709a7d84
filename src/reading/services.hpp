#pragma once
// What the reading room asks of the rooms around it: synchronisation's mail checks, windows
// and whole-message downloads, the relayed-mail queue, the service's state of a relayed copy
// and the mailbox actions' read mark. Start-up passes them in (app/reading_wiring.cpp); tests
// pass their own. An empty entry is skipped where the work can do without it (no mail check,
// no synchronisation, no relayed-mail request), and fails the step that needs it otherwise
// (a download, a relayed copy's state, a read mark).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/qvx_user.hpp"

namespace qvx::reading {

struct ReadingServices {
  // Queues a mail check of one folder (not twice while an equal one is pending or running).
  std::function<base::Status(std::int64_t user_id, std::int64_t account_id, const std::string& folder_identifier)>
      ScheduleCheckEmailTask;
  // Synchronises the mailbox positions from..to (1 = oldest) of one folder, headers only.
  std::function<base::Status(std::int64_t account_id, std::int64_t folder_id, std::uint32_t from, std::uint32_t to,
                             bool start_download_in_background)>
      SyncEmails;
  // Asks for the relayed encrypted mail of the user (blocking while the queue is full).
  std::function<void(std::int64_t user_id, const std::string& triggered_by)> PublishEncryptedEmailRequest;
  // Fetches the whole message of a header-only copy.
  std::function<base::Result<store::QvxEmail>(const store::QvxUser& user, const store::EmailAccount& account,
                                              const store::QvxEmail& copy)>
      DownloadPendingEmailByImap;
  // The relayed copy's state from the service.
  std::function<base::Status(store::QvxEmail& copy)> SyncWithAPI;
  // Marks copies read on the server and in the store.
  std::function<base::Status(const store::EmailAccount& account, const std::vector<std::string>& identifiers,
                             const std::string& action)>
      ReadUnreadEmails;
};

// From now on the room reads `services`; a page, view or fetch under way keeps the set it read.
void UseReadingServices(ReadingServices services);
std::shared_ptr<const ReadingServices> ReadingServicesInUse();

}  // namespace qvx::reading
