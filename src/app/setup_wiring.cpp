#include "app/wiring.hpp"

#include "jobs/request_queues.hpp"
#include "setup/autoconfig.hpp"
#include "setup/catalogue.hpp"
#include "setup/hooks.hpp"
#include "setup/oauth.hpp"
#include "store/email_account.hpp"
#include "sync/jobs.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireSetup() {
  setup::InitYahooAuthUrl();
  store::SetProviderSetupTextsHook(setup::ProviderSetupTexts);

  auto& sync_hooks = sync::SyncHooks();
  sync_hooks.DecryptSecret = setup::ReadStoredSecret;
  sync_hooks.EncryptSecret = setup::EncryptStoredSecret;
  sync_hooks.RenewOauthToken = [](const std::string& provider,
                                  const std::string& refresh_token) -> base::Result<sync::OauthToken> {
    auto token = setup::GetClientAccessTokenByRefreshToken(provider, refresh_token);
    if (!token) return token.error();
    return sync::OauthToken{token->AccessToken, token->RefreshToken, token->ExpiryUnix()};
  };

  auto& h = setup::Hooks();
  h.ScheduleAfterEmailAuthentication = sync::ScheduleFirstFetchOfAccount;
  h.PublishEncryptedEmailRequest = [](std::int64_t user, const std::string& triggered_by) {
    jobs::Queues().PublishEncryptedEmailRequest.Push(jobs::EncryptedEmailRequestEvent{user, triggered_by});
  };
  h.ScheduleCheckEmail = sync::ScheduleCheckEmailTask;
  h.StartAccountIdle = [](std::int64_t user, std::int64_t) { sync::StartImapIdle(user); };
  h.StopAccountIdle = sync::DeleteEmailAccountImapIdleConnectionForAllFolder;
}

}  // namespace qvx::app
