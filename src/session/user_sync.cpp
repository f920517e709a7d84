// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "session/user_sync.hpp"

#include <algorithm>
#include <mutex>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "session/locks.hpp"
#include "store/account_settings.hpp"
#include "store/current_signin.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/social_media.hpp"

namespace qvx::session {

namespace log = base::log;

namespace {

// Copies the fields that both sync paths treat alike. The ids, the primary address and the
// one-time code field Otp are left to the callers, whose rules for them differ.
void CopyCommon(store::QvxUser& row, const service::QvxUser& record) {
  row.FirstName = record.FirstName;
  row.LastName = record.LastName;
  row.AvatarUrl = record.AvatarUrls.Original;
  row.MediumAvatarUrl = record.AvatarUrls.Medium;
  row.FullyTrustedBy = record.Trusted.FullyTrustedBy;
  row.PartiallyTrusts = record.Trusted.PartiallyTrusts;
  row.FullyTrusts = record.Trusted.FullyTrusts;
  row.QvxUserStatus = record.Status;
  row.IsQvxUser = record.IsQvxUser ? 1 : 0;
}

// Compares only names, primary address, medium avatar and the user flag. A change in status, trust
// counts or the original avatar is still stored by CopyCommon but does not count as a change here.
bool Equal(const store::QvxUser& row, const service::QvxUser& record) {
  return row.FirstName == record.FirstName && row.LastName == record.LastName &&
         row.PrimaryEmailAddress == record.PrimaryEmailAddress && row.MediumAvatarUrl == record.AvatarUrls.Medium &&
         row.IsQvxUser == (record.IsQvxUser ? 1 : 0);
}

// The user id is part of the query, so the same address held under another user is not picked up.
std::optional<store::EmailAccount> FindAccount(std::int64_t qvx_id, const std::string& address) {
  store::ListQuery q;
  q.query = {{"EmailAccountEmail", address}, {"EmailAccountQvxUserId", qvx_id}};
  q.limit = 1;
  auto rows = store::GetAllEmailAccount(q);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// The service's legacy codes as display names; an "accept all certificates" level from the
// service becomes its verifying form (only the user's own manual settings may skip checks).
service::EmailServer Normalised(const service::EmailServer& s) {
  // Legacy names are resolved first, because the verification test and the prefix test below work
  // on the display name.
  auto fixed = FixEmailServerLegacyData(s.Id, s.Email, s.ServerType, s.Hostname, s.SslLevel, s.Port,
                                               s.Username);
  if (store::SkipVerification(fixed.SslLevel)) {
    // The kind of encryption is kept and only the skipping of checks is dropped: a level starting
    // with "starttls" in any case becomes STARTTLS, and the others become SSL/TLS.
    fixed.SslLevel = base::ToLower(fixed.SslLevel).starts_with("starttls") ? "STARTTLS" : "SSL/TLS";
  }
  return fixed;
}

// Stores one settings row for the account from the service's server list. A direction without a
// usable server keeps the defaults of EmailSettings.
void AddServerSettings(const store::EmailAccount& account, const service::EmailAccount& record) {
  std::optional<service::EmailServer> incoming, outgoing;
  for (const auto& raw : record.Email_servers) {
    auto s = Normalised(raw);
    // Servers without a positive id are passed over, so the ids stored below always refer to a
    // record on the service.
    if (s.Id <= 0) continue;
    const std::string type = base::ToLower(s.ServerType);
    std::optional<service::EmailServer>* slot = type == "incoming" ? &incoming : type == "outgoing" ? &outgoing : nullptr;
    // The highest id wins in each direction, whatever the list order: incoming servers 4, 9 and 7
    // leave 9 in the slot. Types other than incoming and outgoing have no slot and are ignored.
    if (slot && (!*slot || s.Id > (*slot)->Id)) *slot = s;
  }
  store::EmailSettings settings;
  settings.EmailAccountId = account.Id;
  settings.EmailAddress = account.EmailAccountEmail;
  if (incoming) {
    settings.IncomingServerType = incoming->ServerType;
    settings.IncomingUsername = incoming->Username;
    settings.IncomingServerHost = incoming->Hostname;
    settings.IncomingServerPort = incoming->Port;
    settings.IncomingSecurityType = incoming->SslLevel;
    settings.QvxIncomingId = incoming->Id;
  }
  if (outgoing) {
    settings.OutgoingServerType = outgoing->ServerType;
    settings.OutgoingUsername = outgoing->Username;
    settings.OutgoingServerHost = outgoing->Hostname;
    settings.OutgoingServerPort = outgoing->Port;
    settings.OutgoingSecurityType = outgoing->SslLevel;
    settings.QvxOutgoingId = outgoing->Id;
  }
  if (!store::AddEmailSettings(settings)) log::Info("settings insert failed");
}

std::vector<store::SocialMediaLink> Links(const std::vector<service::SocialMediaSite>& sites) {
  std::vector<store::SocialMediaLink> out;
  for (const auto& s : sites) out.push_back({s.Id, s.SiteType, s.ProfileUrl});
  return out;
}

}  // namespace

// Brings the full record of a user into the local store and returns the local row id. Store
// failures are logged rather than returned, unlike in InsertOrUpdateQvxUser, so the later steps
// run regardless.
std::int64_t SyncQvxUser(const service::QvxUser& record, const UserSyncWork& work) {
  // SyncEmails takes this lock again on the same thread, so the mutex has to be a recursive one.
  std::lock_guard lock(UserSyncLock());
  auto existing = store::GetQvxUserByQvxId(record.Id);
  // Starting from the stored row keeps its local id and the columns that the record does not
  // carry; a blank row would wipe them in the update.
  store::QvxUser row = existing ? *existing : store::QvxUser{};
  CopyCommon(row, record);
  row.PrimaryEmailAddress = record.PrimaryEmailAddress;
  row.Otp = record.Otp;
  if (existing) {
    if (auto st = store::UpdateQvxUserById(row); !st) log::Error("qvx user update failed", st.error());
  } else {
    row.QvxId = record.Id;
    if (auto id = store::AddQvxUser(row); !id) log::Error("qvx user insert failed", id.error());
  }
  // SyncEmails reads an absent address as a removed account. A record that came without its list
  // must skip it, or the user's local accounts would be deleted.
  if (record.EmailsListed) SyncEmails(row, record.Emails, work);
  CheckAccountSettings(row);
  work.SyncPGPKeys(row, record.PgpKeys);
  return row.Id;
}

// The path for contacts: it reports whether the visible data changed and stops at the first failed
// write of the user row, before emails, keys and links are touched. It makes no account settings.
base::Result<ContactSync> InsertOrUpdateQvxUser(const service::QvxUser& record, const UserSyncWork& work) {
  std::lock_guard lock(UserSyncLock());
  ContactSync out;
  auto existing = store::GetQvxUserByQvxId(record.Id);
  if (existing) {
    out.row = *existing;
    // Has to run before CopyCommon, which overwrites the old values that the comparison needs.
    out.changed = !Equal(out.row, record);
    CopyCommon(out.row, record);
    // A record without a primary address keeps the stored one, whereas SyncQvxUser takes over even
    // an empty value.
    if (!record.PrimaryEmailAddress.empty()) out.row.PrimaryEmailAddress = record.PrimaryEmailAddress;
    if (auto st = store::UpdateQvxUserById(out.row); !st) return st.error();
  } else {
    out.row.QvxId = record.Id;
    CopyCommon(out.row, record);
    out.row.PrimaryEmailAddress = record.PrimaryEmailAddress;
    if (auto id = store::AddQvxUser(out.row); !id) return id.error();
  }
  SyncEmails(out.row, record.Emails, work);
  work.SyncPGPKeys(out.row, record.PgpKeys);
  // Links are filed under the service's user id, not the local row id; the social link handlers
  // use the same key through CurrentQvxUserId.
  store::SyncSocialMedias(record.Id, Links(record.VerificationLinks));
  return out;
}

// Makes the local accounts match the given list in two passes: first the rows whose service id is
// no longer listed are removed, then each record is updated or inserted by address. Removal goes
// first, so an address that returned under a new id starts with a fresh row instead of inheriting
// the old one.
void SyncEmails(const store::QvxUser& user, const std::vector<service::EmailAccount>& emails,
                const UserSyncWork& work) {
  std::lock_guard lock(UserSyncLock());
  for (const auto& local : store::GetAllEmailAccountWithDetails(user.QvxId, "")) {
    const bool listed = std::any_of(emails.begin(), emails.end(), [&](const service::EmailAccount& e) {
      return e.Id == local.EmailAccountQvxEmailAccountId;
    });
    if (listed) continue;
    // Removed elsewhere: the row goes, and with it what the account kept here.
    auto row = store::GetEmailAccountById(local.Id);
    // The row was read above because it cannot be fetched after the delete. If the delete fails,
    // the account's data stays too, so a remaining row never loses what belongs to it.
    if (auto st = store::DeleteEmailAccount(local.Id); !st) {
      log::Error("DeleteEmailAccount", st.error());
      continue;
    }
    if (row) work.RemoveAccountData(*row);
  }
  // Server settings are made only for the signed-in user's own accounts. The test for 0 keeps a
  // user without a service id from matching when nobody is signed in.
  const bool signed_in_user = user.QvxId != 0 && user.QvxId == store::CurrentQvxUserId();
  for (const auto& record : emails) {
    store::EmailAccount account;
    bool has_servers = false;
    if (auto found = FindAccount(user.QvxId, record.Address)) {
      log::Info("updating email account", record.Address);
      // Working on the found row keeps its local choices, such as whether the account is enabled;
      // only the service's fields are replaced.
      account = *found;
      account.EmailAccountQvxEmailAccountId = record.Id;
      account.EmailAccountEmail = record.Address;
      account.EmailAccountQvxUserId = user.QvxId;
      account.EmailAccountPersonalString = record.Personal;
      account.EmailAccountIsPrimary = record.Primary ? 1 : 0;
      if (!store::UpdateEmailAccountById(account)) continue;
      // Existing settings are left alone, so values the user has changed locally survive later
      // syncs.
      has_servers = static_cast<bool>(store::GetEmailSettingsByEmailAccountId(account.Id));
    } else {
      log::Info("inserting email account", record.Address);
      account.EmailAccountQvxEmailAccountId = record.Id;
      account.EmailAccountEmail = record.Address;
      account.EmailAccountQvxUserId = user.QvxId;
      account.EmailAccountPersonalString = record.Personal;
      account.EmailAccountIsPrimary = record.Primary ? 1 : 0;
      // These two defaults are set on insert only, since an update would undo the user's choice.
      account.EmailAccountEnabled = 1;
      account.ConversationViewEnabled = true;
      if (!store::AddEmailAccount(account)) continue;
    }
    // For an inserted account this relies on AddEmailAccount filling in the row id. Without a
    // positive id the settings would have no account to belong to.
    if (signed_in_user && account.Id > 0 && !has_servers && !record.Email_servers.empty()) {
      AddServerSettings(account, record);
    }
  }
}

// Creates the default settings once; a user who already has a row keeps it unchanged. The row is
// keyed by the service's user id, the same value the lookup uses.
void CheckAccountSettings(const store::QvxUser& user) {
  if (store::GetAccountSettingsByQvxUserId(user.QvxId)) return;
  const auto& config = base::Config();
  store::AccountSettings row;
  row.QvxAccountId = user.QvxId;
  // The interval is in minutes.
  row.CheckForNewEmailInterval = 15;
  row.EncryptEmail = 1;
  row.VerifyEmail = 1;
  row.Signature = config.DefaultSignatureText;
  row.RememberPassphraseDuration = store::kRememberReboot;
  row.InviteAcceptNotification = 1;
  row.InviteRequestNotification = 1;
  row.GlobalFont = config.DefaultGlobalFont;
  row.Theme = "";  // the rows the program makes hold an empty theme, not the column default
  if (auto id = store::AddAccountSettings(row); !id) log::Error("account settings insert failed", id.error());
}

// Only the server type and the security level are translated; the other values are copied as
// given. Levels that skip certificate checks pass through here, and Normalised is what replaces
// them for records from the service.
service::EmailServer FixEmailServerLegacyData(std::int64_t id, const std::string& address,
                                              const std::string& server_type, const std::string& hostname,
                                              const std::string& ssl_level, std::int64_t port,
                                              const std::string& username) {
  service::EmailServer e;
  e.Id = id;
  e.Email = address;
  e.ServerType = store::LegacyServerTypeName(server_type);
  e.Hostname = hostname;
  e.SslLevel = store::LegacySecurityLevelName(ssl_level);
  e.Port = port;
  e.Username = username;
  return e;
}

}  // namespace qvx::session
