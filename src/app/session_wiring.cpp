#include "app/wiring.hpp"

#include "app/web_startup.hpp"
#include "contacts/contacts.hpp"
#include "contacts/trusted_contacts.hpp"
#include "jobs/request_queues.hpp"
#include "jobs/schedule.hpp"
#include "jobs/task_queue.hpp"
#include "keys/key_store.hpp"
#include "keys/key_sync.hpp"
#include "reading/events.hpp"
#include "reading/unread_count.hpp"
#include "session/hooks.hpp"
#include "setup/catalogue.hpp"
#include "sync/messages.hpp"

namespace qvx::app {

std::vector<session::AccountUnread> UnreadEmailCounts() {
  std::vector<session::AccountUnread> out;
  for (const auto& c : reading::GetUnreadEmailCount()) out.push_back({c.EmailAccountId, c.Total});
  return out;
}

void WireSession() {
  auto& h = session::Hooks();
  h.RestartScheduledTasks = jobs::RestartScheduledTasks;
  h.ResetMailTasks = jobs::ResetMailTasks;
  h.StopScheduledTasks = jobs::StopScheduledTasks;
  h.WaitForRunningTasks = jobs::WaitForRunningTasks;
  h.PublishEmailRequest = [](std::int64_t user, const std::string& triggered_by) {
    jobs::EmailRequestEvent request;
    request.UserId = user;
    request.SkipBroadcastAuthenticationFailure = true;
    request.TriggeredBy = triggered_by;
    jobs::Queues().PublishEmailRequest.Push(std::move(request));
  };
  h.PublishEncryptedEmailRequest = [](std::int64_t user, const std::string& triggered_by) {
    jobs::Queues().PublishEncryptedEmailRequest.Push(jobs::EncryptedEmailRequestEvent{user, triggered_by});
  };
  h.PublishContactRequest = [](std::int64_t user) { jobs::Queues().PublishContactRequest.Push(jobs::ContactRequestEvent{user}); };
  h.LiveSessions = []() -> std::vector<std::shared_ptr<web::Session>> {
    auto* sessions = WebSessions();
    return sessions ? sessions->All() : std::vector<std::shared_ptr<web::Session>>{};
  };
  h.StartImapIdle = sync::StartImapIdle;
  h.FetchSingleContact = [](std::int64_t contact) { (void)contacts::FetchSingleContact(contact); };
  h.SyncPopularEmailProviders = setup::SyncPopularEmailProviders;
  h.TrustedContactsTotal = contacts::GetTrustedContactsTotal;
  h.UnreadEmailCounts = UnreadEmailCounts;
  h.BroadcastVersionUpdateNotification = reading::BroadcastVersionUpdateNotification;
  h.SealSecret = keys::EncryptEmailPassword;
  h.OpenSecret = keys::DecryptEmailPassword;
  h.PreparePasswordPair = keys::PreparePasswordPair;
  h.SyncPGPKeys = keys::SyncPGPKeys;
  h.CheckUidsNeedSync = keys::CheckUidsNeedSync;
  h.RunPrivateKeyCheck = keys::RunPrivateKeyCheck;
  h.NotifyNewPrivateKey = keys::NotifyNewPrivateKey;
}

}  // namespace qvx::app
