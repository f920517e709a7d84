/*
 * Imitates the account, contact, key and relayed-mail service over HTTP, with its records in one
 * in-memory FakeState. Handle logs a request, lets a scripted fault answer first, and otherwise
 * cuts the path into a Call for a short-lived Router. Router serves a few routes without sign-in,
 * then turns the bearer token into a user id by which later handlers find that user's own records.
 * The helpers ahead of it build users, contacts and key lists afresh from the maps. Router and
 * helpers run under the lock Handle holds, so they must not call the public methods that take it.
 */
#include "fake_service.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "service/json_codec.hpp"

namespace qvx::test {
namespace {

using service::Json;
using service::OrderedJson;

// Refers to the request without copying it, so it must not outlive Handle's argument. `user` stays
// 0 until Authenticate succeeds; routes served before sign-in cannot rely on it.
struct Call {
  const HttpExchange& request;
  std::vector<std::string> seg;                 // relative path, split at "/", unescaped
  std::map<std::string, std::string> query;     // unescaped
  std::int64_t user = 0;                        // the bearer's user, once checked
};

HttpAnswer JsonAnswer(int status, const OrderedJson& body) { return {status, "application/json", service::Dump(body)}; }
HttpAnswer Empty(int status) { return {status, "", ""}; }
HttpAnswer ErrorAnswer(int status, const std::string& code, const std::string& description) {
  OrderedJson j;
  j["error"] = code;
  j["error_description"] = description;
  return JsonAnswer(status, j);
}
// The second error shape, a list of sentences without a code. Account updates and the two-factor
// switch use it; the other handlers answer with ErrorAnswer.
HttpAnswer ErrorsAnswer(int status, const std::vector<std::string>& errors) {
  OrderedJson j;
  j["errors"] = errors;
  return JsonAnswer(status, j);
}
HttpAnswer NotFound() { return ErrorAnswer(404, "not_found", "The requested record was not found"); }

std::string Now() { return base::FormatRfc3339(base::NowUnix()); }
std::string Lower(std::string_view s) { return base::ToLower(s); }

// The limit of 17 digits keeps std::stoll from overflowing, so callers can convert right after
// this check. Signs, blanks and empty text fail.
bool IsDigits(std::string_view s) {
  return !s.empty() && s.size() < 18 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A pair without "=" becomes a key with an empty value, a pair with a broken escape is dropped
// whole, and the last of several equal keys wins.
std::map<std::string, std::string> ParsePairs(std::string_view text) {
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  for (const auto& pair : base::Split(text, "&")) {
    const auto eq = pair.find('=');
    auto key = base::UrlUnescape(pair.substr(0, eq), true);
    auto value = base::UrlUnescape(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
    if (key && value) out[*key] = *value;
  }
  return out;
}

// A JSON body's text member, "" when absent or not a text.
std::string Text(const Json& body, const char* key) {
  if (!body.is_object()) return "";
  auto it = body.find(key);
  // A number, boolean or null reads as "", the same as a missing member; callers that must tell
  // these apart ask Has first.
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}
// True for a null or wrongly typed member as well. An update that tests Has and then stores Text
// therefore clears a field sent as null and leaves an absent one alone.
bool Has(const Json& body, const char* key) { return body.is_object() && body.contains(key); }

// ---- state helpers (all under the fake's lock) ----

std::optional<std::int64_t> UserOfAddress(const FakeState& s, const std::string& address) {
  // Addresses compare without regard to case, here and in the other lookups, while the stored
  // spelling stays as it was given.
  const std::string wanted = Lower(address);
  for (const auto& [id, a] : s.addresses) {
    if (Lower(a.address) == wanted) return a.user_id;
  }
  return std::nullopt;
}

bool OwnsAddress(const FakeState& s, std::int64_t user, const std::string& address) {
  auto owner = UserOfAddress(s, address);
  return owner && *owner == user;
}

// Falls back to the first address found when none is marked primary, and to "" for a user without
// addresses.
std::string PrimaryAddress(const FakeState& s, std::int64_t user) {
  std::string first;
  for (const auto& [id, a] : s.addresses) {
    if (a.user_id != user) continue;
    if (a.primary) return a.address;
    if (first.empty()) first = a.address;
  }
  return first;
}

std::vector<std::string> AddressesOf(const FakeState& s, std::int64_t user) {
  std::vector<std::string> out;
  for (const auto& [id, a] : s.addresses) {
    // Lower-cased because MailboxOf looks these up in the delivery map, whose keys are lower case.
    if (a.user_id == user) out.push_back(Lower(a.address));
  }
  return out;
}

// Returns a pointer into the state's key map, or null. It is good only until that key is erased.
// Keys stored for another purpose than "email" are not found unless the caller names the purpose.
const service::PgpKey* ActiveKey(const FakeState& s, std::int64_t user, const std::string& type,
                                 const std::string& purpose = "email") {
  const service::PgpKey* found = nullptr;
  for (const auto& [id, k] : s.keys) {
    if (k.user_id == user && k.record.Active && k.record.KeyType == type && k.record.Purpose == purpose) {
      found = &k.record;
    }
  }
  return found;
}

std::vector<service::EmailAccount> EmailsOf(const FakeState& s, std::int64_t user) {
  std::vector<service::EmailAccount> out;
  for (const auto& [id, a] : s.addresses) {
    if (a.user_id != user) continue;
    service::EmailAccount account{a.id, a.primary, a.address, a.personal, {}};
    for (const auto& [sid, server] : s.servers) {
      // A server is tied to its address by the address text, not by an id, so the user has to
      // match as well.
      if (server.user_id == user && Lower(server.record.Email) == Lower(a.address)) {
        account.Email_servers.push_back(server.record);
      }
    }
    out.push_back(std::move(account));
  }
  return out;
}

std::vector<service::PgpKey> PublicKeysOf(const FakeState& s, std::int64_t user) {
  std::vector<service::PgpKey> out;
  for (const auto& [id, k] : s.keys) {
    // Replaced public keys stay in this list with Active false. Private keys are left out, which
    // matters because the list also goes into what other users see of a contact.
    if (k.user_id == user && k.record.KeyType == "public") out.push_back(k.record);
  }
  return out;
}

std::vector<service::SocialMediaSite> SitesOf(const FakeState& s, std::int64_t user) {
  std::vector<service::SocialMediaSite> out;
  for (const auto& [id, site] : s.sites) {
    if (site.user_id == user) out.push_back(site.record);
  }
  return out;
}

// A relation's key is (owner, other). If user 1 fully trusts user 2, that one entry adds to
// FullyTrusts of user 1 and to FullyTrustedBy of user 2. Partial trust is counted only for the one
// who gives it.
service::TrustStats TrustOf(const FakeState& s, std::int64_t user) {
  service::TrustStats t;
  for (const auto& [key, r] : s.relations) {
    if (key.second == user && r.trust_level == "full") ++t.FullyTrustedBy;
    if (key.first == user && r.trust_level == "partial") ++t.PartiallyTrusts;
    if (key.first == user && r.trust_level == "full") ++t.FullyTrusts;
  }
  return t;
}

service::Avatar AvatarOf(const FakeUser& u) {
  service::Avatar a;
  a.Default = a.Thumb = a.Medium = a.Original = u.avatar_url;
  return a;
}

// Declared ahead because MutualFriends needs it before its definition; the default argument may
// stand only here.
service::QvxUser UserRecord(const FakeState& s, std::int64_t id, bool with_mutuals = true);

// Relations are stored per direction, so a person counts only when both a's and b's own entries
// say "friend".
std::vector<service::QvxUser> MutualFriends(const FakeState& s, std::int64_t a, std::int64_t b) {
  std::vector<service::QvxUser> out;
  for (const auto& [key, r] : s.relations) {
    if (key.first != a || r.status != "friend") continue;
    auto other = s.relations.find({b, key.second});
    if (other != s.relations.end() && other->second.status == "friend") out.push_back(UserRecord(s, key.second, false));
  }
  return out;
}

service::QvxUser UserRecord(const FakeState& s, std::int64_t id, bool with_mutuals) {
  service::QvxUser r;
  auto it = s.users.find(id);
  // An unknown id gives a default record, not an error; callers that need a 404 must check first.
  if (it == s.users.end()) return r;
  const FakeUser& u = it->second;
  r.Id = u.id;
  r.IsQvxUser = u.qvx_user;
  r.ServiceId = u.service_id;
  r.AvatarUrls = AvatarOf(u);
  r.FirstName = u.first_name;
  r.LastName = u.last_name;
  r.CompanyName = u.company_name;
  r.Status = u.status;
  r.PrimaryEmailAddress = PrimaryAddress(s, id);
  r.Emails = EmailsOf(s, id);
  r.PgpKeys = PublicKeysOf(s, id);
  r.Trusted = TrustOf(s, id);
  r.VerificationLinks = SitesOf(s, id);
  r.Otp = u.otp;
  (void)with_mutuals;
  return r;
}

// Joins the other person's current data with the owner's side of the relation. Status, trust level
// and dates come from the entry (owner, other) alone, so the two users can see different states of
// the same contact.
service::GenericContact ContactRecord(const FakeState& s, std::int64_t owner, std::int64_t other) {
  service::GenericContact c;
  auto user = UserRecord(s, other, false);
  c.Id = user.Id;
  c.IsQvxUser = user.IsQvxUser;
  c.ServiceId = user.ServiceId;
  c.AvatarUrls = user.AvatarUrls;
  c.FirstName = user.FirstName;
  c.LastName = user.LastName;
  c.CompanyName = user.CompanyName;
  c.Email = user.PrimaryEmailAddress;
  c.Emails = user.Emails;
  c.PgpKeys = user.PgpKeys;
  c.Trusted = user.Trusted;
  c.VerificationLinks = user.VerificationLinks;
  if (auto r = s.relations.find({owner, other}); r != s.relations.end()) {
    c.Status = r->second.status;
    c.TrustLevel = r->second.trust_level;
    c.InvitedAt = r->second.invited_at;
    c.ExpiresAt = r->second.expires_at;
    c.RequestedAt = r->second.requested_at;
    c.BlockedAt = r->second.blocked_at;
    c.AcceptedAt = r->second.accepted_at;
  }
  c.MutualContacts = MutualFriends(s, owner, other);
  return c;
}

std::string DisplayName(const FakeState& s, std::int64_t id) {
  auto it = s.users.find(id);
  if (it == s.users.end()) return "";
  std::string name = base::Join({it->second.first_name, it->second.last_name}, " ");
  name = std::string(base::TrimSpace(name));
  // People without a name appear under their address, so notification texts still name someone.
  return name.empty() ? PrimaryAddress(s, id) : name;
}

void Notify(FakeState& s, std::int64_t receiver, std::int64_t sender, const std::string& channel,
            const std::string& alert, const std::string& type) {
  service::Notification n;
  // Feed uses this id as its cursor and finds a new notification only if its id is larger than
  // those handed out before.
  n.Id = s.NewId();
  n.SenderId = sender;
  n.ReceiverId = receiver;
  n.Channel = channel;
  n.Alert = alert;
  n.Priority = "normal";
  n.Data = {type, DisplayName(s, sender), sender};
  s.notifications.push_back(std::move(n));
}

// The person with that address: a service user, or someone known only as a contact.
std::int64_t PersonFor(FakeState& s, const service::Contact& c) {
  // A known address wins, and the names sent with the contact are then ignored.
  if (auto id = UserOfAddress(s, c.Email)) return *id;
  FakeUser u;
  u.id = s.NewId();
  // Marks someone known only as a contact. Such a person has an address but no password, cannot
  // sign in, and gives way when the address is registered or added to an account.
  u.qvx_user = false;
  u.first_name = c.FirstName;
  u.last_name = c.LastName;
  u.company_name = c.CompanyName;
  s.users[u.id] = u;
  FakeAddress a{s.NewId(), u.id, c.Email, "", true};
  s.addresses[a.id] = a;
  return u.id;
}

// Removes what hangs on the id, tokens and both directions of relations included. Handlers call
// users.at() with ids found in addresses and relations, which would throw if such entries outlived
// the user. Notifications and relayed messages stay.
void RemoveUser(FakeState& s, std::int64_t id) {
  s.users.erase(id);
  std::erase_if(s.addresses, [&](const auto& e) { return e.second.user_id == id; });
  std::erase_if(s.servers, [&](const auto& e) { return e.second.user_id == id; });
  std::erase_if(s.keys, [&](const auto& e) { return e.second.user_id == id; });
  std::erase_if(s.sites, [&](const auto& e) { return e.second.user_id == id; });
  std::erase_if(s.relations, [&](const auto& e) { return e.first.first == id || e.first.second == id; });
  std::erase_if(s.access_tokens, [&](const auto& e) { return e.second == id; });
  std::erase_if(s.refresh_tokens, [&](const auto& e) { return e.second == id; });
}

void SeedProviders(FakeState& s) {
  struct Seed {
    const char* name;
    bool popular;
    std::vector<const char*> domains;
    const char* imap;
    int imap_port;
    const char* smtp;
    int smtp_port;
    const char* smtp_socket;
  };
  const std::vector<Seed> seeds = {
      {"Gmail", true, {"gmail.com", "googlemail.com"}, "imap.gmail.com", 993, "smtp.gmail.com", 465, "SSL"},
      {"Outlook.com", true, {"outlook.com", "hotmail.com", "live.com"}, "outlook.office365.com", 993,
       "smtp.office365.com", 587, "STARTTLS"},
      {"Yahoo Mail", true, {"yahoo.com"}, "imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 465, "SSL"},
      {"AOL Mail", false, {"aol.com"}, "imap.aol.com", 993, "smtp.aol.com", 465, "SSL"},
  };
  const std::int64_t now = base::NowUnix();
  for (const auto& seed : seeds) {
    service::EmailProvider p;
    // Drawn first because the domains and servers below store it as their link to the provider.
    p.Provider.Id = s.NewId();
    p.Provider.Name = seed.name;
    p.Provider.Popular = seed.popular;
    p.Provider.CreatedAt = p.Provider.UpdatedAt = {now, true};
    for (const char* d : seed.domains) {
      p.Domains.push_back({s.NewId(), p.Provider.Id, d, {now, true}, {now, true}});
    }
    // The user name is sent as this placeholder, which nothing here fills in. IMAP is the same
    // "SSL" for all seeds, while the SMTP socket type comes from the table.
    p.Servers.push_back({s.NewId(), p.Provider.Id, "imap", seed.imap, seed.imap_port, "SSL", "password-cleartext",
                         "%EMAILADDRESS%", {now, true}, {now, true}});
    p.Servers.push_back({s.NewId(), p.Provider.Id, "smtp", seed.smtp, seed.smtp_port, seed.smtp_socket,
                         "password-cleartext", "%EMAILADDRESS%", {now, true}, {now, true}});
    s.providers.push_back(std::move(p));
  }
}

bool ValidBase64(const std::string& text) { return base::Base64Decode(text).has_value(); }

}  // namespace

// ---- the class ----

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) : options_(std::move(options)) {
  // Runs before Start, while no server thread can see the state, so it needs no lock.
  if (options_.seed_providers) SeedProviders(state_);
}

// The server's handler holds `this`, so the server is stopped before the members go.
FakeService::~FakeService() { Stop(); }

base::Status FakeService::Start() {
  return server_.Start(options_.host, options_.port, [this](const HttpExchange& ex) { return Handle(ex); });
}

void FakeService::Stop() { server_.Stop(); }
int FakeService::Port() const { return server_.port(); }
// Takes the port from the server, not from the options, so it shows the one in use after Start.
std::string FakeService::BaseUrl() const { return "http://" + options_.host + ":" + std::to_string(Port()) + "/"; }

std::int64_t FakeService::AddUser(const std::string& email, const std::string& password, const std::string& first_name,
                                  const std::string& last_name) {
  std::lock_guard lock(mu_);
  FakeUser u;
  u.id = state_.NewId();
  u.first_name = first_name;
  u.last_name = last_name;
  // Kept as the SHA-256 hex digest. Sign-in compares this text with the password field as
  // received, so a client must send the digest and not the plain password.
  u.password_digest = base::Sha256Hex(password);
  u.status = "verified";
  u.service_id = "svc-" + std::to_string(u.id);
  state_.users[u.id] = u;
  FakeAddress a{state_.NewId(), u.id, email, base::Join({first_name, last_name}, " "), true};
  state_.addresses[a.id] = a;
  return u.id;
}

// Signs a user in without a request, with the same two entries Grant makes. The id is not checked
// here; tokens for an unknown user are refused later by Authenticate.
service::TokenPair FakeService::IssueTokens(std::int64_t user_id) {
  std::lock_guard lock(mu_);
  service::TokenPair pair{base::RandStringBytesRmndr(64), base::RandStringBytesRmndr(64)};
  state_.access_tokens[pair.Access] = user_id;
  state_.refresh_tokens[pair.Refresh] = user_id;
  return pair;
}

void FakeService::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  // Refresh tokens stay, so a client meets a 401 and can then renew.
  state_.access_tokens.clear();
}

void FakeService::AddNotification(std::int64_t receiver_id, service::Notification notification) {
  std::lock_guard lock(mu_);
  // The id and receiver in the given notification are overwritten. The fresh id places it after
  // what a device has already fetched.
  notification.Id = state_.NewId();
  notification.ReceiverId = receiver_id;
  state_.notifications.push_back(std::move(notification));
}

void FakeService::AddProvider(service::EmailProvider provider) {
  std::lock_guard lock(mu_);
  // Settled before the loops, which copy it into domains and servers that name no provider. Ids
  // the caller has set are kept.
  if (provider.Provider.Id == 0) provider.Provider.Id = state_.NewId();
  // Ids left at 0 are given, as the service gives every record one.
  for (auto& d : provider.Domains) {
    if (d.Id == 0) d.Id = state_.NewId();
    if (d.EmailProviderProviderId == 0) d.EmailProviderProviderId = provider.Provider.Id;
  }
  for (auto& s : provider.Servers) {
    if (s.Id == 0) s.Id = state_.NewId();
    if (s.EmailProviderProviderId == 0) s.EmailProviderProviderId = provider.Provider.Id;
  }
  state_.providers.push_back(std::move(provider));
}

void FakeService::Script(FakeFault fault) {
  std::lock_guard lock(mu_);
  // Faults are tried in the order they were added, and the first that fits a request answers it.
  faults_.push_back(std::move(fault));
}

void FakeService::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so a test can go through it while the server takes more requests.
  return requests_;
}

std::optional<RecordedRequest> FakeService::LastRequest() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) return std::nullopt;
  return requests_.back();
}

void FakeService::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// ---- the endpoints ----

namespace {

// Made anew for each request and bound to the state by reference, so it may live only while Handle
// holds the lock. Handlers return the finished answer and change the state directly.
class Router {
 public:
  Router(FakeState& s, const FakeService::Options& o, std::string base_url)
      : s_(s), o_(o), base_url_(std::move(base_url)) {}

  // Tests the routes without sign-in by their exact shape first; what is left must pass
  // Authenticate. So GET account needs a token although POST account does not, and an unknown path
  // without a token gives 401, not 404.
  HttpAnswer Route(Call& c) {
    const auto& m = c.request.method;
    const auto& seg = c.seg;
    const std::size_t n = seg.size();
    if (n == 0) return NotFound();
    const std::string& head = seg[0];

    // No sign-in.
    if (head == "oauth" && n == 2 && seg[1] == "token" && m == "POST") return TokenGrant(c);
    if (head == "users" && n == 2 && seg[1] == "password" && m == "POST") return PasswordReset(c);
    if (head == "account" && n == 1 && m == "POST") return Register(c);
    if (head == "email_check" && n == 1 && m == "GET") return EmailCheck(c);
    if (head == "installation" && n == 1 && m == "POST") return AddInstallation(c);

    // Authenticate returns an answer only on refusal; on success it has filled c.user.
    if (auto denied = Authenticate(c)) return *denied;
    // Shared by the handlers that read single members. Those that take whole records decode
    // c.request.body themselves.
    const Json body = service::ParseLenient(c.request.body);

    // A path that fits with the wrong method falls through all the tests below and ends as 404.
    if (head == "account") {
      if (n == 1 && m == "GET") return AccountAnswer(c.user);
      if (n == 1 && m == "PUT") return UpdateAccount(c, body);
      if (n == 1 && m == "DELETE") {
        // The tokens go with the user, so the next request with the same bearer gets 401.
        RemoveUser(s_, c.user);
        return Empty(204);
      }
      if (n == 2 && seg[1] == "password" && m == "PUT") return ChangePassword(c, body);
      if (n == 2 && seg[1] == "verify" && m == "PUT") return Verify(c, body);
      if (n == 2 && seg[1] == "one-time-token" && m == "GET") {
        OrderedJson j;
        // The id and token are only handed out; neither is filed in the state.
        j["id"] = s_.NewId();
        j["token"] = base::RandStringBytesRmndr(40);
        return JsonAnswer(200, j);
      }
      if (n == 3 && seg[1] == "2fa" && seg[2] == "qr" && m == "GET") return Qr(c);
      if (n == 2 && seg[1] == "2fa" && m == "PUT") return TwoFactor(c, body);
    }
    if (head == "emails") {
      if (n == 1 && m == "POST") return AddEmail(c, body);
      if (n == 2 && m == "DELETE") return DeleteEmail(c);
    }
    if (head == "sites") return Sites(c, body);
    if (head == "contacts") return Contacts(c, body);
    if (head == "invites") return Invites(c, body);
    if (head == "keys") return Keys(c, body);
    if (head == "email_configuration" && n == 2 && seg[1] == "popular" && m == "GET") {
      std::vector<service::EmailProvider> popular;
      for (const auto& p : s_.providers) {
        if (p.Provider.Popular) popular.push_back(p);
      }
      return JsonAnswer(200, service::ToJsonList(popular));
    }
    if (head == "email_configuration_with_provider" && n == 2 && m == "GET") return ProviderFor(seg[1]);
    if (head == "email_servers") return Servers(c, body);
    // Both paths share one handler, which tells them apart by the first segment.
    if (head == "encrypted_emails" || head == "encrypted_replies") return Relayed(c, body);
    if (head == "notifications" && n == 2 && m == "GET") return Feed(c);
    return NotFound();
  }

 private:
  // ---- sign-in ----

  std::optional<HttpAnswer> Authenticate(Call& c) {
    const auto header = c.request.Header("Authorization").value_or("");
    if (header.starts_with("Bearer ")) {
      auto it = s_.access_tokens.find(header.substr(7));
      // The user must still exist as well, since handlers go on to call users.at(c.user), which
      // throws for a missing id.
      if (it != s_.access_tokens.end() && s_.users.count(it->second)) {
        c.user = it->second;
        return std::nullopt;
      }
    }
    return ErrorAnswer(401, "invalid_token", "The access token is invalid");
  }

  // Both fields must be present and equal to the configured client; an absent one is a refusal,
  // not an empty value.
  bool ClientOk(const std::map<std::string, std::string>& form) const {
    auto id = form.find("client_id");
    auto secret = form.find("client_secret");
    return id != form.end() && secret != form.end() && base::ConstantTimeEquals(id->second, o_.client_id) &&
           base::ConstantTimeEquals(secret->second, o_.client_secret);
  }

  // Adds a new pair and leaves earlier tokens in place, so several sign-ins of one user work side
  // by side. The lifetime is only reported to the client: Authenticate does not look at a token's
  // age.
  HttpAnswer Grant(std::int64_t user) {
    const std::string access = base::RandStringBytesRmndr(64);
    const std::string refresh = base::RandStringBytesRmndr(64);
    s_.access_tokens[access] = user;
    s_.refresh_tokens[refresh] = user;
    return JsonAnswer(200, service::ToJson(service::AccessToken{access, "Bearer", o_.token_lifetime, refresh,
                                                                base::NowUnix()}));
  }

  HttpAnswer TokenGrant(Call& c) {
    const auto form = ParsePairs(c.request.body);
    if (!ClientOk(form)) return ErrorAnswer(401, "invalid_client", "Client authentication failed");
    const auto get = [&](const char* key) {
      auto it = form.find(key);
      return it == form.end() ? std::string() : it->second;
    };
    const std::string grant = get("grant_type");
    if (grant == "password") {
      // Any address of the user works as the user name, in any case, not just the primary one.
      auto user = UserOfAddress(s_, get("username"));
      // Unknown address, contact-only person and wrong password share one answer. The qvx_user
      // test has to come before the comparison, as a contact-only person was never given a
      // password.
      if (!user || !s_.users.at(*user).qvx_user ||
          !base::ConstantTimeEquals(s_.users.at(*user).password_digest, get("password"))) {
        return ErrorAnswer(401, "invalid_grant", "The user name or password is wrong");
      }
      const FakeUser& u = s_.users.at(*user);
      if (u.otp) {
        // Checked after the password, so the need for a code is told only to someone who has the
        // password. A missing and a wrong code get different error codes, which lets a client
        // decide between asking and asking again.
        if (get("otp").empty()) return ErrorAnswer(401, service::kOtpCodeRequired, "A one-time code is required");
        if (get("otp") != u.otp_code) return ErrorAnswer(401, service::kInvalidOtpCode, "The one-time code is wrong");
      }
      return Grant(*user);
    }
    if (grant == "refresh_token") {
      auto it = s_.refresh_tokens.find(get("refresh_token"));
      if (it == s_.refresh_tokens.end()) return ErrorAnswer(400, "invalid_grant", "The refresh token is invalid");
      // Copied out because erasing the entry makes `it` invalid.
      const std::int64_t user = it->second;
      s_.refresh_tokens.erase(it);  // a refresh token is good for one renewal
      return Grant(user);
    }
    return ErrorAnswer(400, "unsupported_grant_type", "The grant type is not supported");
  }

  HttpAnswer PasswordReset(Call& c) {
    const auto form = ParsePairs(c.request.body);
    if (!ClientOk(form)) return ErrorAnswer(401, "invalid_client", "Client authentication failed");
    auto it = form.find("user[email]");
    if (it == form.end() || it->second.find('@') == std::string::npos) {
      return ErrorAnswer(422, "invalid_email", "An address is required");
    }
    // Unknown addresses are recorded too, so a test can see what was asked for even though the
    // answer does not tell.
    s_.password_resets.push_back(it->second);
    return JsonAnswer(200, OrderedJson::object());  // the same answer whether or not the address is known
  }

  HttpAnswer Register(Call& c) {
    const Json body = service::ParseLenient(c.request.body);
    const std::string email = Text(body, "email");
    const std::string password = Text(body, "password");
    if (email.find('@') == std::string::npos || password.empty()) {
      return ErrorAnswer(422, "invalid_params", "An address and a password are required");
    }
    // Only a service user's address is taken. A contact-only owner is removed instead, with the
    // relations others had to that person, and the new account gets an id of its own.
    if (auto owner = UserOfAddress(s_, email); owner && s_.users.at(*owner).qvx_user) {
      return ErrorAnswer(422, "email_taken", "This address already has an account");
    } else if (owner) {
      RemoveUser(s_, *owner);  // a contact-only person becomes a user of their own
    }
    FakeUser u;
    u.id = s_.NewId();
    u.first_name = Text(body, "first_name");
    u.last_name = Text(body, "last_name");
    // Stored as received, so the client has to send the same digest here that it later signs in
    // with.
    u.password_digest = password;
    // Always six digits for a positive id, from 100000 to 999999: id 42 gives 100042.
    u.verification_code = std::to_string(100000 + u.id % 900000);
    u.service_id = "svc-" + std::to_string(u.id);
    s_.users[u.id] = u;
    FakeAddress a{s_.NewId(), u.id, email, "", true};
    s_.addresses[a.id] = a;
    return JsonAnswer(201, service::ToJson(UserRecord(s_, u.id)));
  }

  HttpAnswer EmailCheck(Call& c) {
    // A missing parameter reads as "", since operator[] adds an empty entry to the query map.
    const std::string address = c.query["email_address"];
    auto owner = UserOfAddress(s_, address);
    OrderedJson j;
    // An address known only from someone's contacts counts as free, in line with what Register
    // accepts.
    j["free"] = !(owner && s_.users.at(*owner).qvx_user);
    return JsonAnswer(201, j);
  }

  // ---- account ----

  HttpAnswer AccountAnswer(std::int64_t user) {
    OrderedJson j = service::ToJson(UserRecord(s_, user));
    // Lets a test choose how the list of addresses is sent: "missing" drops the member, "null"
    // sends null, and with any other value a null list becomes an empty array.
    const std::string& form = s_.users.at(user).emails_form;
    if (form == "missing") j.erase("emails");
    else if (form == "null") j["emails"] = nullptr;
    else if (j["emails"].is_null()) j["emails"] = OrderedJson::array();
    return JsonAnswer(200, j);
  }

  HttpAnswer UpdateAccount(Call& c, const Json& body) {
    if (!body.is_object()) return ErrorsAnswer(422, {"The body must be a JSON object"});
    FakeUser& u = s_.users.at(c.user);
    if (Has(body, "email")) {
      const std::string email = Text(body, "email");
      if (!OwnsAddress(s_, c.user, email)) return ErrorsAnswer(422, {"Email is not one of your addresses"});
      // Goes through all of the user's addresses, setting the flag on the one named and clearing
      // it on the rest, so one primary address remains.
      for (auto& [id, a] : s_.addresses) {
        if (a.user_id == c.user) a.primary = Lower(a.address) == Lower(email);
      }
    }
    if (Has(body, "avatar")) {
      // The picture is checked but not kept; the account only gets an address made from its id and
      // the file name.
      if (!ValidBase64(Text(body, "avatar"))) return ErrorsAnswer(422, {"Avatar is not valid Base64"});
      std::string name = Text(body, "avatar_filename");
      if (name.empty()) name = "avatar";
      u.avatar_url = base_url_ + "avatars/" + std::to_string(u.id) + "/" + base::PathEscape(name);
    }
    // An absent member keeps the old value, while one that is present but empty clears it.
    if (Has(body, "first_name")) u.first_name = Text(body, "first_name");
    if (Has(body, "last_name")) u.last_name = Text(body, "last_name");
    if (Has(body, "company_name")) u.company_name = Text(body, "company_name");
    return JsonAnswer(200, service::ToJson(UserRecord(s_, c.user)));
  }

  HttpAnswer ChangePassword(Call& c, const Json& body) {
    FakeUser& u = s_.users.at(c.user);
    // Both passwords are handled as the digest text the client sends. Tokens already issued stay
    // valid after the change.
    if (!base::ConstantTimeEquals(Text(body, "old"), u.password_digest)) {
      return ErrorAnswer(422, "invalid_password", "The current password is wrong");
    }
    if (Text(body, "new").empty()) return ErrorAnswer(422, "invalid_password", "The new password is empty");
    u.password_digest = Text(body, "new");
    return Empty(204);
  }

  HttpAnswer Verify(Call& c, const Json& body) {
    FakeUser& u = s_.users.at(c.user);
    // Users made by AddUser have no code, and a missing member also reads as "". Without the first
    // test those two would match.
    if (u.verification_code.empty() || Text(body, "code") != u.verification_code) {
      return ErrorAnswer(422, "invalid_code", "The verification code is wrong");
    }
    // The code is not used up, so verifying a second time succeeds as well.
    u.status = "verified";
    return Empty(204);
  }

  HttpAnswer Qr(Call& c) {
    const std::string size = c.query["size"];
    if (!IsDigits(size)) return ErrorAnswer(400, "invalid_size", "The size must be a number");
    // A PNG signature followed by bytes that are not valid text.
    std::string image("\x89PNG\r\n\x1a\n", 8);
    // The length is given because the bytes include a zero, at which a plain C string would end.
    // The requested size closes the image, so a test can tell which one was asked for.
    image += std::string("\xff\xfe\x00\x01", 4) + size;
    return {200, "image/png", image};
  }

  HttpAnswer TwoFactor(Call& c, const Json& body) {
    FakeUser& u = s_.users.at(c.user);
    // The current code is needed for switching off as well as for switching on.
    if (Text(body, "otp") != u.otp_code) return ErrorsAnswer(400, {"The one-time code is wrong"});
    // Only the text "true" switches it on; other values, a JSON boolean included, read as off.
    u.otp = Text(body, "enabled") == "true";
    OrderedJson j;
    j["otp_enabled"] = u.otp;
    return JsonAnswer(200, j);
  }

  HttpAnswer AddEmail(Call& c, const Json& body) {
    const std::string address = Text(body, "address");
    if (address.find('@') == std::string::npos) return ErrorAnswer(422, "invalid_address", "The address is invalid");
    if (auto owner = UserOfAddress(s_, address)) {
      // The user's own address is refused like another service user's. Only a contact-only owner
      // gets past this test, and then the address alone moves: that person's record and relations
      // stay.
      if (*owner == c.user || s_.users.at(*owner).qvx_user) {
        return ErrorAnswer(400, "address_taken", "This address is already registered");
      }
      // A contact-only person of that address: the address moves to this user.
      std::erase_if(s_.addresses, [&](const auto& e) { return Lower(e.second.address) == Lower(address); });
    }
    // Added as a secondary address; UpdateAccount is the way to make it primary.
    FakeAddress a{s_.NewId(), c.user, address, Text(body, "personal"), false};
    s_.addresses[a.id] = a;
    return JsonAnswer(201, service::ToJson(service::EmailAccount{a.id, false, a.address, a.personal, {}}));
  }

  HttpAnswer DeleteEmail(Call& c) {
    // std::stoll throws on text that is no number, so this check has to stand before it.
    if (!IsDigits(c.seg[1])) return NotFound();
    auto it = s_.addresses.find(std::stoll(c.seg[1]));
    // Another user's address gives the same 404 as one that does not exist.
    if (it == s_.addresses.end() || it->second.user_id != c.user) return NotFound();
    if (it->second.primary) return ErrorAnswer(422, "primary_address", "The primary address cannot be removed");
    // Copied before the entry is erased. Servers know their address only by its text, so they have
    // to be removed by comparing it.
    const std::string address = Lower(it->second.address);
    std::erase_if(s_.servers, [&](const auto& e) {
      return e.second.user_id == c.user && Lower(e.second.record.Email) == address;
    });
    s_.addresses.erase(it);
    return Empty(204);
  }

  HttpAnswer Sites(Call& c, const Json& body) {
    const auto& m = c.request.method;
    if (c.seg.size() == 1) {
      if (m == "GET") return JsonAnswer(200, service::ToJsonList(SitesOf(s_, c.user)));
      if (m == "POST") {
        const std::string type = Text(body, "site_type");
        if (type.empty() || Text(body, "profile_url").empty()) {
          return ErrorAnswer(422, "invalid_site", "A site type and a profile address are required");
        }
        FakeSite site;
        site.user_id = c.user;
        // The record's id is also its key in the map, which is how the routes with an id find it.
        site.record = {s_.NewId(), type, Text(body, "profile_url")};
        s_.sites[site.record.Id] = site;
        return JsonAnswer(201, service::ToJson(site.record));
      }
      return NotFound();
    }
    // From here on the path must be sites/<id>. Unknown ids and sites of other users both end as
    // 404.
    if (c.seg.size() != 2 || !IsDigits(c.seg[1])) return NotFound();
    auto it = s_.sites.find(std::stoll(c.seg[1]));
    if (it == s_.sites.end() || it->second.user_id != c.user) return NotFound();
    if (m == "GET") return JsonAnswer(200, service::ToJson(it->second.record));
    if (m == "PUT") {
      // Only members that are present change, so a client can send the type or the address alone.
      if (Has(body, "site_type")) it->second.record.SiteType = Text(body, "site_type");
      if (Has(body, "profile_url")) it->second.record.ProfileUrl = Text(body, "profile_url");
      return Empty(204);
    }
    if (m == "DELETE") {
      s_.sites.erase(it);
      return Empty(204);
    }
    return NotFound();
  }

  // ---- contacts and invitations ----

  static std::optional<std::string> RelationOfList(const std::string& list) {
    // The names in the path differ from the stored statuses: "friends" lists entries with status
    // "friend", and "not_invited" those with "not-invited". A list name outside this table gives
    // 404.
    static const std::map<std::string, std::string> lists = {{"friends", "friend"},
                                                             {"invited", "invited"},
                                                             {"not_invited", "not-invited"},
                                                             {"requested", "requested"},
                                                             {"blocked", "blocked"}};
    auto it = lists.find(list);
    if (it == lists.end()) return std::nullopt;
    return it->second;
  }

  HttpAnswer Contacts(Call& c, const Json& body) {
    const auto& m = c.request.method;
    const auto& seg = c.seg;
    if (seg.size() == 1 && m == "POST") {
      std::int64_t submitted = 0;
      for (const auto& person : service::Decode<service::Contacts>(c.request.body).Contacts_) {
        // Entries without a usable address are skipped and left out of the count, and the rest of
        // the list still goes through.
        if (person.Email.find('@') == std::string::npos) continue;
        const std::int64_t other = PersonFor(s_, person);
        if (other == c.user) continue;
        // try_emplace leaves an existing relation alone, so sending a friend again does not turn
        // them back into "not-invited". The entry still counts as submitted.
        s_.relations.try_emplace({c.user, other}, FakeRelation{"not-invited"});
        ++submitted;
      }
      OrderedJson j;
      j["submitted"] = submitted;
      return JsonAnswer(202, j);
    }
    // Must stand before the list route below, which would take "public_keys" for a list name and
    // answer 404.
    if (seg.size() == 2 && seg[1] == "public_keys" && m == "GET") {
      std::map<std::string, service::PgpKey> found;
      for (const auto& address : base::Split(c.query["emails"], ",")) {
        const std::string a(base::TrimSpace(address));
        if (auto owner = UserOfAddress(s_, a)) {
          // The answer is keyed by the address as the client wrote it; addresses without an active
          // public key are simply absent.
          if (const auto* key = ActiveKey(s_, *owner, "public")) found[a] = *key;
        }
      }
      return JsonAnswer(200, service::ToJson(found));
    }
    if (seg.size() == 3 && seg[2] == "public_key" && m == "GET") {
      // Base64 can hold "/", which the client sends as %2F. It arrives in one piece because Handle
      // splits the path before it unescapes.
      auto address = base::Base64Decode(seg[1]);
      if (!address) return ErrorAnswer(400, "invalid_address", "The address is not valid Base64");
      auto owner = UserOfAddress(s_, *address);
      const service::PgpKey* key = owner ? ActiveKey(s_, *owner, "public") : nullptr;
      if (!key) return ErrorAnswer(404, "not_found", "No public key is known for this address");
      return JsonAnswer(200, service::ToJson(*key));
    }
    if (seg.size() == 2 && !IsDigits(seg[1]) && m == "GET") {
      auto relation = RelationOfList(seg[1]);
      if (!relation) return NotFound();
      // Pages count from 1. Missing, malformed or zero values fall back to page 1 and 20 entries.
      std::int64_t page = IsDigits(c.query["page"]) ? std::stoll(c.query["page"]) : 1;
      std::int64_t per_page = IsDigits(c.query["per_page"]) ? std::stoll(c.query["per_page"]) : 20;
      if (page < 1) page = 1;
      if (per_page < 1) per_page = 20;
      std::vector<service::GenericContact> all;
      for (const auto& [key, r] : s_.relations) {
        if (key.first == c.user && r.status == *relation) all.push_back(ContactRecord(s_, c.user, key.second));
      }
      std::vector<service::GenericContact> one_page;
      // Page 2 with 20 entries starts at index (2 - 1) * 20 = 20 and stops before 40. A page past
      // the end gives an empty list, not an error.
      for (std::size_t i = static_cast<std::size_t>((page - 1) * per_page);
           i < all.size() && one_page.size() < static_cast<std::size_t>(per_page); ++i) {
        one_page.push_back(all[i]);
      }
      return JsonAnswer(200, service::ToJsonList(one_page));
    }
    if (seg.size() >= 2 && IsDigits(seg[1])) {
      const std::int64_t other = std::stoll(seg[1]);
      // Looked up from the signed-in user's side, so a person who exists but is not among this
      // user's contacts is a 404.
      auto r = s_.relations.find({c.user, other});
      if (r == s_.relations.end()) return NotFound();
      if (seg.size() == 2 && m == "GET") return JsonAnswer(200, service::ToJson(ContactRecord(s_, c.user, other)));
      if (seg.size() == 2 && m == "DELETE") {
        // Removes only this user's entry; the other person's view of the relation stays.
        s_.relations.erase(r);
        return Empty(204);
      }
      if (seg.size() == 3 && m == "PUT" && (seg[2] == "trust_partial" || seg[2] == "trust_full")) {
        // Trust can be set whatever the relation's status, and the other person is not notified.
        r->second.trust_level = seg[2] == "trust_full" ? "full" : "partial";
        return Empty(204);
      }
    }
    (void)body;
    return NotFound();
  }

  HttpAnswer Invites(Call& c, const Json& body) {
    (void)body;
    const auto& m = c.request.method;
    const auto& seg = c.seg;
    if (seg.size() == 1 && m == "POST") {
      std::int64_t submitted = 0;
      const std::string now = Now();
      // 30 * 86400 = 2592000 seconds, so an invitation is dated to run out 30 days after it was
      // sent.
      const std::string expires = base::FormatRfc3339(base::NowUnix() + 30 * 86400);
      for (const auto& person : service::Decode<service::Invites>(c.request.body).Invites_) {
        if (person.Email.find('@') == std::string::npos) continue;
        const std::int64_t other = PersonFor(s_, person);
        if (other == c.user) continue;
        auto& mine = s_.relations[{c.user, other}];
        // A friend or a blocked person is neither invited again nor counted. For someone without a
        // relation, the lookup above has just created the entry.
        if (mine.status == "friend" || mine.status == "blocked") continue;
        mine.status = "invited";
        mine.invited_at = now;
        mine.expires_at = expires;
        // A contact-only person cannot sign in to answer, so there is no request to file on their
        // side.
        if (s_.users.at(other).qvx_user) {
          auto& theirs = s_.relations[{other, c.user}];
          // If the other person has blocked the inviter, nothing changes there and no notification
          // goes out. The inviter still sees "invited" and the entry is counted, so the block does
          // not show.
          if (theirs.status != "blocked") {
            theirs.status = "requested";
            theirs.requested_at = now;
            Notify(s_, other, c.user, "invited", DisplayName(s_, c.user) + " wants to be your secure contact.",
                   "invited");
          }
        }
        ++submitted;
      }
      OrderedJson j;
      j["submitted"] = submitted;
      return JsonAnswer(202, j);
    }
    if (seg.size() == 3 && m == "PUT" && IsDigits(seg[1])) {
      const std::int64_t inviter = std::stoll(seg[1]);
      auto r = s_.relations.find({c.user, inviter});
      // Only an open request can be answered, so a second accept, or a decline after it, gives
      // 404.
      if (r == s_.relations.end() || r->second.status != "requested") return NotFound();
      if (seg[2] == "accept") {
        const std::string now = Now();
        r->second.status = "friend";
        r->second.accepted_at = now;
        // Accepting is the one answer that writes both directions. Declining and blocking change
        // only the invited user's entry, so the inviter goes on seeing "invited".
        auto& theirs = s_.relations[{inviter, c.user}];
        theirs.status = "friend";
        theirs.accepted_at = now;
        Notify(s_, inviter, c.user, "accepted", DisplayName(s_, c.user) + " accepted your secure contact request.",
               "accepted");
        return Empty(204);
      }
      if (seg[2] == "decline") {
        s_.relations.erase(r);
        return Empty(204);
      }
      if (seg[2] == "block") {
        // The entry is kept, not erased, because a later invitation checks it for "blocked" before
        // filing a new request.
        r->second.status = "blocked";
        r->second.blocked_at = Now();
        return Empty(204);
      }
    }
    return NotFound();
  }

  // ---- keys ----

  void KeyChanged(std::int64_t user, const std::string& key_type) {
    // The user is both sender and receiver, so the change reaches the user's own devices through
    // Feed. Uploads and updates call this; deletions do not.
    Notify(s_, user, user, "keys", "Your keys changed", key_type == "private" ? "private_key_update" : "public_key_update");
  }

  HttpAnswer Keys(Call& c, const Json& body) {
    const auto& m = c.request.method;
    const auto& seg = c.seg;
    if (seg.size() == 1 && m == "GET") {
      // The filter is read from the JSON body, even though this is a GET. Without it the list
      // holds all the user's keys, private and replaced ones included.
      const std::string purpose = Text(body, "purpose");
      std::vector<service::PgpKey> out;
      for (const auto& [id, k] : s_.keys) {
        if (k.user_id == c.user && (purpose.empty() || k.record.Purpose == purpose)) out.push_back(k.record);
      }
      return JsonAnswer(200, service::ToJsonList(out));
    }
    if (seg.size() == 1 && m == "POST") {
      auto request = service::Decode<service::UploadPgpKeyRequest>(c.request.body);
      if ((request.KeyType != "public" && request.KeyType != "private") || request.Content.empty()) {
        return ErrorAnswer(422, "invalid_key", "A key type (public or private) and the key are required");
      }
      if (request.Purpose.empty()) request.Purpose = "email";
      for (auto& [id, k] : s_.keys) {  // the new key replaces the active one of its kind
        // Replaced keys stay in the map as inactive. They can still be listed and fetched by id,
        // but ActiveKey no longer finds them. A public key does not replace a private one, nor a
        // key for another purpose.
        if (k.user_id == c.user && k.record.KeyType == request.KeyType && k.record.Purpose == request.Purpose) {
          k.record.Active = false;
        }
      }
      FakeKey key;
      key.user_id = c.user;
      key.record = {s_.NewId(), true, request.KeyType, request.Purpose, request.KeyId, request.Content,
                    request.TimeToLive, Now()};
      s_.keys[key.record.Id] = key;
      KeyChanged(c.user, request.KeyType);
      return JsonAnswer(201, service::ToJson(key.record));
    }
    if (seg.size() >= 2 && seg[1] == "private_key" && m == "GET") {
      // Looks for the "email" purpose only, by ActiveKey's default.
      const service::PgpKey* key = ActiveKey(s_, c.user, "private");
      if (seg.size() == 3 && seg[2] == "exists") {
        OrderedJson j;
        j["exists"] = key != nullptr;
        return JsonAnswer(200, j);
      }
      if (seg.size() != 2) return NotFound();
      // Having no private key is a normal state and gives an empty 204, not a 404. The "exists"
      // path above answers the same question without sending the key.
      if (!key) return Empty(204);
      return JsonAnswer(200, service::ToJson(*key));
    }
    if (seg.size() == 2 && IsDigits(seg[1])) {
      auto it = s_.keys.find(std::stoll(seg[1]));
      if (it == s_.keys.end() || it->second.user_id != c.user) return NotFound();
      if (m == "GET") return JsonAnswer(200, service::ToJson(it->second.record));
      if (m == "PUT") {
        if (!body.is_object()) return ErrorAnswer(422, "invalid_key", "The body must be a JSON object");
        if (Has(body, "content")) it->second.record.Content = Text(body, "content");
        // A time_to_live that is not a whole number is ignored while the rest of the update still
        // applies.
        if (Has(body, "time_to_live") && body["time_to_live"].is_number_integer()) {
          it->second.record.TimeToLive = body["time_to_live"].get<std::int64_t>();
        }
        KeyChanged(c.user, it->second.record.KeyType);
        return Empty(204);
      }
      if (m == "DELETE") {
        // No older key becomes active in its place, so afterwards the user may have no active key
        // of that kind.
        s_.keys.erase(it);
        return Empty(204);
      }
    }
    return NotFound();
  }

  // ---- catalogue and servers ----

  HttpAnswer ProviderFor(const std::string& encoded) {
    // The path carries the domain as Base64, and it is then compared in lower case with the
    // domains of each provider until one fits.
    auto domain = base::Base64Decode(encoded);
    if (!domain) return ErrorAnswer(400, "invalid_domain", "The domain is not valid Base64");
    const std::string wanted = Lower(*domain);
    for (const auto& p : s_.providers) {
      for (const auto& d : p.Domains) {
        if (Lower(d.Name) == wanted) return JsonAnswer(201, service::ToJson(p));
      }
    }
    return ErrorAnswer(404, "not_found", "No provider is known for this domain");
  }

  HttpAnswer Servers(Call& c, const Json& body) {
    (void)body;
    const auto& m = c.request.method;
    const auto& seg = c.seg;
    // Shared by creating and updating. It returns an answer only on refusal and writes to `into`
    // only after both checks, leaving the id untouched for the caller to manage.
    auto read_request = [&](service::EmailServer& into) -> std::optional<HttpAnswer> {
      auto request = service::Decode<service::EmailServerRequest>(c.request.body);
      if (!OwnsAddress(s_, c.user, request.Email)) {
        return ErrorAnswer(422, "invalid_email", "The address is not one of the user's addresses");
      }
      if (request.ServerType.empty() || request.Hostname.empty()) {
        return ErrorAnswer(422, "invalid_server", "A server type and a host name are required");
      }
      into.Email = request.Email;
      into.ServerType = request.ServerType;
      into.Hostname = request.Hostname;
      into.SslLevel = request.SslLevel;
      into.Port = request.Port;
      into.Username = request.Username;
      return std::nullopt;
    };
    if (seg.size() == 1 && m == "GET") {
      std::vector<service::EmailServer> out;
      for (const auto& [id, server] : s_.servers) {
        if (server.user_id == c.user) out.push_back(server.record);
      }
      return JsonAnswer(200, service::ToJsonList(out));
    }
    if (seg.size() == 1 && m == "POST") {
      FakeServer server;
      server.user_id = c.user;
      if (auto refused = read_request(server.record)) return *refused;
      // Given only after the request has passed, so a refused one uses up no id.
      server.record.Id = s_.NewId();
      s_.servers[server.record.Id] = server;
      return JsonAnswer(201, service::ToJson(server.record));
    }
    if (seg.size() == 2 && IsDigits(seg[1])) {
      auto it = s_.servers.find(std::stoll(seg[1]));
      if (it == s_.servers.end() || it->second.user_id != c.user) return NotFound();
      if (m == "GET") return JsonAnswer(200, service::ToJson(it->second.record));
      if (m == "PUT") {
        // Starts from a copy of the record, which keeps the id and whatever else the request does
        // not carry.
        service::EmailServer updated = it->second.record;
        if (auto refused = read_request(updated)) return *refused;
        it->second.record = updated;
        return Empty(204);
      }
      if (m == "DELETE") {
        s_.servers.erase(it);
        return Empty(204);
      }
    }
    return NotFound();
  }

  // ---- relayed mail ----

  std::vector<service::EncryptedEmailRecipientAnswer> RecipientsAnswer(
      const FakeRelayed& r, const std::vector<service::EncryptedEmailRecipient>& list) {
    std::vector<service::EncryptedEmailRecipientAnswer> out;
    for (const auto& p : list) {
      service::EncryptedEmailRecipientAnswer a{p.Name, p.Email, "", ""};
      // Stays empty for an address that was not accepted for delivery, such as one without "@".
      if (auto it = r.delivery.find(Lower(p.Email)); it != r.delivery.end()) a.Status = it->second;
      if (auto owner = UserOfAddress(s_, p.Email)) {
        // Looked up when the message is read, not when it was sent, so a key uploaded since then
        // is shown.
        if (const auto* key = ActiveKey(s_, *owner, "public")) a.PublicKey = key->Content;
      }
      out.push_back(std::move(a));
    }
    return out;
  }

  // A template because the list item and the details are separate types with the same members.
  // `mailbox` decides whose delivery state is shown; for a sender who is not also a recipient it
  // is "".
  template <class Item>
  void FillCommon(const FakeRelayed& r, const std::string& mailbox, Item& item) {
    item.Id = r.id;
    item.Subject = r.subject;
    item.SerialNum = r.serial_num;
    item.HasAttachment = !r.attachments.empty();
    item.Mailbox.Email = mailbox;
    auto status = r.delivery.find(Lower(mailbox));
    // With no delivery entry for the mailbox, as in the sender's own view, the status is "sent".
    item.Status = status == r.delivery.end() ? "sent" : status->second;
    // The service learns of a delivery into the mailbox only from the report.
    item.ImapSynchId = status != r.delivery.end() && status->second == "delivered" ? r.id : 0;
    item.Sender.Email = r.from;
    item.Sender.Name = DisplayName(s_, r.sender_id);
    if (const auto* key = ActiveKey(s_, r.sender_id, "public")) item.Sender.PublicKey = key->Content;
    item.Recipients.To = RecipientsAnswer(r, r.recipients.To);
    item.Recipients.Cc = RecipientsAnswer(r, r.recipients.Cc);
    item.Recipients.Bcc = RecipientsAnswer(r, r.recipients.Bcc);
  }

  // The user's address among the message's recipients, or "".
  std::string MailboxOf(const FakeRelayed& r, std::int64_t user) {
    // Delivery keys are lower case, and so are the addresses AddressesOf returns; both must stay
    // so for a match.
    for (const auto& address : AddressesOf(s_, user)) {
      if (r.delivery.count(address)) return address;
    }
    return "";
  }

  // Common last part of sending and replying: the caller fills in the content and names the
  // success status, and this adds recipients, attachments, ids and time. Nothing is stored until
  // all checks have passed, so a refused message leaves no trace in the state.
  HttpAnswer Relay(Call& c, FakeRelayed r, const service::EncryptedEmailRecipients& recipients,
                   const std::vector<service::EncryptedEmailAttachment>& attachments, int success) {
    if (!OwnsAddress(s_, c.user, r.from)) return ErrorAnswer(422, "invalid_sender", "The sender is not the user's");
    for (const auto* list : {&recipients.To, &recipients.Cc, &recipients.Bcc}) {
      for (const auto& p : *list) {
        if (p.Email.find('@') != std::string::npos) r.delivery[Lower(p.Email)] = "received";
      }
    }
    if (r.delivery.empty()) return ErrorAnswer(422, "no_recipients", "At least one recipient is required");
    for (const auto& a : attachments) {
      // Relayed files travel as Base64 (its "+/" pair may be written "-_"); password-protected
      // ones as armored text.
      std::string standard = a.Content;
      // Rewrites only the pair "-_" and goes on after each replacement; a lone "-" or "_" stays
      // and is left for the Base64 check to judge.
      for (std::size_t at = standard.find("-_"); at != std::string::npos; at = standard.find("-_", at + 2)) {
        standard.replace(at, 2, "+/");
      }
      if (!ValidBase64(standard) && !a.Content.starts_with("-----BEGIN ")) {
        return ErrorAnswer(422, "invalid_attachment", "Attachment " + a.Filename + " is not valid Base64");
      }
      // Keeps the text as it was sent; the rewritten copy served only for the check.
      r.attachments.push_back(a.Content);
    }
    r.id = s_.NewId();
    // Eight random bytes give 16 hex characters. Reading, delivery reports and replies find the
    // message by this number, not by its id.
    r.serial_num = base::HexEncode(base::SecureRandomBytes(8));
    r.sender_id = c.user;
    r.time_sent = base::NowUnix();
    r.recipients = recipients;
    // Built before the move below, which leaves `r` without its contents.
    service::EncryptedEmailSend answer{r.subject, r.serial_num, static_cast<std::int64_t>(r.delivery.size()), "sent",
                                       r.expiration_time, !r.attachments.empty()};
    s_.relayed.push_back(std::move(r));
    return JsonAnswer(success, service::ToJson(answer));
  }

  HttpAnswer Relayed(Call& c, const Json& body) {
    (void)body;
    const auto& m = c.request.method;
    const auto& seg = c.seg;
    if (seg[0] == "encrypted_replies") {
      if (seg.size() != 1 || m != "POST") return NotFound();
      auto reply = service::Decode<service::EncryptedEmailReply>(c.request.body);
      const std::string answered = reply.Relationships.ReplyTo.Data.SerialNum;
      // A reply has to name the serial number of a stored message; a reply can itself be answered,
      // as replies are stored in the same list.
      if (std::none_of(s_.relayed.begin(), s_.relayed.end(),
                       [&](const FakeRelayed& r) { return r.serial_num == answered; })) {
        return ErrorAnswer(404, "not_found", "The message answered is unknown");
      }
      FakeRelayed r;
      r.from = reply.From;
      r.subject = reply.Message.Subject;
      r.body = reply.Message.EncryptedBody;
      r.message_type = "reply";
      r.reply_to = answered;
      return Relay(c, std::move(r), reply.Recipients, reply.Message.EncryptedAttachments, 201);
    }
    if (seg.size() == 1 && m == "POST") {
      auto email = service::Decode<service::EncryptedEmail>(c.request.body);
      FakeRelayed r;
      r.from = email.From;
      r.subject = email.Message.Subject;
      r.body = email.Message.Body;
      r.passphrase = email.Passphrase;
      r.message_type = email.MessageType;
      r.expiration_time = email.ExpirationTime;
      return Relay(c, std::move(r), email.Recipients, email.Message.Attachments, 202);
    }
    if (seg.size() == 1 && m == "GET") {
      std::vector<service::EncryptedEmailListItem> out;
      for (const auto& r : s_.relayed) {
        const std::string mailbox = MailboxOf(r, c.user);
        // Lists received mail only. A message the user sent is skipped unless one of the user's
        // own addresses is among its recipients.
        if (mailbox.empty()) continue;
        service::EncryptedEmailListItem item;
        FillCommon(r, mailbox, item);
        item.TimeSent = base::FormatRfc3339(r.time_sent);
        item.ExpirationTime = r.expiration_time;
        out.push_back(std::move(item));
      }
      return JsonAnswer(200, service::ToJsonList(out));
    }
    if (seg.size() == 2) {
      auto it = std::find_if(s_.relayed.begin(), s_.relayed.end(),
                             [&](const FakeRelayed& r) { return r.serial_num == seg[1]; });
      if (it == s_.relayed.end()) return NotFound();
      if (m == "GET") {
        std::string mailbox = MailboxOf(*it, c.user);
        // The sender may open the message too, although it is not in the sender's list; anyone
        // else gets 404.
        if (mailbox.empty() && it->sender_id != c.user) return NotFound();
        service::EncryptedEmailDetails details;
        FillCommon(*it, mailbox, details);
        details.TimeSent = {it->time_sent, true};
        // An empty or unreadable expiry text leaves the field at its default instead of failing
        // the request.
        if (auto t = base::ParseRfc3339(it->expiration_time)) details.ExpirationTime = {*t, true};
        details.Message.Body = it->body;
        details.Message.Attachments = it->attachments;
        details.Message.PasswordAttachment = it->password_attachment;
        return JsonAnswer(200, service::ToJson(details));
      }
      if (m == "PUT") {
        const std::string address = Lower(c.query["email"]);
        auto d = it->delivery.find(address);
        // The address must be a recipient of this message and also belong to the signed-in user,
        // so nobody can report a delivery for someone else.
        if (d == it->delivery.end() || !OwnsAddress(s_, c.user, address)) return NotFound();
        // From now on FillCommon shows this mailbox as "delivered" and gives the message's id as
        // ImapSynchId.
        d->second = "delivered";
        return Empty(204);
      }
    }
    return NotFound();
  }

  // ---- devices ----

  HttpAnswer AddInstallation(Call& c) {
    // Parsed here because this route is served before sign-in, ahead of the place where Route
    // parses the body for the others.
    const Json body = service::ParseLenient(c.request.body);
    const std::string device = Text(body, "device_id");
    if (device.empty()) return ErrorAnswer(422, "invalid_device", "A device id is required");
    service::Installation* record = nullptr;
    for (auto& [id, inst] : s_.installations) {
      // A device that registers again updates its old record and keeps its id.
      if (inst.DeviceId == device) record = &inst;
    }
    if (!record) {
      const std::int64_t id = s_.NewId();
      record = &s_.installations[id];
      record->Id = id;
      record->DeviceId = device;
    }
    // These fields are all overwritten, so one left out of a repeated registration becomes empty.
    // The user id below is different: it changes only when a number is sent.
    record->AppIdentifier = Text(body, "app_identifier");
    record->AppName = Text(body, "app_name");
    record->AppVersion = Text(body, "app_version");
    record->DeviceType = Text(body, "device_type");
    record->DeviceToken = Text(body, "device_token");
    record->LocaleIdentifier = Text(body, "locale_identifier");
    record->ApiVersion = Text(body, "api_version");
    record->TimeZone = Text(body, "time_zone");
    const std::string user = Text(body, "user_id");
    if (IsDigits(user)) record->UserId = std::stoll(user);
    return JsonAnswer(201, service::ToJson(*record));
  }

  HttpAnswer Feed(Call& c) {
    const std::string device = c.seg[1];
    // The device only has to be registered. Which notifications it gets depends on the signed-in
    // user, not on the device.
    if (std::none_of(s_.installations.begin(), s_.installations.end(),
                     [&](const auto& e) { return e.second.DeviceId == device; })) {
      return ErrorAnswer(404, "not_found", "The device is not registered");
    }
    // The cursor is the id of the last notification handed out.
    const std::string cursor = c.query["last_sync_time"];
    std::int64_t after = 0;
    if (!cursor.empty()) {
      // Refused with 400, since the text could not be converted below; an empty cursor means from
      // the beginning.
      if (!IsDigits(cursor)) return ErrorAnswer(400, "invalid_cursor", "The cursor is not valid");
      after = std::stoll(cursor);
    }
    service::NotificationResponse answer;
    // Starts at the cursor so that it never moves back. With notifications 5 and 8, cursor 5
    // returns 8 and a new cursor "8"; asking again with 8 gives 304.
    std::int64_t last = after;
    for (const auto& n : s_.notifications) {
      if (n.ReceiverId == c.user && n.Id > after) {
        answer.Notifications.push_back(n);
        last = std::max(last, n.Id);
      }
    }
    // Only a caller with a cursor gets 304. A first call without one always gets a 200 with a
    // cursor to go on from, "0" if there is nothing yet.
    if (!cursor.empty() && answer.Notifications.empty()) return Empty(304);
    answer.LastSyncTime = std::to_string(last);
    OrderedJson j = service::ToJson(answer);
    // Makes sure an empty result goes out as [] whatever the encoder makes of an empty list.
    if (answer.Notifications.empty()) j["notifications"] = OrderedJson::array();
    return JsonAnswer(200, j);
  }

  FakeState& s_;
  const FakeService::Options& o_;
  std::string base_url_;
};

}  // namespace

void FakeService::SetControlHandler(std::function<HttpAnswer(const HttpExchange&)> handler) {
  // Set this before Start: Handle reads control_ without taking the lock.
  control_ = std::move(handler);
}

HttpAnswer FakeService::Handle(const HttpExchange& request) {
  // Control requests pass by the lock, the request log and the faults, so the handler can call the
  // public methods that lock and does not disturb what a test counts.
  if (control_ && request.path.starts_with("/_fake/")) return control_(request);
  std::unique_lock lock(mu_);
  // Logged before faults are looked at, so requests answered by a fault are in the log too.
  requests_.push_back(request);
  std::string relative = request.path;
  if (relative.starts_with("/")) relative.erase(0, 1);

  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    // An empty method or path in a fault fits everything. The path is compared without its leading
    // slash and before unescaping, so a fault must spell it as it is sent.
    if ((!it->method.empty() && it->method != request.method) || (!it->path.empty() && it->path != relative)) continue;
    HttpAnswer answer{it->status, it->content_type, it->body};
    answer.no_answer = it->kind == FakeFault::Kind::kNoAnswer;
    if (it->kind == FakeFault::Kind::kHang) answer.hang = std::chrono::milliseconds(it->hang_ms);
    // The answer and this callback are copied first because erasing the fault would destroy them.
    auto before_answer = it->before_answer;
    // A fault with times 2 answers two fitting requests and is gone with the second; 1, 0 or less
    // all mean a single answer.
    if (--it->times <= 0) faults_.erase(it);
    if (before_answer) {
      // Released so the callback can call the public methods or wait for another request without a
      // deadlock.
      lock.unlock();
      before_answer();
    }
    // A faulted request ends here: it does not reach the Router, leaves the records alone and does
    // not run the after-request hook.
    return answer;
  }

  Call call{request, {}, ParsePairs(request.query), 0};
  if (!relative.empty()) {
    // Split first and unescape each piece after, so an escaped "/" inside a segment does not cut
    // it in two.
    for (const auto& piece : base::Split(relative, "/")) {
      auto unescaped = base::UrlUnescape(piece, false);
      // One broken escape refuses the whole request, before any route or hook runs.
      if (!unescaped) return ErrorAnswer(400, "bad_path", "The path holds a broken escape");
      call.seg.push_back(*unescaped);
    }
  }
  Router router(state_, options_, BaseUrl());
  auto answer = router.Route(call);
  // Runs under the lock with direct access to the state, so the hook must not call public methods
  // that lock. The answer is already made, so its changes show from the next request on.
  if (after_request_) after_request_(state_, request);
  return answer;
}

void FakeService::SetAfterRequest(std::function<void(FakeState&, const RecordedRequest&)> hook) {
  // Handle calls the hook under the same lock, so it can be replaced while the server is running.
  std::lock_guard lock(mu_);
  after_request_ = std::move(hook);
}

}  // namespace qvx::test
