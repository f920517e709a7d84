#include "app/wiring.hpp"

#include "actions/actions.hpp"
#include "contacts/contacts.hpp"
#include "jobs/request_queues.hpp"
#include "reading/copy_flags.hpp"
#include "reading/decryption.hpp"
#include "reading/events.hpp"
#include "reading/services.hpp"
#include "relay/sync_with_api.hpp"
#include "sync/jobs.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::app {

void WireReading() {
  reading::ReadingServices services;
  services.ScheduleCheckEmailTask = sync::ScheduleCheckEmailTask;
  services.PublishEncryptedEmailRequest = [](std::int64_t user, const std::string& triggered_by) {
    jobs::Queues().PublishEncryptedEmailRequest.Push(jobs::EncryptedEmailRequestEvent{user, triggered_by});
  };
  // A later page the store lacks is synchronised, headers only, before it is pushed.
  services.SyncEmails = sync::SyncFolderPage;
  // A copy that holds only its headers is fetched whole when it is opened.
  services.DownloadPendingEmailByImap = [](const store::QvxUser& user, const store::EmailAccount& account,
                                           const store::QvxEmail& copy) {
    return sync::DownloadPendingEmailByImap(user, account, copy, false);
  };
  // Opening a thread marks its copy read on the server, as the mailbox actions do.
  services.ReadUnreadEmails = actions::ReadUnreadEmails;
  // An opened relayed copy takes its state from the service.
  services.SyncWithAPI = relay::SyncWithAPI;
  // A sender's key comes from the contacts room: the store's usable keys, then the service.
  services.PublicKeyByEmail = [](const store::QvxUser& user, const std::string& address) {
    const contacts::PublicKeyAnswer answer = contacts::GetPublicKeyByEmail(&user, address);
    return reading::PublicKeyLookup{answer.key, answer.error, answer.retry};
  };
  reading::UseReadingServices(std::move(services));

  // A signed message is checked while it is synchronised, with the sender's key as the
  // reading room finds it; a key that could not be had leaves the check for the next opening.
  sync::SyncMessageHooks().RetryVerifySignedMessage = [](const store::QvxUser& user, const std::string& text,
                                                         const std::string& signature, const std::string& sender) {
    const reading::SignatureCheck check = reading::RetryVerifySignedMessage(user, text, signature, sender);
    return sync::VerifyOutcome{check.verified, check.retry_later};
  };
  // A relayed copy's state comes from the service.
  auto& m = sync::SyncMessageHooks();
  m.SyncWithAPI = [](const store::QvxEmail& copy) {
    store::QvxEmail row = copy;
    return relay::SyncWithAPI(row);
  };

  // Flags and removals that synchronisation learns from the server, and its interface
  // events, go through the reading room's operations and push helpers without wiring.
}

}  // namespace qvx::app
