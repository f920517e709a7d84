#pragma once
// The relay room's background work: the periodic encrypted-mail job, the consumer of the
// encrypted-mail queue, the upload job type, and the take-up of uploads and relayed copies
// at start-up.
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/result.hpp"
#include "jobs/msgq.hpp"
#include "jobs/registry.hpp"
#include "sync/services.hpp"

namespace qvx::relay {

// Periodic: puts an intake of relayed mail for the signed-in user on the encrypted-mail queue.
struct EncryptedEmailsTask : jobs::Job<EncryptedEmailsTask> {
  std::string Name;
  std::int64_t FetchInterval = 0;  // minutes; fixes the schedule
  template <class S, class V> static void Fields(S& s, V& v) {
    v("Name", s.Name), v("FetchInterval", s.FetchInterval);
  }
  base::Status Exec(std::stop_token stop, std::uint64_t worker_id) override;
  std::string TaskSpec() const override;
  std::int64_t Timeout() const override { return 60000; }
  std::string Topic() const override { return "EncryptedEmailsTask"; }
};

// Binds the encrypted-mail and upload job types with their seeds.
void RegisterRelayJobs(jobs::JobRegistry& registry);
// InitEncryptedEmailFetchChannel: the relayed mail of the requesting user.
void AddEncryptedMailConsumer(jobs::JobRegistry& registry, const sync::SyncServices& sync_services);

// Start-up: an upload a dead process left running is taken up at the next firing (it then
// finds its copy "posting" and never posts again), and the outbox sweep runs for the stored
// sign-in.
void TakeUpRelayWorkAtStart();

}  // namespace qvx::relay
