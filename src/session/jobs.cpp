/*
 * Runs the session's recurring work and connects it to the job registry. The two feed tasks do no
 * import themselves: they push a request with the signed-in user's id to a queue, and a consumer
 * registered here takes it off and does the work. The daily update check works inside its own run
 * instead. The tasks form chains, each run queueing its successor, so a run that returns before
 * that step ends its chain. Device registration stands apart and runs once in the background at
 * start.
 */
#include "session/jobs.hpp"

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "jobs/background.hpp"
#include "jobs/request_queues.hpp"
#include "jobs/runs.hpp"
#include "session/device.hpp"
#include "session/device_notifications.hpp"
#include "session/update_check.hpp"

namespace qvx::session {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

void ImportNotificationsForRequest(std::stop_token, const jobs::NotificationRequestEvent& e) {
  // The id only decides whether the import runs; ImportAllNotifications is not told which user
  // asked.
  if (e.UserId > 0) ImportAllNotifications();
}

void ProcessNotificationsForRequest(std::stop_token, const jobs::PendingNotificationsRequestEvent& e) {
  if (e.UserId > 0) ProcessPendingNotifications();
}

void FetchContactForRequest(const ContactWork& contacts, const jobs::SingleContactRequestEvent& e) {
  log::Info("singleContactRequestEvent := <-PublishSingleContactRequest:");
  log::Info("Polling contact ", e.ContactId);
  if (e.ContactId > 0) {
    log::Info("Polling contact ", e.ContactId, base::NowUnix());
    // With a device notification id the work goes through that notification, otherwise the contact
    // is fetched directly and the result dropped. Contact 7 with notification 12 calls
    // ProcessContactDeviceNotification(12, 7, ...), contact 7 with notification 0 calls
    // FetchSingleContact(7), and contact 0 does nothing.
    if (e.DeviceNotificationId > 0) {
      ProcessContactDeviceNotification(e.DeviceNotificationId, e.ContactId, contacts);
    } else {
      (void)contacts.FetchSingleContact(e.ContactId);
    }
  }
}

void ProcessKeyNotificationForRequest(const Services& services, const jobs::PendingNotificationProcessRequestEvent& e) {
  log::Info("pendingNotificationProcessRequestEvent := <-PublishPendingNotificationProcess:");
  // Both ids must be positive; a request that lacks either is dropped after the log line above.
  if (e.UserId > 0 && e.DeviceNotificationId > 0) {
    log::Info("Pooling pending notification process for user ", e.UserId, base::NowUnix());
    ProcessPendingDeviceNotification(e.UserId, e.DeviceNotificationId, services);
  }
}

}  // namespace

// The interval is read from the configuration at each call and not kept in the task.
std::string NotificationsTask::TaskSpec() const {
  return jobs::EveryMinutes(base::Config().NotificationFetchingInterval);
}
std::string DeviceNotificationsTask::TaskSpec() const {
  return jobs::EveryMinutes(base::Config().DeviceNotificationProcessInterval);
}
// The fields start with seconds: second 0, minute 0, hour 1, so it fires once a day at 01:00.
std::string CheckVersionUpdateTask::TaskSpec() const { return "0 0 1 * * *"; }

// The two feed runs put their request when signed in, write no log line and always queue
// their successor.
base::Status NotificationsTask::Exec(std::stop_token stop, std::uint64_t) {
  if (std::int64_t user = jobs::TakeSignIn(); user > 0) jobs::Queues().PublishNotificationRequest.Push({user}, stop);
  jobs::QueueSuccessor(NotificationsTask{}, 30s);
  return {};
}

base::Status DeviceNotificationsTask::Exec(std::stop_token stop, std::uint64_t) {
  if (std::int64_t user = jobs::TakeSignIn(); user > 0) {
    jobs::Queues().PublishPnedingNotificationsRequest.Push({user}, stop);
  }
  jobs::QueueSuccessor(DeviceNotificationsTask{}, 30s);
  return {};
}

base::Status CheckVersionUpdateTask::Exec(std::stop_token, std::uint64_t) {
  const std::string tag = jobs::RunTag(Topic());
  // Returns before QueueSuccessor, so a run without services reports an error and queues no
  // further run.
  if (!services) return base::MakeError("the update check was made without its services");
  log::Info(tag, "execution started");
  log::Info(tag, "Invoking CheckForUpdate");
  auto start = std::chrono::steady_clock::now();
  // A failed check is logged but does not fail the run: the catalogue event and the successor
  // below still follow.
  if (auto row = CheckForUpdate(false, services->update); !row) log::Error("Version Check Error:", row.error().message);
  log::Info(tag, "CheckForUpdate Completed within", jobs::Since(start));
  log::Info(tag, "Invoking SyncPopularEmailProviders");
  start = std::chrono::steady_clock::now();
  // The task only tells the listener that the catalogue is due; the time logged next is that of
  // the listener's call.
  services->on_change(CatalogueDue{});
  log::Info(tag, "SyncPopularEmailProviders Completed within", jobs::Since(start));
  log::Info(tag, "execution completed");
  // Passes *this, where the feed runs pass a new task, because a newly made CheckVersionUpdateTask
  // has no services until RegisterSessionJobs sets them.
  jobs::QueueSuccessor(*this, 60s);
  return {};
}

void RegisterSessionJobs(jobs::JobRegistry& registry, const Services& services) {
  registry.AddType<NotificationsTask>(jobs::Periodic(jobs::SeedNamed<NotificationsTask>("Notifications Task")));
  registry.AddType<DeviceNotificationsTask>(
      jobs::Periodic(jobs::SeedNamed<DeviceNotificationsTask>("DeviceNotifications Task")));
  // The schedule plan's daily topic: registered by start-up, without a seed of its own. Each run
  // queues its successor, so it is a periodic chain whose rows wait for the daily firing.
  auto daily = std::make_unique<CheckVersionUpdateTask>();
  // The task gets its own constant copy of the services, so the caller's object need not outlive
  // the registration.
  daily->services = std::make_shared<const Services>(services);
  registry.AddType(std::move(daily), jobs::Periodic(nullptr));
}

void AddNotificationConsumer(jobs::JobRegistry& registry) {
  registry.AddConsumer<jobs::NotificationRequestEvent>("InitNotificationChannel",
                                                       jobs::Queues().PublishNotificationRequest,
                                                       ImportNotificationsForRequest);
}

void AddSingleContactConsumer(jobs::JobRegistry& registry, const Services& services) {
  // The handler keeps a copy of the contacts part, since it is called after this function has
  // returned and a captured reference could dangle.
  registry.AddConsumer<jobs::SingleContactRequestEvent>(
      "InitSingleContactChannel", jobs::Queues().PublishSingleContactRequest,
      [contacts = services.contacts](std::stop_token, const jobs::SingleContactRequestEvent& e) {
        FetchContactForRequest(contacts, e);
      });
}

void AddPendingNotificationsConsumer(jobs::JobRegistry& registry) {
  registry.AddConsumer<jobs::PendingNotificationsRequestEvent>("InitPendingNotificationsChannel",
                                                               jobs::Queues().PublishPnedingNotificationsRequest,
                                                               ProcessNotificationsForRequest);
}

void AddPendingNotificationProcessConsumer(jobs::JobRegistry& registry, const Services& services) {
  registry.AddConsumer<jobs::PendingNotificationProcessRequestEvent>(
      "InitPendingNotificationProcessChannel", jobs::Queues().PublishPendingNotificationProcess,
      [services](std::stop_token, const jobs::PendingNotificationProcessRequestEvent& e) {
        ProcessKeyNotificationForRequest(services, e);
      });
}

// The listener is copied into the job for the same reason. Only a signed-in start reports the
// catalogue as due, and only after the device is installed.
void RegisterDeviceAtStart(bool signed_in, const SessionListener& on_change) {
  if (!signed_in) {
    jobs::RunInBackground("device registration", [](std::stop_token) { InstallQvxUserDevice(); });
    return;
  }
  jobs::RunInBackground("device registration", [on_change](std::stop_token stop) {
    InstallQvxUserDevice();
    // A stop may arrive while the device is being installed, so it is tested before more work is
    // started through the listener.
    if (!stop.stop_requested()) on_change(CatalogueDue{});
  });
}

}  // namespace qvx::session
