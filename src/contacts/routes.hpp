#pragma once
// The contacts API (/api/contacts), the invitations API (/api/invitations) and the
// address-book picture route, bound to the route table's names.
#include <cstdint>
#include <functional>

#include "base/result.hpp"
#include "web/registry.hpp"

namespace qvx::contacts {

// What the API asks of the program around it (unset: answered as a failure to queue).
struct ApiHooks {
  // Queues the full contact check as a durable task for the user (service id).
  std::function<base::Status(std::int64_t user)> ScheduleCheckContactsTask;
};
ApiHooks& ContactApiHooks();

void RegisterContactsRoutes(web::HandlerRegistry& registry);

}  // namespace qvx::contacts
