/*
 * Passes a passphrase on to the session room and turns the reading room's unread counts into JSON
 * objects, keeping their order.
 */
#include "keys/session_link.hpp"

#include "base/log.hpp"
#include "reading/unread_count.hpp"
#include "session/passphrase.hpp"

namespace qvx::keys::link {

namespace log = base::log;

// Uses the two-argument form, so seal and clock are not chosen here, unlike in
// keys/passphrase.cpp.
void SetPassphraseValue(store::AccountSettings& settings, const std::string& passphrase) {
  session::SetPassphraseValue(settings, passphrase);
}

std::vector<nlohmann::ordered_json> GetUnreadEmailCount() {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& count : reading::GetUnreadEmailCount()) {
    // The list of pairs becomes one object: account 3 with 5 unread gives
    // {"email_account_id":3,"total":5}.
    out.push_back({{"email_account_id", count.EmailAccountId}, {"total", count.Total}});
  }
  return out;
}

// Stand-ins until the user-session room provides the key sync of the user record.

base::Status SyncUidsToOpenPGPKey(const store::QvxUser&, const store::PgpKey&, const std::string&) {
  log::Info("SyncUidsToOpenPGPKey", "service not available yet");
  return base::MakeError("user-id sync is not available yet", base::ErrorKind::kNetpgp);
}

void SyncPGPKeys(const store::QvxUser&, const std::vector<service::PgpKey>&) {
  log::Info("SyncPGPKeys", "service not available yet");
}

}  // namespace qvx::keys::link
