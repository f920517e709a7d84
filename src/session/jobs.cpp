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

jobs::RoomWork<SessionWork>& SessionWorkInUse() {
  static auto* work = new jobs::RoomWork<SessionWork>(RoomSessionWork());  // lives as long as the process
  return *work;
}

std::shared_ptr<const SessionWork> CurrentSessionWork() { return SessionWorkInUse().Get(); }

void ImportNotificationsForRequest(std::stop_token, const jobs::NotificationRequestEvent& e) {
  if (e.UserId > 0) CurrentSessionWork()->ImportAllNotifications();
}

void ProcessNotificationsForRequest(std::stop_token, const jobs::PendingNotificationsRequestEvent& e) {
  if (e.UserId > 0) CurrentSessionWork()->ProcessPendingNotifications();
}

void FetchContactForRequest(std::stop_token, const jobs::SingleContactRequestEvent& e) {
  log::Info("singleContactRequestEvent := <-PublishSingleContactRequest:");
  log::Info("Polling contact ", e.ContactId);
  if (e.ContactId > 0) {
    log::Info("Polling contact ", e.ContactId, base::NowUnix());
    const auto work = CurrentSessionWork();
    if (e.DeviceNotificationId > 0) {
      work->ProcessContactDeviceNotification(e.DeviceNotificationId, e.ContactId);
    } else if (work->FetchSingleContact) {
      work->FetchSingleContact(e.ContactId);
    }
  }
}

void ProcessKeyNotificationForRequest(std::stop_token, const jobs::PendingNotificationProcessRequestEvent& e) {
  log::Info("pendingNotificationProcessRequestEvent := <-PublishPendingNotificationProcess:");
  if (e.UserId > 0 && e.DeviceNotificationId > 0) {
    log::Info("Pooling pending notification process for user ", e.UserId, base::NowUnix());
    CurrentSessionWork()->ProcessPendingDeviceNotification(e.UserId, e.DeviceNotificationId);
  }
}

}  // namespace

SessionWork RoomSessionWork() {
  SessionWork work;
  work.CheckForUpdate = [](bool force) -> base::Status {
    auto row = session::CheckForUpdate(force);
    if (!row) return row.error();
    return {};
  };
  work.ImportAllNotifications = session::ImportAllNotifications;
  work.ProcessPendingNotifications = session::ProcessPendingNotifications;
  work.ProcessContactDeviceNotification = session::ProcessContactDeviceNotification;
  work.ProcessPendingDeviceNotification = session::ProcessPendingDeviceNotification;
  work.InstallQvxUserDevice = session::InstallQvxUserDevice;
  return work;
}

std::string NotificationsTask::TaskSpec() const {
  return jobs::EveryMinutes(base::Config().NotificationFetchingInterval);
}
std::string DeviceNotificationsTask::TaskSpec() const {
  return jobs::EveryMinutes(base::Config().DeviceNotificationProcessInterval);
}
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
  const auto work = CurrentSessionWork();
  log::Info(tag, "execution started");
  log::Info(tag, "Invoking CheckForUpdate");
  auto start = std::chrono::steady_clock::now();
  if (auto st = work->CheckForUpdate(false); !st) log::Error("Version Check Error:", st.error().message);
  log::Info(tag, "CheckForUpdate Completed within", jobs::Since(start));
  log::Info(tag, "Invoking SyncPopularEmailProviders");
  start = std::chrono::steady_clock::now();
  if (work->SyncPopularEmailProviders) work->SyncPopularEmailProviders();
  log::Info(tag, "SyncPopularEmailProviders Completed within", jobs::Since(start));
  log::Info(tag, "execution completed");
  jobs::QueueSuccessor(CheckVersionUpdateTask{}, 60s);
  return {};
}

void RegisterSessionJobs(jobs::JobRegistry& registry, SessionWork work) {
  SessionWorkInUse().Use(std::move(work));
  registry.AddType<NotificationsTask>(jobs::Periodic(jobs::SeedNamed<NotificationsTask>("Notifications Task")));
  registry.AddType<DeviceNotificationsTask>(
      jobs::Periodic(jobs::SeedNamed<DeviceNotificationsTask>("DeviceNotifications Task")));
  // The schedule plan's daily topic: registered by start-up, without a seed of its own. Each run
  // queues its successor, so it is a periodic chain whose rows wait for the daily firing.
  registry.AddType<CheckVersionUpdateTask>(jobs::Periodic(nullptr));
}

void AddNotificationConsumer(jobs::JobRegistry& registry) {
  registry.AddConsumer<jobs::NotificationRequestEvent>("InitNotificationChannel",
                                                       jobs::Queues().PublishNotificationRequest,
                                                       ImportNotificationsForRequest);
}

void AddSingleContactConsumer(jobs::JobRegistry& registry) {
  registry.AddConsumer<jobs::SingleContactRequestEvent>("InitSingleContactChannel",
                                                        jobs::Queues().PublishSingleContactRequest,
                                                        FetchContactForRequest);
}

void AddPendingNotificationsConsumer(jobs::JobRegistry& registry) {
  registry.AddConsumer<jobs::PendingNotificationsRequestEvent>("InitPendingNotificationsChannel",
                                                               jobs::Queues().PublishPnedingNotificationsRequest,
                                                               ProcessNotificationsForRequest);
}

void AddPendingNotificationProcessConsumer(jobs::JobRegistry& registry) {
  registry.AddConsumer<jobs::PendingNotificationProcessRequestEvent>(
      "InitPendingNotificationProcessChannel", jobs::Queues().PublishPendingNotificationProcess,
      ProcessKeyNotificationForRequest);
}

void RegisterDeviceAtStart(bool signed_in) {
  const auto work = CurrentSessionWork();
  if (!signed_in) {
    jobs::RunInBackground("device registration", [work](std::stop_token) { work->InstallQvxUserDevice(); });
    return;
  }
  jobs::RunInBackground("device registration", [work](std::stop_token stop) {
    work->InstallQvxUserDevice();
    if (!stop.stop_requested() && work->SyncPopularEmailProviders) work->SyncPopularEmailProviders();
  });
}

}  // namespace qvx::session
