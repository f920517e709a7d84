#include "app/wiring.hpp"

#include "actions/actions.hpp"
#include "relay/sync_with_api.hpp"

namespace qvx::app {

reading::ReadingServices ReadingServicesOfApp(const sync::SyncServices& sync_services) {
  reading::ReadingServices services;
  services.sync_services = sync_services;
  // Opening a thread marks its copy read on the server, as the mailbox actions do.
  services.ReadUnreadEmails = [sync_services](const store::EmailAccount& account,
                                              const std::vector<std::string>& identifiers, const std::string& action) {
    return actions::ReadUnreadEmails(sync_services, account, identifiers, action);
  };
  // An opened relayed copy takes its state from the service.
  services.SyncWithAPI = relay::SyncWithAPI;
  return services;
}

}  // namespace qvx::app
