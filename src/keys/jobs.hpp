#pragma once
// The keys room's background work: the periodic check for a new private key and the consumer
// of the key check queue.
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "jobs/registry.hpp"

namespace qvx::keys {

// Periodic: puts a key check for the signed-in user on the key check queue.
struct CheckNewPrivateKeyTask : jobs::Job<CheckNewPrivateKeyTask> {
  std::string Name;
  template <class S, class V> static void Fields(S& s, V& v) { v("Name", s.Name); }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "CheckNewPrivateKeyTask"; }
};

// Binds the job type with its seed.
void RegisterKeysJobs(jobs::JobRegistry& registry);
// InitPrivateKeyCheckChannel: each request runs NotifyNewPrivateKey.
void AddPrivateKeyCheckConsumer(jobs::JobRegistry& registry);

}  // namespace qvx::keys
