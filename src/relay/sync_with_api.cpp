#include "relay/sync_with_api.hpp"

#include "base/log.hpp"
#include "service/mail_api.hpp"
#include "store/current_signin.hpp"
#include "store/email_account.hpp"

namespace qvx::relay {

namespace log = base::log;

base::Status SyncWithAPI(store::QvxEmail& copy) {
  auto token = store::GetCurrentSignin().token;
  if (!token) return base::MakeError("API failure");
  const service::TokenPair tokens{token->ServerToken, token->ServerRefreshToken};
  int status = 0;
  auto details = service::GetEncryptedEmail(tokens, copy.QvxMessageId, status);
  log::LogApiResponse(details.ok() ? "success" : "error", "GET", "emails/" + copy.QvxMessageId,
                      details.ok() ? "" : "read failed", status);
  if (!details.ok()) return base::MakeError("API failure");
  copy.NonQvxStatus = details.Value->Status;
  copy.ExpiresAt = details.Value->ExpirationTime.Unix;
  copy.ImapSynchId = details.Value->ImapSynchId;
  if (auto account = store::GetEmailAccountById(copy.EmailAccountId)) {
    (void)service::UpdateEncryptedEmail(tokens, copy.QvxMessageId, account->EmailAccountEmail);
  }
  copy.SynchedWithApi = 1;
  return store::UpdateQvxEmailById(copy);
}

}  // namespace qvx::relay
