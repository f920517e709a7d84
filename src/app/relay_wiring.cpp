#include "app/wiring.hpp"

#include "relay/jobs.hpp"
#include "relay/relayed_send.hpp"
#include "relay/upload.hpp"
#include "sending/protection.hpp"
#include "session/hooks.hpp"
#include "store/current_signin.hpp"

namespace qvx::app {

void WireRelay() {
  sending::UseRelayedDelivery({relay::SendRelayed, relay::CompleteRelayedMessage});

  // Each sign-in takes up the user's relayed copies that wait without their next job.
  auto& session = session::Hooks();
  session.RestartScheduledTasks = [restart = session.RestartScheduledTasks](
                                       std::int64_t interval, const std::function<void()>& after_mail_tasks) {
    if (restart) restart(interval, after_mail_tasks);
    relay::SweepRelayOutbox(store::CurrentQvxUserId());
  };

  relay::TakeUpRelayWorkAtStart();
}

}  // namespace qvx::app
