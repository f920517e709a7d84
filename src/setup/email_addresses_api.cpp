// Adding a mail account (by password or OAuth) and its manual server settings.
#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/text.hpp"
#include "keys/key_store.hpp"
#include "mime/validation.hpp"
#include "net/smtp.hpp"
#include "service/account_api.hpp"
#include "service/json_codec.hpp"
#include "service/signin_tokens.hpp"
#include "session/events.hpp"
#include "setup/account_setup.hpp"
#include "setup/api_support.hpp"
#include "setup/autoconfig.hpp"
#include "setup/handlers.hpp"
#include "setup/internal.hpp"
#include "setup/oauth.hpp"
#include "store/email_provider.hpp"
#include "store/email_settings.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"
#include "web/form.hpp"

namespace qvx::setup::api {
namespace {

using OJson = nlohmann::ordered_json;

struct NewEmailRequest {
  std::string Email, Password, Personal;
  // Name, rule and value of each field that mime::IsValid checks. Personal has no rule, so an
  // empty one passes.
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"Email", "Email;Required", Email}, {"Password", "Required", Password}};
  }
};

OJson AccountBody(const store::EmailAccount& account) {
  OJson body;
  body["email_address"] = account.GetSimpleJson();
  return body;
}

// The account row of the service's address record.
store::EmailAccount NewAccountRow(const service::EmailAccount& record) {
  store::EmailAccount a;
  a.EmailAccountEnabled = 1;
  a.ConversationViewEnabled = true;
  a.EmailAccountQvxEmailAccountId = record.Id;
  a.EmailAccountEmail = record.Address;
  a.EmailAccountPersonalString = record.Personal;
  a.EmailAccountIsPrimary = record.Primary ? 1 : 0;
  // The owner is the current user, not a value taken from the service's record.
  a.EmailAccountQvxUserId = CurrentUserId();
  return a;
}

// Adds token renewal and logging to the service call of the same name. The status goes back beside
// the reply because the callers branch on it: 201 means a new address, and 400 makes
// CreateFromOauthCode look for an existing account.
service::Reply<service::EmailAccount> AddEmailUser(const std::string& address, const std::string& personal,
                                                   int& status) {
  auto reply = service::AddEmailUser(service::CurrentTokens(), address, personal, status);
  service::KeepRenewed(reply.Renewed);
  if (status == 201) {
    log::LogApiResponse("success", "POST", "emails/", "", status);
  } else {
    log::LogApiResponse("failed", "POST", "emails/", reply.Error ? service::Dump(service::ToJson(*reply.Error)) : "",
                        status);
  }
  return reply;
}

// Settings saved through setup replace the servers: connections of the pool would stay
// logged in to the old ones.
void SettingsReplaced(std::int64_t account_id) { sync::DeleteImapConnectionPool(account_id); }

OauthTokenValues TokenValues(const ProviderToken& t) { return {t.AccessToken, t.RefreshToken, t.ExpiryUnix()}; }

// ---- password paths ----

void AddNewByPassword(Request& req, Response& res, const NewEmailRequest& r) {
  // The service must accept the address first; its refusal is passed on before anything is stored
  // here. The address on the key, the account row and the tested settings follow in that order.
  int status = 0;
  auto reply = AddEmailUser(r.Email, r.Personal, status);
  if (status != 201 || !reply.Value) return PassThrough(res, status, reply);
  // A true result does not end the setup. It is only remembered, and BroadcastSyncUid runs after
  // the configuration.
  const bool uid_failed = AddAddressToKey(req, r.Email, false);
  store::EmailAccount account = NewAccountRow(*reply.Value);
  if (auto id = store::AddEmailAccount(account); !id) {
    log::Error("AddEmailAccount", id.error());
    return SendOrdered(res, 500, ErrorBody("db", id.error().message));
  }
  PublishSetupStep(true, "authentication");
  // The body is built before the configuration, so a 203 answer carries the new account as well as
  // the error.
  OJson body = AccountBody(account);
  PublishSetupStep(true, "auto-configure");
  auto configured = AutoConfigureNonOauthEmailSettings(r.Password, account);
  SettingsReplaced(account.Id);
  int answer = 201;
  // With 203 the account exists but no server login worked. The account row stays and no first
  // fetch is queued. The "completed" step is published in both branches, its flag giving the
  // outcome, so a listener gets a last step either way.
  if (configured.error) {
    answer = 203;
    body["error"] = ErrorBody("autoconfigure_error", configured.error->message);
    PublishSetupStep(false, "completed");
  } else {
    PublishSetupStep(true, "completed");
    QueueFirstFetch(CurrentUserId(), account.Id, "Manual Email settings update");
  }
  if (uid_failed) session::BroadcastSyncUid();
  SendOrdered(res, answer, body);
}

// Repeats the password configuration for an account that already exists, without registering an
// address or adding an account row.
void ConfigurePrimaryEmail(Request& req, Response& res, std::int64_t account_id) {
  auto account = OwnAccount(account_id);
  if (!account) return res.Send(404, "", "");
  PublishSetupStep(true, "authentication");
  PublishSetupStep(true, "auto-configure");
  OJson body = AccountBody(*account);
  // The configuration works on a copy that carries the address from the form. The stored account
  // row and the answer keep the account's own address.
  store::EmailAccount target = *account;
  target.EmailAccountEmail = Trim(req.Input("email"));
  auto configured = AutoConfigureNonOauthEmailSettings(req.Input("password"), target);
  SettingsReplaced(account->Id);
  if (configured.error) {
    body["error"] = ErrorBody("autoconfigure_error", configured.error->message);
    PublishSetupStep(false, "completed");
    return SendOrdered(res, 203, body);
  }
  RegisterServers(configured.settings_id, target.EmailAccountEmail);
  PublishSetupStep(true, "completed");
  // A running watch stays logged in with the old settings: stop it whatever the outcome; with
  // settings that log in, the first fetch and the ended watch's restart start it on the new ones.
  sync::DeleteEmailAccountImapIdleConnectionForAllFolder(account->Id);
  // The configuration returns only the row's id, so the settings are read back to see whether they
  // log in. Without IsAuthenticated the servers are still registered and 201 is sent, but no fetch
  // is queued.
  auto settings = store::GetEmailSettingsById(configured.settings_id);
  if (settings && settings->IsAuthenticated == 1) {
    QueueFirstFetch(CurrentUserId(), account->Id, "Primary Email settings update");
  }
  SendOrdered(res, 201, body);
}

// ---- OAuth paths ----

void UpdateSettingsFromOauth(Response& res, std::int64_t account_id, const std::string& provider,
                             const ProviderToken& token, const std::string& provider_address) {
  // The id comes from the form and the caller has only checked that such an account exists, so
  // whether it is this user's is settled here.
  auto account = OwnAccount(account_id);
  if (!account) return res.Send(401, "", "");
  // The sign-in must be the account's own mailbox: its tokens would otherwise be stored for
  // another person's address.
  if (!base::EqualsFold(provider_address, account->EmailAccountEmail)) {
    return SendOrdered(res, 401, ErrorBody("oauth", "The signed-in address is not the account's address"));
  }
  // The login is the account's stored address. The provider's spelling can differ in case, since
  // the comparison above ignores it.
  auto configured = AutoConfigureOauthEmailSettings(provider, TokenValues(token), account->EmailAccountEmail, *account);
  SettingsReplaced(account->Id);
  if (configured.error) {
    OJson body;
    body["error"] = ErrorBody("mail", configured.error->message);
    return SendOrdered(res, 203, body);
  }
  SendOrdered(res, 201, AccountBody(*account));
  QueueFirstFetch(CurrentUserId(), account->Id, "Oauth Email settings update");
}

// One sign-in code serves three cases: new tokens for the account named by email_account_id, a new
// account when the service answers 201, or new tokens for the user's existing account when it
// answers 400. The code is exchanged first because each case needs the token and the provider's
// address.
void CreateFromOauthCode(Request& req, Response& res, const std::string& code) {
  const std::string provider = req.Input("oauth_service");
  auto profile = GetOauthUserProfileByCode(provider, code);
  if (!profile) return SendOrdered(res, 401, ErrorBody("oauth", profile.error().message));
  std::string address, name;
  // Google gives no profile: the interface names the address, which must be the one the
  // provider's ID token of this exchange names.
  std::string provider_address;
  if (provider == "google") {
    address = Trim(req.Input("email"));
    name = Trim(req.Input("personal"));
    auto it = profile->token.Extra.find("id_token");
    // A reply without an ID token leaves provider_address empty. It then matches no named address,
    // and the comparisons further on answer 401.
    provider_address = it == profile->token.Extra.end() ? std::string() : EmailClaimOfIdToken(it->second);
  } else {
    // Here the address comes from the provider's own profile, so both variables are equal and the
    // comparison before AddEmailUser holds by itself.
    std::tie(address, name) = GetOauthNormalizedProfile(profile->profile);
    provider_address = address;
  }
  // This branch comes before the checks of the form's address because it does not use it:
  // UpdateSettingsFromOauth compares the provider's address with the stored account's.
  if (const std::int64_t account_id = web::FormIntegerOrZero(req.Input("email_account_id")); account_id > 0) {
    if (!store::GetEmailAccountById(account_id)) {
      return SendOrdered(res, 401, ErrorBody("oauth", "Email Account not found"));
    }
    return UpdateSettingsFromOauth(res, account_id, provider, profile->token, provider_address);
  }
  // This check has to come before the comparison, since two empty addresses would compare as
  // equal.
  if (address.empty()) return SendOrdered(res, 401, ErrorBody("oauth", "No email found by oauth"));
  if (!base::EqualsFold(address, provider_address)) {
    return SendOrdered(res, 401, ErrorBody("oauth", "The address is not the one signed in at the provider"));
  }
  const std::int64_t user = CurrentUserId();
  int status = 0;
  auto reply = AddEmailUser(address, name, status);
  if (status == 201 && reply.Value) {
    store::EmailAccount account = NewAccountRow(*reply.Value);
    auto id = store::AddEmailAccount(account);
    if (!id) log::Error("AddEmailAccount", id.error());
    if (id && *id > 0) {
      auto configured = AutoConfigureOauthEmailSettings(provider, TokenValues(profile->token), address, account);
      SettingsReplaced(account.Id);
      // The key receives the address even when the configuration failed, which is why this stands
      // before the error check.
      if (AddAddressToKey(req, account.EmailAccountEmail, true)) {
        session::BroadcastSyncUid();
      }
      if (configured.error) {
        // Nothing to fetch with settings that were not stored.
        OJson body;
        body["email_address"] = account.GetSimpleJson();
        body["error"] = configured.error->message;
        return SendOrdered(res, 203, body);
      }
    }
    QueueFirstFetch(user, account.Id, "Oauth Email settings update");
    return SendOrdered(res, 201, AccountBody(account));
  }
  // A 400 may mean that the address is already registered. If the current user has an account row
  // for it, the sign-in renews that account's settings. The query also filters by user, so a row
  // of somebody else cannot match, and the service's refusal is then passed on.
  if (status == 400) {
    store::ListQuery q;
    q.query.emplace_back("EmailAccountEmail", store::Value(address));
    q.query.emplace_back("EmailAccountQvxUserId", store::Value(user));
    q.limit = 1;
    auto rows = store::GetAllEmailAccount(q);
    if (rows && !rows->empty()) {
      const store::EmailAccount& account = rows->front();
      auto configured = AutoConfigureOauthEmailSettings(provider, TokenValues(profile->token), address, account);
      SettingsReplaced(account.Id);
      if (configured.error) {
        OJson body;
        body["email_address"] = account.GetSimpleJson();
        body["error"] = configured.error->message;
        return SendOrdered(res, 203, body);
      }
      SendOrdered(res, 201, AccountBody(account));
      QueueFirstFetch(user, account.Id, "Oauth Email settings update for existing email");
      return;
    }
    log::Info("Email belongs to another user");
  }
  PassThrough(res, status, reply);
}

// ---- manual settings ----

struct PortDefaults {
  std::int64_t incoming, outgoing;
};
// Each security type is known by a short and a displayed spelling, compared exactly and with case.
// "STARTTLS" gives 143 and 587; an empty or unknown text falls through to 143 and 25. The two
// sides may differ in type, so SettingsFromForm calls this once per side and uses one half of the
// pair.
PortDefaults DefaultPorts(const std::string& security_type) {
  for (const char* t : {"ssl", "ssl_accept_all", "SSL/TLS", "SSL/TLS (Accept all certificates)"}) {
    if (security_type == t) return {993, 465};
  }
  for (const char* t : {"starttls", "starttls_accept_all", "STARTTLS", "STARTTLS (Accept all certificates)"}) {
    if (security_type == t) return {143, 587};
  }
  return {143, 25};
}

// Wraps the settings row to give it the ValidationFields method that mime::IsValid works with.
struct CandidateSettings {
  store::EmailSettings s;
  // The passwords have no rule here: an update may leave them empty, and AddFirstSettings asks for
  // them where there is no stored one. An omitted port passes because SettingsFromForm has already
  // put the default in.
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"EmailAddress", "Email;Required", s.EmailAddress},
            {"IncomingUsername", "Required", s.IncomingUsername},
            {"IncomingServerType", "Required", s.IncomingServerType},
            {"IncomingServerHost", "Required", s.IncomingServerHost},
            {"IncomingServerPort", "Required", s.IncomingServerPort},
            {"OutgoingUsername", "Required", s.OutgoingUsername},
            {"OutgoingServerType", "Required", s.OutgoingServerType},
            {"OutgoingServerHost", "Required", s.OutgoingServerHost},
            {"OutgoingServerPort", "Required", s.OutgoingServerPort},
            {"OutgoingSecurityType", "Required", s.OutgoingSecurityType}};
  }
};

// Goes from the host to a catalogue server and from its provider id to the provider's name. A gap
// at either step gives an empty string, which SettingsFromForm takes as the sign to try the other
// host.
std::string CatalogueProviderOfHost(const std::string& host) {
  store::ListQuery q;
  q.query.emplace_back("Host", store::Value(host));
  q.offset = 0;
  // One row is enough: if several catalogue servers share the host, the first one returned decides
  // the provider.
  q.limit = 1;
  auto servers = store::GetAllEmailProviderServer(q);
  if (!servers || servers->empty() || servers->front().EmailProviderProviderServerId <= 0) return "";
  auto provider = store::GetEmailProviderProviderByServerId(servers->front().EmailProviderProviderServerId);
  return provider ? provider->Name : std::string();
}

// Logs in to both servers with the row's encrypted passwords, each decrypted just before its own
// test. The incoming side goes first and a failure ends the check, so the outgoing server is then
// not contacted. The row itself is changed only where a port is 0.
base::Status AuthenticateIncomingOutgoingServer(store::EmailSettings& row) {
  log::Info("AuthenticateIncomingOutgoingServer.Exec");
  // Both callers pass ports that SettingsFromForm has already filled, so these fallbacks matter
  // only for a row that arrives with port 0.
  if (row.IncomingServerPort == 0) row.IncomingServerPort = 993;
  if (row.OutgoingServerPort == 0) row.OutgoingServerPort = 587;
  // An update without a new password for a side that has none stored stops here, before any
  // connection is opened, and is answered like a failed login.
  if (row.IncomingServerHost.empty() || row.IncomingUsername.empty() || row.IncomingPassword.empty() ||
      row.OutgoingServerHost.empty() || row.OutgoingUsername.empty() || row.OutgoingPassword.empty()) {
    return base::MakeError("Not enough information");
  }
  // This must be the user the passwords were encrypted for; AddressesPut takes its id from the
  // same CurrentUserId.
  const std::int64_t owner = CurrentUserId();
  auto incoming = keys::DecryptEmailPassword(owner, row.IncomingPassword);
  if (!incoming) return incoming.error();
  if (auto st = sync::ValidateImapServer(static_cast<int>(row.IncomingServerPort), row.IncomingServerHost,
                                         row.IncomingSecurityType, row.IncomingUsername, *incoming);
      !st) {
    log::Error("ValidateImapServer error", st.error());
    return st.error();
  }
  auto outgoing = keys::DecryptEmailPassword(owner, row.OutgoingPassword);
  if (!outgoing) return outgoing.error();
  if (auto st = net::smtp::ValidateSMTPServer(static_cast<int>(row.OutgoingServerPort), row.OutgoingServerHost,
                                              row.OutgoingSecurityType, row.OutgoingUsername, *outgoing);
      !st) {
    log::Error("ValidateSMTPServer error", st.error());
    // Names the server and the login for diagnosis and leaves the password out.
    log::Error("ValidateSMTPServer error for", row.OutgoingServerPort, row.OutgoingServerHost,
               row.OutgoingSecurityType, row.OutgoingUsername);
    return st.error();
  }
  return {};
}

// The settings a manual update asks for, with the default ports of their security types and
// the catalogue's provider of their hosts.
CandidateSettings SettingsFromForm(Request& req, const store::EmailAccount& account) {
  CandidateSettings c;
  store::EmailSettings& s = c.s;
  s.EmailAccountId = account.Id;
  // The address is taken from the account and not from the form, so a manual update cannot point
  // the settings at another mailbox address.
  s.EmailAddress = account.EmailAccountEmail;
  // User names, hosts and ports are trimmed, as pasted text often brings spaces. The passwords are
  // read in AddressesPut without trimming, since a space can belong to them.
  s.IncomingUsername = Trim(req.Input("incoming_username"));
  s.OutgoingUsername = Trim(req.Input("outgoing_username"));
  s.IncomingServerType = req.Input("incoming_server_type");
  s.OutgoingServerType = req.Input("outgoing_server_type");
  s.IncomingServerHost = Trim(req.Input("incoming_server_host"));
  s.OutgoingServerHost = Trim(req.Input("outgoing_server_host"));
  s.IncomingSecurityType = req.Input("incoming_security_type");
  s.OutgoingSecurityType = req.Input("outgoing_security_type");
  s.IncomingServerPort = web::FormIntegerOrZero(Trim(req.Input("incoming_server_port")));
  s.OutgoingServerPort = web::FormIntegerOrZero(Trim(req.Input("outgoing_server_port")));
  // Each side follows its own security type. With both ports left out, incoming "ssl" and outgoing
  // "starttls" give 993 and 587.
  if (s.IncomingServerPort == 0) s.IncomingServerPort = DefaultPorts(s.IncomingSecurityType).incoming;
  if (s.OutgoingServerPort == 0) s.OutgoingServerPort = DefaultPorts(s.OutgoingSecurityType).outgoing;
  s.EmailProvider = CatalogueProviderOfHost(s.IncomingServerHost);
  // The outgoing host is looked up only if it differs; the same host would give the same empty
  // result.
  if (s.EmailProvider.empty() && s.OutgoingServerHost != s.IncomingServerHost) {
    s.EmailProvider = CatalogueProviderOfHost(s.OutgoingServerHost);
  }
  return c;
}

// The passwords a manual update brings; an empty one leaves the stored one.
struct FormPasswords {
  std::string incoming, outgoing;
};

// The settings a manual update stored and the answer it earns.
struct ManualUpdate {
  store::EmailSettings saved;
  // Stays 201 unless the login test fails, which sets 203 and error_body together. AddressesPut
  // sends error_body for any status but 201, so the two must change as a pair.
  int status = 201;
  OJson error_body;
};

// Stored settings take the form's servers and any new password. False when the answer has
// been sent.
bool UpdateStoredSettings(Response& res, std::int64_t user, const store::EmailSettings& s,
                          const FormPasswords& p, ManualUpdate& u) {
  // The fields are copied one by one because assigning the whole form row would lose the stored
  // row's Id and the encrypted passwords that an empty form field is meant to keep.
  store::EmailSettings& saved = u.saved;
  saved.EmailAccountId = s.EmailAccountId;
  saved.EmailAddress = s.EmailAddress;
  saved.IncomingUsername = s.IncomingUsername;
  saved.IncomingServerType = s.IncomingServerType;
  saved.IncomingServerHost = s.IncomingServerHost;
  saved.IncomingServerPort = s.IncomingServerPort;
  saved.IncomingSecurityType = s.IncomingSecurityType;
  saved.OutgoingUsername = s.OutgoingUsername;
  saved.OutgoingServerType = s.OutgoingServerType;
  saved.OutgoingServerHost = s.OutgoingServerHost;
  saved.OutgoingServerPort = s.OutgoingServerPort;
  saved.OutgoingSecurityType = s.OutgoingSecurityType;
  // Manual settings log in with a password, so settings that used OAuth until now are switched
  // over.
  saved.UseOauth = 0;
  saved.EmailProvider = s.EmailProvider;
  saved.SameIncomingOutgoingPassword = 0;
  if (!p.incoming.empty()) {
    // The answer can still be 403 here without a trace, since the changes so far are in memory and
    // the row is written only at the end.
    auto enc = keys::EncryptEmailPassword(user, p.incoming);
    if (!enc) {
      res.Send(403, "", "");
      return false;
    }
    saved.IncomingPassword = *enc;
  }
  if (!p.outgoing.empty()) {
    auto enc = keys::EncryptEmailPassword(user, p.outgoing);
    if (!enc) {
      res.Send(403, "", "");
      return false;
    }
    saved.OutgoingPassword = *enc;
  }
  // Two empty fields are equal too, so at least one must be filled. "x" and "x" give 1, while "x"
  // with an empty field, or two empty fields, leave 0.
  if ((!p.incoming.empty() || !p.outgoing.empty()) && p.incoming == p.outgoing) {
    saved.SameIncomingOutgoingPassword = 1;
  }
  // The test runs on the merged row, so a kept password is tried against the new server as well.
  if (auto st = AuthenticateIncomingOutgoingServer(saved); !st) {
    // The stored row may still say 1 from earlier settings, so a failure has to reset it. The
    // settings are saved all the same, and RestartWithSettings reads this flag to decide on the
    // first fetch.
    saved.IsAuthenticated = 0;
    log::Error("email auth error", st.error());
    u.error_body = ErrorBody("authentication", base::Config().EmailAccountManualSetupErrorMessage);
    u.status = 203;
  } else {
    saved.IsAuthenticated = 1;
  }
  if (auto st = store::UpdateEmailSettingsById(saved); !st) log::Error("UpdateEmailSettingsById", st.error());
  return true;
}

// An account's first settings need both passwords. False when the answer has been sent.
bool AddFirstSettings(Response& res, std::int64_t user, const store::EmailAccount& account,
                      const store::EmailSettings& s, const FormPasswords& p, ManualUpdate& u) {
  if (p.incoming.empty()) {
    SendOrdered(res, 403, ErrorBody("Validation Error", "Incoming Password is required"));
    return false;
  }
  auto in = keys::EncryptEmailPassword(user, p.incoming);
  if (!in) {
    res.Send(403, "", "");
    return false;
  }
  if (p.outgoing.empty()) {
    SendOrdered(res, 403, ErrorBody("Validation Error", "Outgoing Password is required"));
    return false;
  }
  auto out = keys::EncryptEmailPassword(user, p.outgoing);
  if (!out) {
    res.Send(403, "", "");
    return false;
  }
  store::EmailSettings& saved = u.saved;
  // The whole form row can be assigned here because there is no stored row to preserve. The
  // encrypted passwords are added afterwards, as SettingsFromForm does not fill them.
  saved = s;
  saved.IncomingPassword = *in;
  saved.OutgoingPassword = *out;
  saved.SameIncomingOutgoingPassword = p.incoming == p.outgoing && saved.IncomingUsername == saved.OutgoingUsername &&
                                               saved.IncomingUsername == account.EmailAccountEmail
                                           ? 1
                                           : 0;
  if (auto st = AuthenticateIncomingOutgoingServer(saved); !st) {
    log::Error("email auth error", st.error());
    u.error_body = ErrorBody("incoming_server", base::Config().EmailAccountSetupErrorMessage);
    u.status = 203;
  } else {
    saved.IsAuthenticated = 1;
  }
  // The row is added whatever the login test gave, so a corrected second attempt finds it and goes
  // through UpdateStoredSettings, where the passwords may stay empty.
  if (auto id = store::AddEmailSettings(saved); !id) log::Error("AddEmailSettings", id.error());
  return true;
}

// After new settings: the servers registered, the old connections and watches stopped, and
// with settings that log in, the first fetch queued.
void RestartWithSettings(std::int64_t user, const store::EmailAccount& account, const store::EmailSettings& saved) {
  RegisterServers(saved.Id, account.EmailAccountEmail);
  SettingsReplaced(account.Id);
  // A running watch stays logged in with the old settings: stop it whatever the outcome. With
  // settings that log in, the watches start again on the new ones (the first fetch and the
  // ended watch's restart both read them afresh); with failed ones they stay stopped.
  sync::DeleteEmailAccountImapIdleConnectionForAllFolder(account.Id);
  // The fetch is queued only after the pool and the watches are gone, as it could otherwise pick
  // up a connection still logged in to the old server.
  if (saved.IsAuthenticated == 1) {
    log::Info("Requesting folder fetching and emails for non oauth existing email.", account.EmailAccountEmail);
    QueueFirstFetch(user, account.Id, "Manual Email settings update");
  }
}

}  // namespace

void AddressesPost(Request& req, Response& res) {
  // The OAuth case must be taken before the validation, because such a request has no password and
  // would fail the Required rule.
  if (const std::string code = req.Input("oauth_code"); !code.empty()) return CreateFromOauthCode(req, res, code);
  NewEmailRequest r{Trim(req.Input("email")), req.Input("password"), Trim(req.Input("personal"))};
  if (auto invalid = mime::IsValid(r)) return SendValidation(res, 401, *invalid);
  // Both password cases share the validation above, so ConfigurePrimaryEmail can read the same
  // inputs again without checking them.
  if (const std::int64_t id = web::FormIntegerOrZero(req.Input("email_account_id")); id > 0) {
    return ConfigurePrimaryEmail(req, res, id);
  }
  AddNewByPassword(req, res, r);
}

void AddressesPut(Request& req, Response& res) {
  auto found = store::GetEmailAccountById(web::FormIntegerOrZero(req.Param("id")));
  if (!found) return res.Send(401, "", "");
  store::EmailAccount account = *found;
  const std::int64_t user = CurrentUserId();
  // An unknown account is answered with 401 and another user's with 403, both before anything is
  // changed.
  if (account.EmailAccountQvxUserId != user) return res.Send(403, "", "");
  // An empty name keeps the stored one. A new name is saved before the server settings are
  // checked, so it stays even if the request then ends with a validation error or a failed login.
  if (const std::string personal = Trim(req.Input("personal")); !personal.empty()) {
    account.EmailAccountPersonalString = personal;
    if (auto st = store::UpdateEmailAccountById(account); !st) log::Error("UpdateEmailAccountById", st.error());
  }

  const CandidateSettings c = SettingsFromForm(req, account);
  if (auto invalid = mime::IsValid(c)) return SendValidation(res, 401, *invalid);

  const FormPasswords passwords{req.Input("incoming_password"), req.Input("outgoing_password")};
  // Both helpers leave their result in this object. When one returns false it has already sent the
  // answer, so the request ends there without a restart.
  ManualUpdate u;
  if (auto stored = store::GetEmailSettingsByEmailAccountId(account.Id)) {
    // Starting from the stored row supplies its Id and the old passwords that UpdateStoredSettings
    // keeps for empty fields.
    u.saved = *stored;
    if (!UpdateStoredSettings(res, user, c.s, passwords, u)) return;
  } else {
    if (!AddFirstSettings(res, user, account, c.s, passwords, u)) return;
  }
  // Runs for a failed login too, since the stored servers have changed in either case.
  RestartWithSettings(user, account, u.saved);
  if (u.status == 201) return SendOrdered(res, 201, AccountBody(account));
  SendOrdered(res, u.status, u.error_body);
}

}  // namespace qvx::setup::api
