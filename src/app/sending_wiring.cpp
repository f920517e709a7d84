#include "app/wiring.hpp"

#include "relay/relayed_send.hpp"
#include "sending/protection.hpp"

namespace qvx::app {

sending::RelayedSending RelayedSendingOfApp() {
  sending::RelayedSending relayed;
  relayed.SendRelayed = relay::SendRelayed;
  return relayed;
}

base::Status WireSending() { return RelayedSendingOfApp().Check(); }

}  // namespace qvx::app
