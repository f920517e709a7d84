#include "app/wiring.hpp"

#include "app/web_startup.hpp"
#include "contacts/contacts.hpp"
#include "contacts/trusted_contacts.hpp"
#include "jobs/request_queues.hpp"
#include "jobs/schedule.hpp"
#include "jobs/task_queue.hpp"
#include "keys/session_work.hpp"
#include "reading/events.hpp"
#include "reading/unread_count.hpp"
#include "session/services.hpp"
#include "setup/account_setup.hpp"
#include "setup/catalogue.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireSession(const sync::SyncServices& sync_services) {
  session::SessionServices services;

  auto& scheduled = services.scheduled;
  scheduled.RestartScheduledTasks = jobs::RestartScheduledTasks;
  scheduled.ResetMailTasks = jobs::ResetMailTasks;
  scheduled.StopScheduledTasks = jobs::StopScheduledTasks;
  scheduled.WaitForRunningTasks = jobs::WaitForRunningTasks;
  AddRelaySweepToSignin(scheduled);

  auto& queues = services.queues;
  queues.PublishEmailRequest = [](std::int64_t user, const std::string& triggered_by) {
    jobs::EmailRequestEvent request;
    request.UserId = user;
    request.SkipBroadcastAuthenticationFailure = true;
    request.TriggeredBy = triggered_by;
    jobs::Queues().PublishEmailRequest.Push(std::move(request));
  };
  queues.PublishEncryptedEmailRequest = jobs::QueueEncryptedEmailRequest;
  queues.PublishContactRequest = jobs::QueueContactRequest;
  queues.PublishSingleContactRequest = jobs::QueueSingleContactRequest;
  queues.PublishPendingNotificationProcess = jobs::QueuePendingNotificationProcess;

  services.LiveSessions = []() -> std::vector<std::shared_ptr<web::Session>> {
    auto* sessions = web::WebSessions();
    return sessions ? sessions->All() : std::vector<std::shared_ptr<web::Session>>{};
  };

  auto& mail = services.mail;
  mail.StartImapIdle = [sync_services](std::int64_t user) { sync::StartImapIdle(sync_services, user); };
  mail.DeleteAllEmailAccountImapIdleConnection = sync::DeleteAllEmailAccountImapIdleConnection;
  mail.DeleteAllImapConnectionPools = sync::DeleteAllImapConnectionPools;
  mail.UnreadEmailCounts = reading::GetUnreadEmailCount;
  mail.BroadcastVersionUpdateNotification = reading::BroadcastVersionUpdateNotification;
  mail.SyncPopularEmailProviders = setup::SyncPopularEmailProviders;
  mail.RemoveAccountData = setup::api::RemoveAccountData;

  auto& contact_work = services.contacts;
  contact_work.FetchSingleContact = [](std::int64_t contact) -> base::Status {
    const contacts::FetchResult fetched = contacts::FetchSingleContact(contact);
    if (!fetched.error.empty()) return base::MakeError(fetched.error);
    return {};
  };
  contact_work.ImportAllContactsByType = [](const std::string& relation) {
    return contacts::ImportAllContactsByType(relation).status;
  };
  contact_work.TrustedContactsTotal = contacts::GetTrustedContactsTotal;

  services.keys = keys::SessionKeyWork();
  services.social = SocialSigninsOfApp();
  session::UseSessionServices(std::move(services));
}

}  // namespace qvx::app
