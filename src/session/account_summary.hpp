#pragma once
// The account summary the interface shows after a sign-in and on the account page.
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "service/records.hpp"
#include "session/services.hpp"

namespace qvx::session {

enum class SummaryForm {
  kSignin,   // "email_settings_ok": any account has server settings
  kAccount,  // "email_settings_ok": the primary account has them; plus "auth_code" and "otp"
};

// The summary of the signed-in user from the service's record and the local store. Keys in
// ascending byte order; `contact_filter` is passed to the two trust counts ("user_id" is
// added here). The unread counts and the trust totals are the facts `services` tells.
nlohmann::ordered_json BuildAccountSummary(const Services& services, const service::QvxUser& record,
                                           SummaryForm form, std::map<std::string, std::string> contact_filter = {});

// The summary text that heads a log file begun by a write-caused rotation: empty when
// nobody is signed in or the user has no row or settings. Reads only; never logs (it runs
// under the log's lock).
std::string GetAccountWithSettingsMessage();

}  // namespace qvx::session
