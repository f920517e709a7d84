/*
 * Binds relayed sending to synchronisation's services; WireSending builds the set only to check
 * it, so start-up can stop on an error.
 */
#include "app/wiring.hpp"

#include "relay/relayed_send.hpp"
#include "sending/protection.hpp"

namespace qvx::app {

sending::RelayedSending RelayedSendingOfApp(const sync::SyncServices& sync_services) {
  sending::RelayedSending relayed;
  // Holds its own copy of the services.
  relayed.SendRelayed = [sync_services](const sending::RelayedSendForm& form) {
    return relay::SendRelayed(sync_services, form);
  };
  return relayed;
}

base::Status WireSending(const sync::SyncServices& sync_services) {
  return RelayedSendingOfApp(sync_services).Check();
}

}  // namespace qvx::app
