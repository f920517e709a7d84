/*
 * Prepares and starts the process's background work in two halves, the scheduled tasks with their
 * cron runner and the queue consumers. Both entry points first go through RegisterJobsOfAllRooms,
 * so either may be called first and the registry is still filled once. The stored sign-in then
 * decides how much is seeded: without a user there are no mail, contact or notification rows from
 * here, yet the daily task and the cron runner still start.
 */
#include "app/background_task.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/wiring.hpp"
#include "base/log.hpp"
#include "contacts/contacts.hpp"
#include "contacts/jobs.hpp"
#include "jobs/cron.hpp"
#include "jobs/registry.hpp"
#include "jobs/runs.hpp"
#include "jobs/schedule.hpp"
#include "jobs/task_queue.hpp"
#include "keys/jobs.hpp"
#include "keys/key_store.hpp"
#include "relay/jobs.hpp"
#include "sending/jobs.hpp"
#include "session/jobs.hpp"
#include "session/signin.hpp"
#include "setup/catalogue.hpp"
#include "sync/jobs.hpp"

namespace qvx::app {

namespace log = base::log;

void RegisterJobsOfAllRooms(const sync::SyncServices& sync_services) {
  static std::once_flag once;
  // A second caller arriving during the first run waits until it has finished. Only the first
  // call's sync_services is used; a different one passed later has no effect.
  std::call_once(once, [&sync_services] {
    auto& registry = jobs::Jobs();
    sync::RegisterSyncJobs(registry, sync_services);
    relay::RegisterRelayJobs(registry);
    contacts::RegisterContactsJobs(registry);
    keys::RegisterKeysJobs(registry);
    // Built once and shared by the session jobs and the three session consumers below that need
    // it.
    const session::Services session_services = SessionServicesOfApp(sync_services);
    session::RegisterSessionJobs(registry, session_services);
    sending::RegisterSendingJobs(registry, sync_services);
    // The consumers, in their documented start order.
    sync::AddMailFetchConsumer(registry, sync_services);
    contacts::AddContactConsumer(registry);
    keys::AddPrivateKeyCheckConsumer(registry);
    sync::AddFolderSyncConsumer(registry, sync_services);
    relay::AddEncryptedMailConsumer(registry, sync_services);
    session::AddNotificationConsumer(registry);
    session::AddSingleContactConsumer(registry, session_services);
    session::AddPendingNotificationsConsumer(registry);
    session::AddPendingNotificationProcessConsumer(registry, session_services);
    sync::AddHeaderDownloadConsumer(registry, sync_services);

    jobs::SchedulePlan plan;
    plan.mail_topics = {"EmailsTask", "EncryptedEmailsTask"};
    plan.other_topics = {"ContactsTask",   "CheckNewPrivateKeyTask", "NotificationsTask",
                         "DeviceNotificationsTask", "CheckEmailTask", "CheckContactsTask",
                         "UploadedEmailsTask", "CopyToImapFolderTask", "SendQvxEncryptedEmailTask",
                         "AfterEmailAuthenticationTask"};
    // A subset of the topics above: the mail topics and contacts, but not the notification topics,
    // which appear only in the logout list.
    plan.replaced_at_sign_in = {"EmailsTask", "EncryptedEmailsTask", "ContactsTask"};
    plan.removed_at_logout = {"EmailsTask", "EncryptedEmailsTask", "ContactsTask", "NotificationsTask",
                              "DeviceNotificationsTask"};
    // Kept out of the four lists above, since this check does not depend on a sign-in.
    plan.daily_topic = "CheckVersionUpdateTask";
    jobs::SetSchedulePlan(std::move(plan));
    // Bindings that do not fit are a build mistake: say so loudly and refuse to run them.
    if (auto st = registry.Check(); !st) {
      std::fprintf(stderr, "start-up failed: job registry: %s\n", st.error().message.c_str());
      // Ends the process at once, without running destructors or exit handlers.
      std::_Exit(1);
    }
    // Every topic can always run as many attempts as its limit allows.
    jobs::Cron().SetWorkerCount(registry.WorkerCount());
  });
}

void initBackgroundTask(const sync::SyncServices& sync_services, std::chrono::milliseconds first_fetch_delay) {
  RegisterJobsOfAllRooms(sync_services);
  // Must come before any seeding below, or the fresh rows would be dropped together with the stale
  // ones.
  jobs::RemoveAllPendingBackgroundTasks();
  sending::ResumeInterruptedDeliveries();

  const std::int64_t user = jobs::TakeSignIn();
  // Zero or less means that nobody is signed in.
  const bool signed_in = user > 0;
  log::Info(signed_in ? "User is logged in on App start" : "User isn't logged in on App start");

  // The daily update check is registered whatever the sign-in, with a first row so it runs.
  jobs::RegisterDailyTask();

  if (signed_in) {
    const std::int64_t interval = session::CheckForNewEmailInterval(user);
    if (interval >= 0) {
      log::Info("account_settings.CheckForNewEmailInterval", interval, "currentQvxUserId", user);
    }
    // A negative interval is neither logged nor used, and zero is logged but seeds nothing. With 0
    // the start fetch is skipped too, while the key, device and other-task steps below still run.
    if (interval > 0) {
      jobs::SeedMailTasks(interval, "App Start Task");
      sync::FetchMailAfterStart(sync_services, user, first_fetch_delay);
    }
    keys::PreparePasswordPair(user);
    session::RegisterDeviceAtStart(true, SessionServicesOfApp(sync_services).on_change);
    jobs::SeedOtherTasks(false);
  } else {
    session::RegisterDeviceAtStart(false, SessionServicesOfApp(sync_services).on_change);
  }

  // Started last, so the runner finds the job types bound and the first rows already seeded.
  jobs::Cron().Start();
}

void InitializeEmailAndContactPolling(const sync::SyncServices& sync_services) {
  // Consumers can only be started once they are in the registry, and this call may be the first to
  // fill it.
  RegisterJobsOfAllRooms(sync_services);
  jobs::Jobs().StartConsumers();
}

}  // namespace qvx::app
