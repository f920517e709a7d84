#include "app/wiring.hpp"

#include "contacts/recipient_keys.hpp"
#include "jobs/request_queues.hpp"
#include "reading/events.hpp"
#include "relay/recipient_info.hpp"
#include "sending/protection.hpp"
#include "sending/services.hpp"
#include "setup/oauth.hpp"
#include "store/email_account.hpp"
#include "sync/messages.hpp"

namespace qvx::app {

void WireSending(const sync::SyncServices& sync_services) {
  sending::SendingServices services;
  services.RefreshOauthToken = [](const std::string& provider,
                                  const std::string& refresh_token) -> base::Result<sending::RefreshedToken> {
    auto token = setup::GetClientAccessTokenByRefreshToken(provider, refresh_token);
    if (!token) return token.error();
    return sending::RefreshedToken{token->AccessToken, token->RefreshToken, token->ExpiryUnix()};
  };
  services.ReloadEmailbox = [sync_services](std::int64_t account_id, const std::string& full_name) {
    sync::ReloadEmailbox(sync_services, account_id, full_name);
  };
  // A filed copy's list update: its thread's item with the conversation view, else its own.
  services.BroadcastCopy = [](const store::QvxEmail& copy) {
    auto account = store::GetEmailAccountById(copy.EmailAccountId);
    if (account && account->ConversationViewEnabled && copy.ConversationID > 0) {
      reading::BroadcastSingleConversation(copy.ConversationID, copy.FolderId);
    } else {
      reading::BroadcastSingleEmail(copy.Id);
    }
  };
  services.QueueMailCheck = [](std::int64_t user_id) {
    jobs::EmailRequestEvent request;
    request.UserId = user_id;
    (void)jobs::Queues().PublishEmailRequest.Push(request);
  };
  services.sync_services = sync_services;
  sending::UseSendingServices(std::move(services));
  // The choice of protection: the recipients' keys from contacts, what is known of each from relay.
  sending::UseRecipientKeys({contacts::LookUpRecipientKeys, relay::GetEmailRecipientInfoFromEmailsPublicKeyHash});
}

}  // namespace qvx::app
