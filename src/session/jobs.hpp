#pragma once
// The session room's background work: the periodic notification, device notification and
// update check jobs, the consumers of the four notification feed queues, and the device
// registration at start-up.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "jobs/registry.hpp"

namespace qvx::session {

// Periodic types that carry only a name.
#define QVX_SESSION_NAMED_TASK(Type, TimeoutMs)                                            \
  struct Type : jobs::Job<Type> {                                                          \
    std::string Name;                                                                      \
    template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }      \
    base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;             \
    std::string TaskSpec() const override;                                                 \
    std::int64_t Timeout() const override { return TimeoutMs; }                            \
    std::string Topic() const override { return #Type; }                                   \
  }
QVX_SESSION_NAMED_TASK(NotificationsTask, 30000);
QVX_SESSION_NAMED_TASK(DeviceNotificationsTask, 30000);
QVX_SESSION_NAMED_TASK(CheckVersionUpdateTask, 60000);
#undef QVX_SESSION_NAMED_TASK

// What the jobs, consumers and the start-up registration run: this room's operations, and
// the two of other rooms that start-up passes in (an empty one is skipped); tests pass
// recorders.
struct SessionWork {
  std::function<base::Status(bool force)> CheckForUpdate;
  std::function<void()> ImportAllNotifications;
  std::function<void()> ProcessPendingNotifications;
  std::function<void(std::int64_t device_notification, std::int64_t contact)> ProcessContactDeviceNotification;
  std::function<void(std::int64_t user, std::int64_t device_notification)> ProcessPendingDeviceNotification;
  std::function<void()> InstallQvxUserDevice;
  // Of other rooms: the provider catalogue refresh and the fetch of one contact.
  std::function<void()> SyncPopularEmailProviders;
  std::function<void(std::int64_t contact)> FetchSingleContact;
};
SessionWork RoomSessionWork();

// Binds the three job types (the daily check without a seed of its own); the jobs and the
// consumers run `work`.
void RegisterSessionJobs(jobs::JobRegistry& registry, SessionWork work);
// InitNotificationChannel, InitSingleContactChannel, InitPendingNotificationsChannel and
// InitPendingNotificationProcessChannel.
void AddNotificationConsumer(jobs::JobRegistry& registry);
void AddSingleContactConsumer(jobs::JobRegistry& registry);
void AddPendingNotificationsConsumer(jobs::JobRegistry& registry);
void AddPendingNotificationProcessConsumer(jobs::JobRegistry& registry);

// Start-up: the device registration on a background run; when signed in, the provider
// catalogue is refreshed after it.
void RegisterDeviceAtStart(bool signed_in);

}  // namespace qvx::session
