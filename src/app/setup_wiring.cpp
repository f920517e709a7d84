#include "app/wiring.hpp"

#include "setup/catalogue.hpp"
#include "setup/oauth.hpp"
#include "store/email_account.hpp"

namespace qvx::app {

void WireSetup() {
  setup::InitYahooAuthUrl();
  store::SetProviderSetupTextsHook(setup::ProviderSetupTexts);
}

}  // namespace qvx::app
