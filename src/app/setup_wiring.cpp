/*
 * Connects account setup to the job queue, the encrypted-mail request queue and synchronisation.
 * The services are collected in one SetupServices value and handed over together at the end, after
 * the Yahoo address and the provider texts hook are set.
 */
#include "app/wiring.hpp"

#include "jobs/request_queues.hpp"
#include "setup/autoconfig.hpp"
#include "setup/catalogue.hpp"
#include "setup/oauth.hpp"
#include "setup/services.hpp"
#include "store/email_account.hpp"
#include "sync/jobs.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireSetup(const sync::SyncServices& sync_services) {
  setup::InitYahooAuthUrl();
  store::SetProviderSetupTextsHook(setup::ProviderSetupTexts);

  setup::SetupServices services;
  services.ScheduleAfterEmailAuthentication = sync::ScheduleFirstFetchOfAccount;
  services.PublishEncryptedEmailRequest = jobs::QueueEncryptedEmailRequest;
  services.ScheduleCheckEmail = sync::ScheduleCheckEmailTask;
  // The account id is ignored: the watch is started for the user as a whole.
  services.StartAccountIdle = [sync_services](std::int64_t user, std::int64_t) {
    sync::StartImapIdle(sync_services, user);
  };
  services.StopAccountIdle = sync::DeleteEmailAccountImapIdleConnectionForAllFolder;
  setup::UseSetupServices(std::move(services));
}

}  // namespace qvx::app
