#pragma once
// The contacts room's background work: the periodic contacts job, the on-demand contact check
// and its queuing, and the consumer of the contact queue.
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "jobs/registry.hpp"

namespace qvx::contacts {

// Periodic: reads the system address book when allowed and puts an import on the contact queue.
struct ContactsTask : jobs::Job<ContactsTask> {
  std::string Name;
  template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 30000; }
  std::string Topic() const override { return "ContactsTask"; }
};

// On demand (the contacts sync action): the address book and the service's contact lists.
struct CheckContactsTask : jobs::Job<CheckContactsTask> {
  std::string Name;
  std::int64_t FetchInterval = 0;
  std::int64_t UserId = 0;
  template <class S, class V> static void Fields(S& s, V& v) {
    v("Name", s.Name), v("FetchInterval", s.FetchInterval), v("UserId", s.UserId);
  }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 300000; }
  std::string Topic() const override { return "CheckContactsTask"; }
};

// Binds the two job types with their seeds.
void RegisterContactsJobs(jobs::JobRegistry& registry);
// InitContactChannel.
void AddContactConsumer(jobs::JobRegistry& registry);

// The contacts sync action: queued without a duplicate check.
base::Status ScheduleCheckContactsTask(std::int64_t user_id);

}  // namespace qvx::contacts
