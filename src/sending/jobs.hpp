#pragma once
// The sending room's job types: delivery and filing of outbox copies.
#include "jobs/registry.hpp"

namespace qvx::sending {

void RegisterSendingJobs(jobs::JobRegistry& registry);

}  // namespace qvx::sending
