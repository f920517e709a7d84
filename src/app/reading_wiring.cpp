#include "app/wiring.hpp"

#include "actions/actions.hpp"
#include "jobs/request_queues.hpp"
#include "reading/services.hpp"
#include "relay/sync_with_api.hpp"
#include "sync/jobs.hpp"
#include "sync/messages.hpp"

namespace qvx::app {

void WireReading(const sync::SyncServices& sync_services) {
  reading::ReadingServices services;
  services.ScheduleCheckEmailTask = sync::ScheduleCheckEmailTask;
  services.PublishEncryptedEmailRequest = jobs::QueueEncryptedEmailRequest;
  // A later page the store lacks is synchronised, headers only, before it is pushed.
  services.SyncEmails = [sync_services](std::int64_t account_id, std::int64_t folder_id, std::uint32_t from, std::uint32_t to,
                           bool in_background) {
    return sync::SyncFolderPage(sync_services, account_id, folder_id, from, to, in_background);
  };
  // A copy that holds only its headers is fetched whole when it is opened.
  services.DownloadPendingEmailByImap = [sync_services](const store::QvxUser& user, const store::EmailAccount& account,
                                           const store::QvxEmail& copy) {
    return sync::DownloadPendingEmailByImap(sync_services, user, account, copy, false);
  };
  // Opening a thread marks its copy read on the server, as the mailbox actions do.
  services.ReadUnreadEmails = actions::ReadUnreadEmails;
  // An opened relayed copy takes its state from the service.
  services.SyncWithAPI = relay::SyncWithAPI;
  reading::UseReadingServices(std::move(services));
}

}  // namespace qvx::app
