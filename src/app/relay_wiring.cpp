#include "app/wiring.hpp"

#include "relay/jobs.hpp"
#include "relay/upload.hpp"
#include "store/current_signin.hpp"

namespace qvx::app {

void WireRelay() { relay::TakeUpRelayWorkAtStart(); }

void AddRelaySweepToSignin(session::ScheduledTasks& tasks) {
  tasks.RestartScheduledTasks = [restart = std::move(tasks.RestartScheduledTasks)](
                                    std::int64_t interval, const std::function<void()>& after_mail_tasks) {
    if (restart) restart(interval, after_mail_tasks);
    relay::SweepRelayOutbox(store::CurrentQvxUserId());
  };
}

}  // namespace qvx::app
