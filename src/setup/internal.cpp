/*
 * Ties the setup code to the current sign-in: its user id and tokens are read here, and pairs
 * renewed during a registration go back through KeepRenewed.
 */
#include "setup/internal.hpp"

#include "service/signin_tokens.hpp"
#include "setup/email_server_registration.hpp"
#include "store/current_signin.hpp"

namespace qvx::setup {

std::int64_t CurrentUserId() { return store::CurrentQvxUserId(); }

void RegisterServers(std::int64_t settings_id, const std::string& address) {
  SetEmailSettingsIncomingOutgoingId(settings_id, address, service::CurrentTokens(),
                                     [](const service::AccessToken& t) { service::KeepRenewed(t); });
}

}  // namespace qvx::setup
