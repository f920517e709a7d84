#include "app/wiring.hpp"

#include "relay/jobs.hpp"
#include "relay/relayed_send.hpp"
#include "relay/upload.hpp"
#include "sending/protection.hpp"
#include "store/current_signin.hpp"

namespace qvx::app {

void WireRelay() {
  sending::UseRelayedDelivery({relay::SendRelayed, relay::CompleteRelayedMessage});
  relay::TakeUpRelayWorkAtStart();
}

void SweepRelayOutboxAtSignin() { relay::SweepRelayOutbox(store::CurrentQvxUserId()); }

}  // namespace qvx::app
