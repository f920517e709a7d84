#include "app/reading_wiring.hpp"

#include "app/task_types.hpp"
#include "contacts/contacts.hpp"
#include "jobs/request_queues.hpp"
#include "reading/decryption.hpp"
#include "reading/events.hpp"
#include "reading/folder_api.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireReading() {
  auto& list = reading::FolderListHooksOf();
  list.ScheduleCheckEmailTask = ScheduleCheckEmailTask;
  list.PublishEncryptedEmailRequest = [](std::int64_t user, const std::string& triggered_by) {
    jobs::Queues().PublishEncryptedEmailRequest.Push(jobs::EncryptedEmailRequestEvent{user, triggered_by});
  };

  // Folder events that synchronisation raises are built by the reading room's push helpers.
  auto& events = sync::SyncEvents();
  events.Folder = reading::BroadcastFolders;
  events.FolderUpdate = reading::BroadcastFolderUpdate;
  events.AuthenticationFailed = reading::BroadcastEmailAuthenticationFailed;

  // A sender's key comes from the contacts room: the store's usable keys, then the service.
  reading::SetPublicKeyByEmail([](const store::QvxUser& user, const std::string& address) {
    const contacts::PublicKeyAnswer answer = contacts::GetPublicKeyByEmail(&user, address);
    return reading::PublicKeyLookup{answer.key, answer.error, answer.retry};
  });
}

}  // namespace qvx::app
