#include "app/relay_wiring.hpp"

#include "app/request_queues.hpp"
#include "base/log.hpp"
#include "relay/intake.hpp"
#include "relay/relayed_send.hpp"
#include "relay/upload.hpp"
#include "sending/hooks.hpp"
#include "session/hooks.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"

namespace qvx::app {

void WireRelay() {
  sending::Hooks().SendRelayed = relay::SendRelayed;
  sending::Hooks().CompleteRelayedMessage = relay::CompleteRelayedMessage;
  Services().SynchEncryptedEmailsWithImap = relay::SynchEncryptedEmailsWithImap;

  // Each sign-in takes up the user's relayed copies that wait without their next job.
  auto& session = session::Hooks();
  session.RestartScheduledTasks = [restart = session.RestartScheduledTasks](
                                       std::int64_t interval, const std::function<void()>& after_mail_tasks) {
    if (restart) restart(interval, after_mail_tasks);
    relay::SweepRelayOutbox(store::CurrentQvxUserId());
  };

  // Start-up: an upload a dead process left running is taken up at the next firing (it then
  // finds its copy "posting" and never posts again), and the sweep runs for the stored sign-in.
  auto changed = store::Exec(
      "UPDATE task SET status = 'pending', worker_id = 0 WHERE status = 'running' AND topic = ?",
      {store::Value(std::string("SendQvxEncryptedEmailTask"))});
  if (!changed) base::log::Error("resuming interrupted uploads failed", changed.error().message);
  if (store::EnsureCurrentOauthAccessToken()) relay::SweepRelayOutbox(store::CurrentQvxUserId());
}

}  // namespace qvx::app
