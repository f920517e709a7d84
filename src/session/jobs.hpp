#pragma once
// The session room's background work: the periodic notification, device notification and
// update check jobs, the consumers of the four notification feed queues, and the device
// registration at start-up.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "jobs/registry.hpp"
#include "session/services.hpp"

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
#undef QVX_SESSION_NAMED_TASK

// The daily update check, then the provider catalogue refresh. Every job of the type is made
// from the one registered, so each carries the services it was registered with.
struct CheckVersionUpdateTask : jobs::Job<CheckVersionUpdateTask> {
  std::string Name;
  std::shared_ptr<const Services> services;
  template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }
  std::unique_ptr<jobs::MsgQ> New() const override { return std::make_unique<CheckVersionUpdateTask>(*this); }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "CheckVersionUpdateTask"; }
};

// Binds the three job types (the daily check without a seed of its own).
void RegisterSessionJobs(jobs::JobRegistry& registry, const Services& services);
// InitNotificationChannel, InitSingleContactChannel, InitPendingNotificationsChannel and
// InitPendingNotificationProcessChannel.
void AddNotificationConsumer(jobs::JobRegistry& registry);
void AddSingleContactConsumer(jobs::JobRegistry& registry, const Services& services);
void AddPendingNotificationsConsumer(jobs::JobRegistry& registry);
void AddPendingNotificationProcessConsumer(jobs::JobRegistry& registry, const Services& services);

// Start-up: the device registration on a background run; when signed in, the provider
// catalogue is refreshed after it (`on_change` hears CatalogueDue).
void RegisterDeviceAtStart(bool signed_in, const SessionListener& on_change);

}  // namespace qvx::session
