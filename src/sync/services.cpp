// The services and interface events synchronisation runs with, and the stand-ins of the
// entries start-up or a test left empty.
#include "sync/services.hpp"

#include <utility>

#include "base/log.hpp"
#include "jobs/runs.hpp"
#include "service/account_api.hpp"
#include "session/events.hpp"
#include "store/current_signin.hpp"
#include "sync/message_internal.hpp"

namespace qvx::sync {

namespace {

template <class F>
void Fill(F& entry, F stand_in) {
  if (!entry) entry = std::move(stand_in);
}

SyncServices WithStandIns(SyncServices s) {
  Fill(s.DecryptSecret, {[](std::int64_t, const std::string&) -> base::Result<std::string> {
         return internal::NotAvailable("DecryptEmailPassword");
       }});
  Fill(s.EncryptSecret, {[](std::int64_t, const std::string&) -> base::Result<std::string> {
         return internal::NotAvailable("EncryptEmailPassword");
       }});
  Fill(s.RenewOauthToken, {[](const std::string&, const std::string&) -> base::Result<OauthToken> {
         return internal::NotAvailable("GetClientAccessTokenByRefreshToken");
       }});
  Fill(s.RetryVerifySignedMessage, {[](const store::QvxUser&, const std::string&, const std::string&,
                                       const std::string&) { return VerifyOutcome{}; }});
  Fill(s.SyncWithAPI,
       {[](const store::QvxEmail&) -> base::Status { return internal::NotAvailable("SyncWithAPI"); }});
  Fill(s.VerifyAccount, {[](const std::string& code) {
         auto signin = store::CurrentOauthAccessToken();
         if (!signin) return 0;
         int status = 0;
         const service::TokenPair tokens{signin->ServerToken, signin->ServerRefreshToken};
         auto reply = service::VerifyAccount(tokens, code, status);
         // The refresh retired the old pair: keep the new one.
         if (reply.Renewed) store::UpdateQvxAPIAccessToken(reply.Renewed->AccessToken, reply.Renewed->RefreshToken);
         return status;
       }});
  Fill(s.PublishEmailSyncRequest, {[](std::int64_t, std::int64_t, const std::vector<store::EmailFolder>&) {
         (void)internal::NotAvailable("PublishEmailSyncRequest");
       }});
  Fill(s.PublishPendingEmailHeaderDownload,
       {[](std::int64_t, std::int64_t, std::int64_t, const std::vector<std::int64_t>&) {
         (void)internal::NotAvailable("PublishPendingEmailHeaderDownloadProcess");
       }});
  Fill(s.PublishEncryptedEmailRequest, {[](std::int64_t, const std::string&) {
         (void)internal::NotAvailable("PublishEncryptedEmailRequest");
       }});
  Fill(s.ApplyServerFlags, {[](std::int64_t, std::int64_t, std::int64_t, int, int, std::uint32_t) {
         (void)internal::NotAvailable("UpdateQvxEmailFlags");
       }});
  Fill(s.RemoveCopy, {[](const std::string&, const store::QvxEmail&, const std::function<void()>&) {
         (void)internal::NotAvailable("DeleteSingleQvxEmail");
       }});
  return s;
}

SyncEvents WithStandIns(SyncEvents e) {
  Fill(e.Folder, {[](const std::vector<store::EmailFolder>&, const std::vector<store::EmailFolder>&) {}});
  Fill(e.FolderUpdate, {[](const store::EmailAccount&, const store::EmailFolder&) {}});
  Fill(e.FolderWithConversationTotal, {[](std::int64_t, const store::EmailFolder&) {}});
  Fill(e.AuthenticationFailed, {session::BroadcastEmailAuthenticationFailed});
  Fill(e.Email, {[](std::int64_t) {}});
  Fill(e.Conversation, {[](std::int64_t, std::int64_t) {}});
  Fill(e.EmailStatus, {[](const store::QvxEmail&, const store::QvxEmailData&) {}});
  Fill(e.EmailRemoved, {[](const store::QvxEmail&) {}});
  return e;
}

jobs::RoomWork<SyncServices>& ServicesHeld() {
  static auto* held = new jobs::RoomWork<SyncServices>(WithStandIns(SyncServices{}));  // lives as long as the process
  return *held;
}

jobs::RoomWork<SyncEvents>& EventsHeld() {
  static auto* held = new jobs::RoomWork<SyncEvents>(WithStandIns(SyncEvents{}));  // lives as long as the process
  return *held;
}

}  // namespace

void UseSyncServices(SyncServices services) { ServicesHeld().Use(WithStandIns(std::move(services))); }
std::shared_ptr<const SyncServices> SyncServicesInUse() { return ServicesHeld().Get(); }
void UseSyncEvents(SyncEvents events) { EventsHeld().Use(WithStandIns(std::move(events))); }
std::shared_ptr<const SyncEvents> SyncEventsInUse() { return EventsHeld().Get(); }

namespace internal {

base::Error NotAvailable(const char* what) {
  base::log::Error(what, "not available yet");
  return base::MakeError(std::string(what) + " not available yet");
}

}  // namespace internal

}  // namespace qvx::sync
