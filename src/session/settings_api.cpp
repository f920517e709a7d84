// The account settings handlers of the account API.
#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/config.hpp"
#include "base/log.hpp"
#include "jobs/schedule.hpp"
#include "mime/validation.hpp"
#include "session/account_api.hpp"
#include "session/account_summary.hpp"
#include "session/answers.hpp"
#include "session/passphrase.hpp"
#include "session/web_session.hpp"
#include "store/account_settings.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/installation.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "store/signature_attachment.hpp"
#include "web/form.hpp"

namespace qvx::session {

using Json = nlohmann::ordered_json;

namespace {

// Sent when the stored font is empty. The answer carries it as a string holding JSON text, not as
// a nested object, just as a stored value is sent.
constexpr const char* kDefaultComposeFont =
    R"({"font_family_name":"arial","font_family_value":"arial,helvetica,sans-serif"})";
constexpr const char* kDefaultViewFont =
    R"({"font_family_name":"roboto","font_family_value":"roboto","type_face":"regular","size":13})";

// The names a save may carry; any other is answered with 403 before the settings row is read. A
// new setting needs its name here and a branch in AccountSaveSettings: with the name alone, the
// request would answer 204 and change nothing.
constexpr const char* kSettingNames[] = {
    "encrypt_email",         "verify_email",
    "remember_passphrase",   "check_for_new_email_interval",
    "signature",             "invite_accept_notification",
    "invite_request_notification", "global_font",
    "theme",                 "display_density",
    "compose_email_font_family", "message_list_font_settings",
    "message_view_font_settings", "font_settings_type"};

struct AccountSettingsSaveRequest {
  std::string Name, Value;
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"Name", "Required", Name}, {"Value", "Required", Value}};
  }
};

// A decimal integer: an optional sign, then digits only.
bool IsDecimal(const std::string& text) {
  // Index of the first digit. An empty text and a lone sign both have i equal to the size, and
  // must be refused here because all_of is true for an empty range.
  const std::size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i == text.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The decimal text of an integer, with an optional sign; anything else, and a number beyond
// 64 bits, is 0.
std::int64_t Integer(std::string_view text) {
  // The plus is dropped before parsing, so "+5" is read as "5". A minus behind it has to be caught
  // here, or "+-5" would reach the parser as "-5".
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return 0;
  }
  return web::FormIntegerOrZero(text);
}

// A positive decimal number too long for the scheduler to run as a check interval.
bool BeyondTheScheduler(const std::string& text) {
  // Negative numbers and text that is no number are not too long; the caller lets them go on to
  // Integer.
  if (!IsDecimal(text) || text[0] == '-') return false;
  // from_chars takes a leading minus but no plus, so the plus is stepped over.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  std::int64_t v = 0;
  const auto ec = std::from_chars(first, text.data() + text.size(), v).ec;
  // Both tests are needed: a number beyond 64 bits, such as 99999999999999999999, leaves v at 0,
  // which alone would pass as a short interval.
  return ec == std::errc::result_out_of_range || v > jobs::kLongestMailInterval;
}

std::string Or(const std::string& v, const std::string& fallback) { return v.empty() ? fallback : v; }

// Also the answer of AccountGetSettings when the user's own record is not found, not only when the
// settings row is.
void DbError(web::Response& response) {
  SendOrdered(response, 401, ErrorBody("DB error", "Settings not found for the user"));
}

}  // namespace

// Changes one setting per request: the user's whole row is read, one branch alters the copy, and
// the copy is written back by its id. The early returns leave the stored row untouched.
void AccountSaveSettings(const Services& services, web::Request& request, web::Response& response) {
  AccountSettingsSaveRequest form{request.Input("name"), request.Input("value")};
  // A signature may come with an empty value, which clears the stored one. The name is not empty
  // in that case, so the error let through can only be about the value.
  if (auto e = mime::IsValid(form); e && form.Name != "signature") {
    return SendOrdered(response, 401, ErrorBody(e->Error, e->ErrorDescription));
  }
  if (std::find(std::begin(kSettingNames), std::end(kSettingNames), form.Name) == std::end(kSettingNames)) {
    return response.Send(403, "", "");
  }
  const std::int64_t user = store::CurrentQvxUserId();
  auto found = store::GetAccountSettingsByQvxUserId(user);
  if (!found) return DbError(response);  // nothing to change, and no row is made here
  store::AccountSettings row = *found;
  const std::string& name = form.Name;
  const std::string& value = form.Value;
  // Integer never fails, so a value such as "yes" is stored as 0.
  if (name == "encrypt_email") row.EncryptEmail = Integer(value);
  else if (name == "verify_email") row.VerifyEmail = Integer(value);
  else if (name == "signature") {
    row.Signature = value;
    row.SignatureType = "global";
  } else if (name == "invite_accept_notification") row.InviteAcceptNotification = Integer(value);
  else if (name == "invite_request_notification") row.InviteRequestNotification = Integer(value);
  else if (name == "global_font") row.GlobalFont = value;
  else if (name == "theme") row.Theme = value;
  else if (name == "display_density") row.DisplayDensity = value;
  else if (name == "font_settings_type") row.FontSettingsType = value;
  else if (name == "compose_email_font_family") {
    // Choosing any of the three fonts also switches the font type to "global"; the same goes for
    // the signature and its type.
    row.ComposeEmailFontFamily = value;
    row.FontSettingsType = "global";
  } else if (name == "message_list_font_settings") {
    row.MessageListFontSettings = value;
    row.FontSettingsType = "global";
  } else if (name == "message_view_font_settings") {
    row.MessageViewFontSettings = value;
    row.FontSettingsType = "global";
  } else if (name == "remember_passphrase") {
    // With the never-remember value the request's passphrase is not even read, so the empty text
    // is what goes on to the row and the web session.
    const std::string passphrase = value == store::kRememberNever ? std::string() : request.Input("passphrase");
    // Taken before the next line overwrites it: KeepPassphraseAcrossDurations needs the old
    // duration beside the new one already in the row.
    const std::string old_duration = row.RememberPassphraseDuration;
    row.RememberPassphraseDuration = value;
    // A passphrase that was sent, or the choice never to remember, sets the row's passphrase value
    // anew. A new duration without a passphrase takes the other branch, which works from what was
    // remembered before.
    if (!passphrase.empty() || value == store::kRememberNever) {
      SetPassphraseValue(row, passphrase, services.seal, services.now);
    } else {
      KeepPassphraseAcrossDurations(row, old_duration);
    }
    SavePassphraseInSession(request.session, user, passphrase);
  } else if (name == "check_for_new_email_interval") {
    // Stored, it would leave both periodic mail checks unregistered.
    if (BeyondTheScheduler(value)) {
      return SendOrdered(response, 401,
                         ErrorBody("validation_error",
                                   "Value Can not be more than " + std::to_string(jobs::kLongestMailInterval)));
    }
    const std::int64_t interval = Integer(value);
    // Compared before the row is overwritten, so saving the same interval again does not reset the
    // mail tasks.
    const bool changed = interval != row.CheckForNewEmailInterval;
    row.CheckForNewEmailInterval = interval;
    if (changed) jobs::ResetMailTasks(interval);
  }
  if (auto st = store::UpdateAccountSettingsById(row); !st) base::log::Error("settings save failed", st.error());
  response.Send(204, "", "");
}

// Collects the stored settings, with defaults for empty texts, and facts about the account into
// one flat object. The defaults go only into the answer; the row is not changed.
void AccountGetSettings(const Services& services, web::Request&, web::Response& response) {
  const std::int64_t user = store::CurrentQvxUserId();
  auto settings = store::GetAccountSettingsByQvxUserId(user);
  if (!settings) return DbError(response);
  const auto& s = *settings;
  std::map<std::string, Json> m;  // written in ascending key order
  m["invite_accept_notification"] = s.InviteAcceptNotification;
  m["invite_request_notification"] = s.InviteRequestNotification;
  m["encrypt_email"] = s.EncryptEmail;
  m["verify_email"] = s.VerifyEmail;
  m["check_for_new_email_interval"] = s.CheckForNewEmailInterval;
  m["remember_passphrase_duration"] = s.RememberPassphraseDuration;
  m["signature"] = s.Signature;
  m["signature_type"] = Or(s.SignatureType, "global");
  m["theme"] = Or(s.Theme, "light");
  m["display_density"] = Or(s.DisplayDensity, "list_view_comfortable");
  m["font_settings_type"] = Or(s.FontSettingsType, "global");
  m["compose_email_font_family"] = Or(s.ComposeEmailFontFamily, kDefaultComposeFont);
  m["message_list_font_settings"] = Or(s.MessageListFontSettings, kDefaultViewFont);
  m["message_view_font_settings"] = Or(s.MessageViewFontSettings, kDefaultViewFont);
  m["global_font"] = Or(s.GlobalFont, base::Config().DefaultGlobalFont);
  // Made an array at once, so a user without attachments, or a failed read, gives [] and not null.
  Json images = Json::array();
  store::ListQuery q;
  q.query = {{"EmailAccountId", "0"}, {"QvxUserId", std::to_string(user)}};
  q.limit = -1;
  if (auto rows = store::GetAllSignatureAttachment(q)) {
    for (const auto& a : *rows) images.push_back(store::ToJson(a));
  }
  m["signature_attachments"] = std::move(images);
  auto general = store::GetGeneralSettings();
  // -1 stands for both a failed read and an absent row, which keeps it apart from a stored 0.
  m["contact_permission_approved"] = general && *general ? (*general)->ContactPermissionAllowed : -1;
  m["os"] = "darwin";

  auto record = store::GetQvxUserByQvxId(user);
  if (!record) return DbError(response);
  bool email_settings_ok = false;
  // Only the account whose address equals the user's primary one counts, and the search ends
  // there. Without such an account email_settings_ok stays false.
  for (const auto& a : store::GetAllEmailAccountWithDetails(record->QvxId, "")) {
    if (a.EmailAccountEmail == record->PrimaryEmailAddress) {
      email_settings_ok = static_cast<bool>(store::GetEmailSettingsByEmailAccountId(a.Id));
      break;
    }
  }
  m["email_settings_ok"] = email_settings_ok;
  // An id of 0 means no lookup at all; a positive id must still lead to a key that can be read.
  m["pgp_key_ok"] = record->ActivePublicKeyId > 0 && store::GetPgpKeyById(record->ActivePublicKeyId).ok();
  m["auth_code"] = "";
  m["otp"] = record->Otp;
  AccountFactsAsked asked;
  // The filter takes the Id of the local record, not the service id held in user. asked.unread
  // stays false, so no unread messages are counted for this answer.
  asked.contact_filter = std::map<std::string, std::string>{{"user_id", std::to_string(record->Id)}};
  const AccountFacts facts = services.facts(asked);
  m["fully_trusted"] = facts.fully_trusted;
  m["mostly_trusted"] = facts.mostly_trusted;

  Json object = Json::object();
  // The ordered Json keeps insertion order, so walking the sorted map is what puts the keys in
  // ascending order. The values are moved out, so m must not be read after this loop.
  for (auto& [key, value] : m) object[key] = std::move(value);
  Json body;
  body["account_settings"] = std::move(object);
  SendOrdered(response, 200, body);
}

}  // namespace qvx::session
