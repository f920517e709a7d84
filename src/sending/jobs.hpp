#pragma once
// The sending room's job types: delivery and filing of outbox copies.
#include "jobs/registry.hpp"
#include "sync/services.hpp"

namespace qvx::sending {

void RegisterSendingJobs(jobs::JobRegistry& registry, const sync::SyncServices& sync_services);

// Start-up: deliveries and filings that a dead process left "running" wait again, so they
// run at the next firing instead of after their time-out.
void ResumeInterruptedDeliveries();

}  // namespace qvx::sending
