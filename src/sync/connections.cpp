// Account connections: one pool of logged-in IMAP connections per account, the login (password
// or XOAUTH2 with one token renewal), the failed-login count and its event, and the one-off
// login test of account setup.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "keys/stored_secret.hpp"
#include "session/events.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "sync/account_work.hpp"
#include "sync/internal.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;
using base::MakeError;
using net::imap::ConnState;
using net::imap::ImapClient;

namespace internal {

net::imap::ClientOptions ImapClientOptions(const std::string& host, std::int64_t port,
                                           const std::string& security_type, bool force_tls12) {
  net::imap::ClientOptions o;
  o.host = host;
  o.port = static_cast<int>(port);
  const std::string type = base::ToLower(base::TrimSpace(security_type));
  if (type == "plain" || type == "none") {
    o.security = net::imap::Security::kPlain;
  } else if (type.find("starttls") != std::string::npos && port != 993) {
    o.security = net::imap::Security::kStartTls;
  } else {
    o.security = net::imap::Security::kTls;
  }
  // The settings form's codes name the same choice as the display names.
  o.tls.accept_any_certificate =
      store::SkipVerification(security_type) || type == "ssl_accept_all" || type == "starttls_accept_all";
  if (force_tls12) {
    o.tls.min_version = net::TlsVersion::kTls1_2;
    o.tls.max_version = net::TlsVersion::kTls1_2;
  }
  return o;
}

// What one account's pool functions know: captured when the pool is made.
struct PoolContext {
  std::int64_t account_id = 0;
  store::EmailAccount account;
  store::EmailSettings settings;  // as read when the pool was made (the reuse test reads it)
  std::string prefix;
  std::atomic<bool> dropped{false};  // the pool was taken from its account: keep nothing any more
  SyncServices services;             // of the caller that made the pool
};

}  // namespace internal

namespace {

using AccountContext = internal::PoolContext;

// Hosts whose connections are never kept for reuse.
bool NeverReuseHost(const std::string& host) {
  const auto& p = store::Providers();
  return host == p.YahooImapHost || host == p.AolImapHost || host == p.QvxImapHost;
}

bool LoggedIn(const ImapClient& c) {
  return c.State() == ConnState::kAuthenticated || c.State() == ConnState::kSelected;
}

// ---- Pause after a refused login ----
// Once the server has refused an account's stored credentials, logging in again with the same
// ones only fails again, and providers lock accounts after bursts of failures (every folder's
// borrower would dial). So those credentials are held back for a pause that doubles from a
// minute with each further refusal; when it is over, one login is let through. A change of
// the settings ends the pause at once, and so does a successful login.
using SteadyClock = std::chrono::steady_clock;
constexpr SteadyClock::duration kFirstLoginPause = std::chrono::minutes(1);
constexpr SteadyClock::duration kLongestLoginPause = std::chrono::hours(1);

using Refusal = internal::LoginRefusal;

// What a login is made of: a change of any of these may make the server accept it again.
std::size_t CredentialsDigest(const store::EmailSettings& s) {
  const std::string text = s.IncomingServerHost + '\n' + std::to_string(s.IncomingServerPort) + '\n' +
                           s.IncomingSecurityType + '\n' + s.IncomingUsername + '\n' + std::to_string(s.UseOauth) +
                           '\n' + s.IncomingPassword + '\n' + s.AccessToken + '\n' + s.RefreshToken;
  return std::hash<std::string>{}(text);
}

// The round in which a login with these settings may be tried now; none while they are held
// back. The caller that finds a pause over takes the one try: the others are held until the
// pause after it.
std::optional<std::uint64_t> MayTryLogin(const AccountContext& ctx, const store::EmailSettings& settings) {
  const std::size_t digest = CredentialsDigest(settings);
  return internal::WorkOf(ctx.account_id)
      .WithLoginRefusal([&](std::optional<Refusal>& held) -> std::optional<std::uint64_t> {
        if (!held) return 0;
        Refusal& r = *held;
        if (r.credentials != digest) {
          held.reset();
          return 0;
        }
        const auto now = ctx.services.login_clock();
        if (now < r.next_try) return std::nullopt;
        r.next_try = now + r.pause;
        r.trying = true;
        return ++r.round;
      });
}

// The server refused the settings (as they are after the attempt, a renewed token included)
// in a login of `round`. True when this starts or lengthens the pause; logins that were under
// way at the same time and are refused too change nothing.
bool NoteRefusedLogin(const AccountContext& ctx, const store::EmailSettings& settings, std::uint64_t round) {
  const std::size_t digest = CredentialsDigest(settings);
  return internal::WorkOf(ctx.account_id).WithLoginRefusal([&](std::optional<Refusal>& held) {
    const auto now = ctx.services.login_clock();
    if (!held || held->credentials != digest) {
      held = Refusal{digest, now + kFirstLoginPause, kFirstLoginPause, 0, false};
      return true;
    }
    Refusal& r = *held;
    if (!r.trying || round != r.round) return false;
    r.trying = false;
    r.pause = std::min(r.pause * 2, kLongestLoginPause);
    r.next_try = now + r.pause;
    return true;
  });
}

void ForgetRefusedLogin(std::int64_t account_id) {
  internal::WorkOf(account_id).WithLoginRefusal([](std::optional<Refusal>& held) { held.reset(); });
}

// Raises the failed-login count by one in the row itself (never from an older copy) and tells
// the interface once per refusal by the server that starts or lengthens a pause, and of other
// failures from the third in a row on.
void CountFailedLogin(const AccountContext& ctx, const store::EmailSettings& settings, bool use_oauth,
                      const base::Error& error, std::uint64_t round) {
  const std::int64_t settings_id = settings.Id;
  // A refusal is the server's answer to the login; a connection broken during it is not.
  const bool refused = error.kind == base::ErrorKind::kImap;
  const bool announce_refusal = refused && NoteRefusedLogin(ctx, settings, round);
  if (auto n = store::IncrementFailedLoginAttempt(settings_id); !n) {
    log::Error(ctx.prefix, "failed login count not stored", n.error());
    return;
  }
  auto row = store::GetEmailSettingsById(settings_id);
  if (row && (refused ? announce_refusal : row->FailedLoginAttempt > 2)) {
    session::BroadcastEmailAuthenticationFailed(ctx.account_id, ctx.account.EmailAccountEmail, use_oauth);
  }
}

void ResetFailedLogins(const AccountContext& ctx, store::EmailSettings& settings) {
  settings.FailedLoginAttempt = 0;
  if (auto st = internal::UpdateFields(settings, {"FailedLoginAttempt"}); !st) {
    log::Error(ctx.prefix, "failed login count not reset", st.error());
  }
}

base::Status LoginXoauth2(const AccountContext& ctx, ImapClient& client, store::EmailSettings& settings,
                          std::uint64_t round) {
  const std::int64_t owner = ctx.account.EmailAccountQvxUserId;
  auto token = keys::ReadStoredSecret(owner, settings.AccessToken);
  if (!token) {
    log::Error(ctx.prefix, "Netpgp decrypt email failed:", token.error());
    return token.error();
  }
  auto first = client.AuthenticateXoauth2(settings.IncomingUsername, *token);
  if (first) return {};
  // The token itself never reaches the log.
  log::Error(ctx.prefix, "Oauth failed: for ", settings.IncomingUsername, "access token[protected] ", first.error());
  const std::string provider = settings.GetOauthProvider();
  base::Result<OauthToken> renewed = base::MakeError("no refresh token");
  if (auto refresh = keys::ReadStoredSecret(owner, settings.RefreshToken); refresh) {
    renewed = ctx.services.RenewOauthToken(provider, *refresh);
  } else {
    renewed = refresh.error();
  }
  if (!renewed) {
    log::Error(ctx.prefix, "errRefreshToken", renewed.error());
    CountFailedLogin(ctx, settings, true, first.error(), round);
    return first.error();
  }
  // Kept as the setup room keeps them: encrypted. A renewal without a new refresh token
  // keeps the stored one.
  auto access = keys::EncryptStoredSecret(owner, renewed->AccessToken);
  base::Result<std::string> refresh = settings.RefreshToken;
  if (!renewed->RefreshToken.empty()) refresh = keys::EncryptStoredSecret(owner, renewed->RefreshToken);
  if (access && refresh) {
    settings.AccessToken = *access;
    settings.RefreshToken = *refresh;
    settings.TokenExpiresAt = renewed->ExpiresAt;
    if (auto st = internal::UpdateFields(settings, {"AccessToken", "RefreshToken", "TokenExpiresAt"}); !st) {
      log::Error(ctx.prefix, "renewed token not stored", st.error());
    }
  } else {
    log::Error(ctx.prefix, "renewed token not stored", access ? refresh.error() : access.error());
  }
  auto second = client.AuthenticateXoauth2(settings.IncomingUsername, renewed->AccessToken);
  if (!second) {
    log::Error(ctx.prefix, "Oauth failed with refresh token: for ", settings.IncomingUsername, second.error());
    CountFailedLogin(ctx, settings, true, second.error(), round);
    return second.error();
  }
  return {};
}

base::Result<std::unique_ptr<ImapClient>> DialAccount(const AccountContext& ctx) {
  if (ctx.dropped) return MakeError("imap connection pool dropped");
  auto settings = store::GetEmailSettingsByEmailAccountId(ctx.account_id);
  if (!settings) return settings.error();
  const auto round = MayTryLogin(ctx, *settings);
  if (!round) {
    log::Info(ctx.prefix, "login held back: the server refused these settings");
    return MakeError("The server refused the login; it is tried again after a pause or with new settings",
                     base::ErrorKind::kUnauthorized);
  }
  auto options = internal::ImapClientOptions(settings->IncomingServerHost, settings->IncomingServerPort,
                                             settings->IncomingSecurityType, settings->ForceTLS12());
  auto client = ImapClient::Dial(options);
  if (!client) {
    log::Info(ctx.prefix, "imapClientDialErr", client.error());
    return client.error();
  }
  log::Info(ctx.prefix, "imap client Connected, now authenticating");
  if (settings->UseOauth == 1) {
    if (auto st = LoginXoauth2(ctx, **client, *settings, *round); !st) return st.error();
  } else {
    auto password = keys::ReadStoredSecret(ctx.account.EmailAccountQvxUserId, settings->IncomingPassword);
    if (!password) {
      log::Error(ctx.prefix, "Netpgp decrypt email failed:", password.error());
      return password.error();
    }
    if (auto st = (*client)->Login(settings->IncomingUsername, *password); !st) {
      log::Error(ctx.prefix, "Imap login err by username,password", st.error());
      CountFailedLogin(ctx, *settings, false, st.error(), *round);
      return st.error();
    }
  }
  ForgetRefusedLogin(ctx.account_id);
  ResetFailedLogins(ctx, *settings);
  return std::move(*client);
}

base::Status TestOnBorrow(const AccountContext& ctx, ImapClient& client, ImapPool::Clock::time_point put_back) {
  if (ctx.dropped) return MakeError("imap connection pool dropped");
  if (ImapPool::Clock::now() - put_back >= std::chrono::seconds(60)) log::Info(ctx.prefix, "Idle connection Expired");
  if (!LoggedIn(client)) {
    log::Error(ctx.prefix, "Idle connection Not logged in");
    return MakeError("Idle connection Not logged in.");
  }
  auto inboxes = store::GetImapIdleFolders(ctx.account_id);
  if (!inboxes.empty()) {
    if (auto st = client.Examine(inboxes.front().FullName); !st) {
      log::Info(ctx.prefix, "TestOnBorrow imap status check error", st.error());
      return st.error();
    }
  }
  return {};
}

base::Status TestState(const AccountContext& ctx, ImapClient& client) {
  if (ctx.dropped) return MakeError("imap connection pool dropped");
  if (NeverReuseHost(ctx.settings.IncomingServerHost)) {
    return MakeError("Skip reusing imap connection for " + ctx.settings.IncomingServerHost);
  }
  if (!LoggedIn(client)) {
    log::Error(ctx.prefix, "Not logged in");
    return MakeError("Not logged in");
  }
  log::Info(ctx.prefix, "Connection OK");
  return {};
}

}  // namespace

base::Result<std::shared_ptr<ImapPool>> GetImapConnection(const SyncServices& services, std::int64_t account_id) {
  auto account = store::GetEmailAccountById(account_id);
  if (!account) return account.error();
  auto settings = store::GetEmailSettingsByEmailAccountId(account_id);
  if (!settings || settings->IsAuthenticated != 1) {
    return MakeError("Invalid Email Settings", base::ErrorKind::kInvalid);
  }
  bool made = false;
  auto pool = internal::WorkOf(account_id).Pool(
      [&] {
        auto ctx = std::make_shared<AccountContext>();
        ctx->account_id = account_id;
        ctx->account = *account;
        ctx->settings = *settings;
        ctx->prefix = "GetImapConnection " + account->EmailAccountEmail;
        ctx->services = services;
        auto pool = ImapPool::Make();
        pool->MaxIdle = 5;
        pool->MaxActive = 5;
        pool->Wait = true;
        pool->IdleTimeout = std::chrono::seconds(3600);
        pool->EmailAddress = account->EmailAccountEmail;
        pool->Dial = [ctx] { return DialAccount(*ctx); };
        pool->TestOnBorrow = [ctx](ImapClient& c, ImapPool::Clock::time_point t) {
          return TestOnBorrow(*ctx, c, t);
        };
        pool->TestState = [ctx](ImapClient& c) { return TestState(*ctx, c); };
        return internal::PoolSlot{pool, ctx};
      },
      &made);
  if (!made) log::Info("GetImapConnection", account->EmailAccountEmail, "returning already initialized pool");
  return pool;
}

base::Result<ImapConnection> BorrowImapConnection(const SyncServices& services, const std::string& prefix,
                                                  std::int64_t account_id) {
  log::Info(prefix, "Invoking GetImapConnection");
  auto pool = GetImapConnection(services, account_id);
  if (!pool) {
    log::Error(prefix, "GetImapConnection error", pool.error());
    return pool.error();
  }
  log::Info(prefix, "Invoking imapConnectionPool.Get()");
  auto conn = (*pool)->Get();
  if (!conn) {
    log::Error(prefix, "imapConnectionPool.Get error", conn.error());
    return conn.error();
  }
  const int active = (*pool)->ActiveCount();
  const int idle = (*pool)->IdleCount();
  log::Info(prefix, "Imap Pool Connection: Total(", active, ") Active(", active - idle, ") Idle(", idle, ")");
  return std::move(*conn);
}

void DeleteAllImapConnectionPools() {
  log::Info("DeleteAllImapConnectionPools.Exec");
  internal::ForEachAccountWork([](internal::AccountWork& work) {
    internal::PoolSlot slot = work.TakePool();
    if (slot.pool) {
      log::Info("DeleteAllImapConnectionPool.Exec for ", work.Id());
      slot.context->dropped = true;
    }
    // A new sign-in starts without pauses (once the old pool dials no more).
    work.WithLoginRefusal([](std::optional<Refusal>& held) { held.reset(); });
    // A pool without borrowers goes here, closing its idle connections outside the lock.
  });
}

void DeleteImapConnectionPool(std::int64_t account_id) {
  internal::PoolSlot entry = internal::WorkOf(account_id).TakePool();
  if (!entry.pool) return;
  log::Info("DeleteImapConnectionPool.Exec for ", account_id);
  entry.context->dropped = true;
  // Closes the idle connections now: each fails the borrow test of a dropped pool, and the
  // dial that would follow fails at once. Borrowed ones are logged out when they come back.
  if (entry.pool->IdleCount() > 0) (void)entry.pool->Get();
}

bool HasImapConnectionPool(std::int64_t account_id) { return internal::WorkOf(account_id).HasPool(); }

base::Status ValidateImapServer(int port, const std::string& host, const std::string& security_type,
                                const std::string& username, const std::string& password) {
  const std::string address = host + ":" + std::to_string(port);
  log::Info("incomingServerAddress, securityType, username", address, security_type, username);
  auto options = internal::ImapClientOptions(host, port, security_type, false);
  log::Info(options.security == net::imap::Security::kPlain ? "plain connection" : "tls connection");
  auto client = ImapClient::Dial(options);
  if (!client) {
    log::Error("Imap Dial error", client.error());
    return MakeError("Invalid incoming server.", client.error().kind);
  }
  if (auto st = (*client)->Login(username, password); !st) {
    log::Info("imapAuthenticationErr error", st.error());
    (void)(*client)->Logout();
    return st.error();
  }
  log::Info("Imap authenticated");
  (void)(*client)->Logout();
  return {};
}

std::pair<std::string, std::string> ParseImapEmailAddress(const std::string& text) {
  auto pieces = base::Split(text, "<");
  std::string last = pieces.back();
  while (!last.empty() && last.front() == '>') last.erase(0, 1);
  while (!last.empty() && last.back() == '>') last.pop_back();
  std::string address(base::TrimSpace(last));
  pieces.pop_back();
  std::string name(base::TrimSpace(base::Join(pieces, "<")));
  if (name.empty()) name = address;
  return {name, address};
}

int GetEmailReadStatus(const std::vector<std::string>& flags) {
  for (const auto& f : flags) {
    std::string_view v = f;
    while (!v.empty() && v.front() == '\\') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\\') v.remove_suffix(1);
    if (base::EqualsFold(v, "seen")) return 1;
  }
  return 0;
}

}  // namespace qvx::sync
