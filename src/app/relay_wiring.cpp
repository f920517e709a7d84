/*
 * Starts relay work with the process and sweeps the relay outbox for the user current at the call.
 */
#include "app/wiring.hpp"

#include "relay/jobs.hpp"
#include "relay/upload.hpp"
#include "store/current_signin.hpp"

namespace qvx::app {

void WireRelay() { relay::TakeUpRelayWorkAtStart(); }

void SweepRelayOutboxAtSignin() { relay::SweepRelayOutbox(store::CurrentQvxUserId()); }

}  // namespace qvx::app
