#include "app/wiring.hpp"

#include "actions/actions.hpp"
#include "contacts/contacts.hpp"
#include "jobs/request_queues.hpp"
#include "reading/copy_flags.hpp"
#include "reading/decryption.hpp"
#include "reading/events.hpp"
#include "reading/folder_api.hpp"
#include "reading/message_view.hpp"
#include "relay/sync_with_api.hpp"
#include "sync/jobs.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireReading() {
  reading::FolderListServices list;
  list.ScheduleCheckEmailTask = sync::ScheduleCheckEmailTask;
  list.PublishEncryptedEmailRequest = [](std::int64_t user, const std::string& triggered_by) {
    jobs::Queues().PublishEncryptedEmailRequest.Push(jobs::EncryptedEmailRequestEvent{user, triggered_by});
  };
  // A later page the store lacks is synchronised, headers only, before it is pushed.
  list.SyncEmails = sync::SyncFolderPage;
  reading::UseFolderListServices(std::move(list));

  // A copy that holds only its headers is fetched whole when it is opened.
  reading::Peers().DownloadPendingEmailByImap = [](const store::QvxUser& user, const store::EmailAccount& account,
                                                   const store::QvxEmail& copy) {
    return sync::DownloadPendingEmailByImap(user, account, copy, false);
  };
  // Opening a thread marks its copy read on the server, as the mailbox actions do.
  reading::Peers().ReadUnreadEmails = actions::ReadUnreadEmails;
  // An opened relayed copy takes its state from the service.
  reading::Peers().SyncWithAPI = relay::SyncWithAPI;
  // A sender's key comes from the contacts room: the store's usable keys, then the service.
  reading::SetPublicKeyByEmail([](const store::QvxUser& user, const std::string& address) {
    const contacts::PublicKeyAnswer answer = contacts::GetPublicKeyByEmail(&user, address);
    return reading::PublicKeyLookup{answer.key, answer.error, answer.retry};
  });
}

}  // namespace qvx::app
