/*
 * Builds two descriptions of the signed-in user: a JSON summary for the interface and a plain text
 * block for the head of a log file. The JSON one joins the service's record with the stored email
 * accounts and the unread and trust figures obtained through services.facts. The text one works
 * from the store and returns an empty string as soon as the user, the row or the settings are
 * missing.
 */
#include "session/account_summary.hpp"

#include <algorithm>

#include "service/json_codec.hpp"
#include "session/services.hpp"
#include "store/account_settings.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/notification.hpp"
#include "store/qvx_user.hpp"
#include "store/user_counts.hpp"

namespace qvx::session {

using Json = nlohmann::ordered_json;

// The fields are gathered in a sorted map and copied out at the end, so the order of the
// assignments does not shape the output. contact_filter is taken by value because user_id is added
// to it here.
nlohmann::ordered_json BuildAccountSummary(const Services& services, const service::QvxUser& record,
                                           SummaryForm form, std::map<std::string, std::string> contact_filter) {
  // Collected by key, written in ascending byte order.
  std::map<std::string, Json> m;
  const auto accounts = store::GetAllEmailAccountWithDetails(record.Id, "");

  // Stays JSON null when no stored account has exactly the record's primary address.
  Json primary = nullptr;
  bool primary_has_settings = false;
  bool any_settings = false;
  Json statuses = Json::array();
  Json listed = Json::array();
  for (const auto& a : accounts) {
    const bool has = static_cast<bool>(store::GetEmailSettingsByEmailAccountId(a.Id));
    any_settings = any_settings || has;
    // The null test makes the first matching account win, so primary and primary_has_settings
    // describe the same account.
    if (primary.is_null() && a.EmailAccountEmail == record.PrimaryEmailAddress) {
      primary = a.ToJson();
      primary_has_settings = has;
    }
    Json status;
    status["email_account_id"] = a.Id;
    status["status"] = has;
    statuses.push_back(std::move(status));
    listed.push_back(a.ToJson());
  }

  // The trust totals count the contacts of the user's row, when there is one.
  const auto user = store::GetQvxUserByQvxId(record.Id);
  // The filter takes the local row's Id, not the service id in record.Id, and replaces a user_id
  // given by the caller.
  if (user) contact_filter["user_id"] = std::to_string(user->Id);
  AccountFactsAsked asked;
  asked.unread = true;
  // Without a row the filter stays unset, and the two trust keys are left out of the summary
  // below.
  if (user) asked.contact_filter = contact_filter;
  const AccountFacts facts = services.facts(asked);
  Json unread = Json::array();
  for (const auto& c : facts.unread) {
    Json e;
    e["email_account_id"] = c.EmailAccountId;
    e["total"] = c.Total;
    unread.push_back(std::move(e));
  }

  // One key must meet all three conditions; an empty key list gives false.
  const bool pgp_key_ok = std::any_of(record.PgpKeys.begin(), record.PgpKeys.end(), [](const service::PgpKey& k) {
    return k.Purpose == "email" && k.KeyType == "public" && k.Active;
  });

  m["id"] = record.Id;
  m["qvx_user"] = record.IsQvxUser || record.Status == "verified";
  m["service_id"] = record.ServiceId;
  m["avatar_urls"] = service::ToJson(record.AvatarUrls);
  m["first_name"] = record.FirstName;
  m["last_name"] = record.LastName;
  m["company_name"] = record.CompanyName;
  m["status"] = record.Status;
  m["primary_email_address"] = record.PrimaryEmailAddress;
  m["primary_email"] = primary;
  // With a primary account 1 without settings and an account 2 with them, kSignin gives true and
  // kAccount gives false.
  m["email_settings_ok"] = form == SummaryForm::kSignin ? any_settings : primary_has_settings;
  m["pgp_key_ok"] = pgp_key_ok;
  m["email_settings_statuses"] = std::move(statuses);
  m["email_accounts"] = std::move(listed);
  m["unread_emails"] = std::move(unread);
  if (user) {
    m["fully_trusted"] = facts.fully_trusted;
    m["mostly_trusted"] = facts.mostly_trusted;
  }
  // Unread entries of the signed-in user.
  m["total_notification"] = store::GetAllQvxNotificationTotal(
                                {{"Status", store::Value(std::int64_t{0})},
                                 {"QvxUserId", store::Value(std::to_string(store::CurrentQvxUserId()))}})
                                .value_or(0);
  if (form == SummaryForm::kAccount) {
    m["auth_code"] = "";
    m["otp"] = record.Otp;
  }
  Json out = Json::object();
  // The ordered object keeps insertion order, so walking the sorted map is what puts the keys in
  // byte order.
  for (auto& [key, value] : m) out[key] = std::move(value);
  return out;
}

std::string GetAccountWithSettingsMessage() {
  const std::int64_t user = store::CurrentQvxUserId();
  if (user == 0) return {};
  auto row = store::GetQvxUserByQvxId(user);
  if (!row) return {};
  auto settings = store::GetAccountSettingsByQvxUserId(user);
  if (!settings) return {};
  const std::string rule(35, '=');
  const char* eol = "\r\n";
  std::string out;
  auto line = [&](const std::string& text) { out += text + eol; };
  line("Account info:");
  line(rule);
  line("QVX user id: " + std::to_string(user));
  line("Account status: " + row->QvxUserStatus);
  // A missing key table counts as no key.
  const auto keys = store::CountActivePublicEmailKeys(user);
  line(std::string("Public key available: ") + (keys.value_or(0) > 0 ? "true" : "false"));
  const auto accounts = store::CountUserEmailAccounts(user);
  // A failed count and a count of zero both leave this line out; the rest of the text is still
  // written.
  if (accounts && *accounts > 0) line("Email accounts number: " + std::to_string(*accounts));
  line(rule);
  line("Application settings info:");
  line(rule);
  line(std::string("Always encrypt my email messages: ") + (settings->EncryptEmail == 1 ? "true" : "false"));
  line(std::string("Always sign/verify my email messages: ") + (settings->VerifyEmail == 1 ? "true" : "false"));
  line("Enter super-secret email passphrase after: " + settings->RememberPassphraseDuration);
  line("Check for new email messages in: " + std::to_string(settings->CheckForNewEmailInterval) + " minutes");
  line(rule);
  return out;
}

}  // namespace qvx::session
