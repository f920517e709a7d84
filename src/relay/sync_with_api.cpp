/*
 * Pulls a relayed message's state from the service onto the local copy, then reports the delivery
 * back. A failed read ends the run before the copy or its recipient rows change. Otherwise the
 * recipient rows are written before the report goes out, and the report's outcome decides what is
 * stored of the copy itself.
 */
#include "relay/sync_with_api.hpp"

#include <mutex>

#include "base/log.hpp"
#include "relay/intake.hpp"
#include "relay/row_lock.hpp"
#include "service/mail_api.hpp"
#include "service/signin_tokens.hpp"
#include "store/current_signin.hpp"
#include "store/email_account.hpp"
#include "store/relay_state.hpp"

namespace qvx::relay {

namespace log = base::log;

namespace {

// Column writes: a UID that synchronisation set meanwhile survives.
base::Status SaveStatus(const store::QvxEmail& copy) {
  return store::SaveRelayedCopyStatus(copy.Id, copy.NonQvxStatus, copy.ExpiresAt, copy.ImapSynchId);
}

}  // namespace

base::Status SyncWithAPI(store::QvxEmail& copy) {
  log::Info("SyncWithAPI.exec");
  auto token = store::GetCurrentSignin().token;
  if (!token) return base::MakeError("API failure");
  service::TokenPair tokens{token->ServerToken, token->ServerRefreshToken};
  int status = 0;
  auto details = service::GetEncryptedEmail(tokens, copy.QvxMessageId, status);
  // Kept before the result is checked, so a pair renewed during a failed read is not lost.
  service::KeepRenewed(details.Renewed);
  // The report below goes with the renewed pair: the old refresh token is retired.
  if (details.Renewed) tokens = {details.Renewed->AccessToken, details.Renewed->RefreshToken};
  const std::string path = "/encrypted_emails/" + copy.QvxMessageId;
  if (!details.ok()) {
    log::LogApiResponse("error", "GET", path, details.Error ? details.Error->Error : "", status);
    return base::MakeError("API failure");
  }
  log::LogApiResponse("success", "GET", path, "", 200);
  // Taken before the id is filled in below, because the save after a failed report depends on it.
  // An id already set wins: 0 with service id 57 becomes 57, while 12 stays 12.
  const bool had_synch_id = copy.ImapSynchId != 0;
  copy.NonQvxStatus = details.Value->Status;
  copy.ExpiresAt = details.Value->ExpirationTime.Unix;
  if (!had_synch_id) copy.ImapSynchId = details.Value->Id;
  {
    // This scope releases the lock before the report, which is a network call.
    std::lock_guard lock(RowLock());
    SyncEncryptedEmailAllRecipients(copy.Id, copy.MessageId, *details.Value);
  }
  // The delivery is reported for the mailbox it reached (the account's address when the
  // service names none).
  std::string mailbox = details.Value->Mailbox.Email;
  if (mailbox.empty()) {
    if (auto account = store::GetEmailAccountById(copy.EmailAccountId)) mailbox = account->EmailAccountEmail;
  }
  auto reported = service::UpdateEncryptedEmail(tokens, copy.QvxMessageId, mailbox);
  service::KeepRenewed(reported.Renewed);
  std::lock_guard lock(RowLock());
  if (reported.Ok) {
    copy.SynchedWithApi = 1;
    if (auto st = store::SaveReportedRelayedCopyStatus(copy.Id, copy.NonQvxStatus, copy.ExpiresAt, copy.ImapSynchId);
        !st) {
      return st;
    }
  } else if (!had_synch_id) {
    // A failed report is not returned as an error; the newly adopted id is stored and
    // SynchedWithApi keeps its value.
    if (auto st = SaveStatus(copy); !st) return st;
  }
  return {};
}

}  // namespace qvx::relay
