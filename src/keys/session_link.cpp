#include "keys/session_link.hpp"

#include "base/log.hpp"

namespace qvx::keys::link {

namespace log = base::log;

// Stand-ins until the user-session room provides these operations.

void SetPassphraseValue(store::AccountSettings&, const std::string&) {
  log::Info("SetPassphraseValue", "service not available yet");
}

base::Status SyncUidsToOpenPGPKey(const store::QvxUser&, const store::PgpKey&, const std::string&) {
  log::Info("SyncUidsToOpenPGPKey", "service not available yet");
  return base::MakeError("user-id sync is not available yet", base::ErrorKind::kNetpgp);
}

void SyncPGPKeys(const store::QvxUser&, const std::vector<service::PgpKey>&) {
  log::Info("SyncPGPKeys", "service not available yet");
}

std::vector<nlohmann::ordered_json> GetUnreadEmailCount() {
  log::Info("GetUnreadEmailCount", "service not available yet");
  return {};
}

}  // namespace qvx::keys::link
