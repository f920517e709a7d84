#include "session/session_end.hpp"

#include "base/log.hpp"
#include "jobs/schedule.hpp"
#include "jobs/task_queue.hpp"
#include "platform/status_menu.hpp"
#include "session/locks.hpp"
#include "session/passphrase.hpp"
#include "session/signin.hpp"
#include "session/web_session.hpp"
#include "store/current_signin.hpp"
#include "store/oauth_access_token.hpp"
#include "store/qvx_user.hpp"

namespace qvx::session {

namespace log = base::log;

void EndUserSession(std::int64_t qvx_user_id, const SessionListener& on_change) {
  StopSigninFollowUps();  // no IDLE or fetch may start for the user after this
  on_change(IdleStopping{});
  store::DeleteAllOautAccessTokens();
  store::ClearOauthAccessToken();
  jobs::StopScheduledTasks();
  // A job that is running keeps its tokens; give it a moment so it does not write rows for
  // the user after they are gone.
  if (!jobs::WaitForRunningTasks(std::chrono::seconds(5))) log::Warning("jobs still running after the sign-out");
  ClearSigninInEverySession(qvx_user_id);
  ForgetRebootPassphrase(qvx_user_id);
  on_change(SignedOut{});  // a loop started by a fetch that ended meanwhile goes with the pools
  platform::Menu().HideMenuItems();
}

void ProcessAccountDeletion(std::int64_t qvx_user_id, const SessionListener& on_change) {
  auto row = store::GetQvxUserByQvxId(qvx_user_id);
  if (!row) {
    log::Error("Qvx user ", qvx_user_id, "does not exist");
    return;
  }
  EndUserSession(qvx_user_id, on_change);
  std::lock_guard lock(UserSyncLock());
  (void)store::DeleteQvxUser(row->Id);
  store::AfterDeleteQvxUser(row->Id, qvx_user_id);
  store::DeleteAllOautAccessTokens();
}

}  // namespace qvx::session
