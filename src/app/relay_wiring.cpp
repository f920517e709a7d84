#include "app/wiring.hpp"

#include "relay/jobs.hpp"
#include "relay/relayed_send.hpp"
#include "relay/upload.hpp"
#include "sending/hooks.hpp"
#include "session/hooks.hpp"
#include "store/current_signin.hpp"

namespace qvx::app {

void WireRelay() {
  sending::Hooks().SendRelayed = relay::SendRelayed;
  sending::Hooks().CompleteRelayedMessage = relay::CompleteRelayedMessage;

  // Each sign-in takes up the user's relayed copies that wait without their next job.
  auto& session = session::Hooks();
  session.RestartScheduledTasks = [restart = session.RestartScheduledTasks](std::int64_t interval) {
    if (restart) restart(interval);
    relay::SweepRelayOutbox(store::CurrentQvxUserId());
  };

  relay::TakeUpRelayWorkAtStart();
}

}  // namespace qvx::app
