#include "app/wiring.hpp"

#include "actions/actions.hpp"
#include "relay/sync_with_api.hpp"

namespace qvx::app {

reading::ReadingServices ReadingServicesOfApp() {
  reading::ReadingServices services;
  // Opening a thread marks its copy read on the server, as the mailbox actions do.
  services.ReadUnreadEmails = actions::ReadUnreadEmails;
  // An opened relayed copy takes its state from the service.
  services.SyncWithAPI = relay::SyncWithAPI;
  return services;
}

}  // namespace qvx::app
