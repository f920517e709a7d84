#include "session/signin.hpp"

#include <mutex>
#include <stop_token>
#include <thread>

#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "jobs/background.hpp"
#include "jobs/request_queues.hpp"
#include "jobs/schedule.hpp"
#include "mime/validation.hpp"
#include "platform/status_menu.hpp"
#include "service/account_api.hpp"
#include "service/json_codec.hpp"
#include "session/account_summary.hpp"
#include "session/answers.hpp"
#include "session/device.hpp"
#include "session/events.hpp"
#include "session/filters.hpp"
#include "session/locks.hpp"
#include "session/passphrase.hpp"
#include "session/services.hpp"
#include "session/update_check.hpp"
#include "session/user_sync.hpp"
#include "session/web_session.hpp"
#include "store/account_settings.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/oauth_access_token.hpp"
#include "store/qvx_user.hpp"
#include "store/signin_rows.hpp"

namespace qvx::session {

namespace log = base::log;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kSupportQvxUserId = 2;
constexpr const char* kFailedToConnect = "Failed to connect qvx server";
constexpr const char* kFailedLocalLogin = "Failed to login at local database";
constexpr const char* kWrongPassword =
    "Sorry. We don't recognize this email or password. Please try again, or set up a new account below.";

struct OauthTokenRequest {
  std::string Username, Password;
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"Username", "Required", Username}, {"Password", "Required", Password}};
  }
};

struct OauthRefreshTokenRequest {
  std::string RefreshToken;
  std::vector<mime::ValidatedField> ValidationFields() const { return {{"RefreshToken", "Required", RefreshToken}}; }
};

void SendValidation(web::Response& response, const mime::ValidationError& e) {
  SendOrdered(response, 401, ErrorBody(e.Error, e.ErrorDescription));
}

// The follow-ups of the sign-ins since the user's session last ended; ending it stops them.
std::mutex g_followups_mu;  // guards g_followups
std::stop_source g_followups;

std::stop_token FollowUpToken() {
  std::lock_guard lock(g_followups_mu);
  return g_followups.get_token();
}

// Delayed follow-up work: guarded, and dropped when the user's session ends first or the
// background runs are stopped.
void After(std::chrono::milliseconds delay, std::function<void()> work) {
  jobs::RunInBackground("sign-in follow-up",
                        [delay, ended = FollowUpToken(), work = std::move(work)](std::stop_token stop) {
                          std::stop_source wake;
                          std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
                          std::stop_callback on_end(ended, [&wake] { wake.request_stop(); });
                          if (jobs::SleepFor(wake.get_token(), delay)) work();
                        });
}

void LogSettingsBlock(const store::AccountSettings& s) {
  const std::string rule(35, '=');
  log::Info("Application settings info:");
  log::Info(rule);
  log::Info("Always encrypt my email messages:", s.EncryptEmail == 1);
  log::Info("Always sign/verify my email messages:", s.VerifyEmail == 1);
  log::Info("Enter super-secret email passphrase after:", s.RememberPassphraseDuration);
  log::Info("Check for new email messages in:", s.CheckForNewEmailInterval, "minutes");
  log::Info(rule);
}

// The threads that follow a sign-in. The password pair and the first three start before the
// sign-in is stored in the web session, the others after it.
void StartEarlyWork(const Services& services, std::int64_t user) {
  const SigninDelays& delays = services.delays;
  After(delays.fetch, [user, on_change = services.on_change] {
    log::Info("Fetching all emails just after login");
    jobs::EmailRequestEvent request;
    request.UserId = user;
    request.SkipBroadcastAuthenticationFailure = true;
    request.TriggeredBy = "After Login";
    (void)jobs::Queues().PublishEmailRequest.Push(std::move(request));
    on_change(MailFetchStarted{user});
    jobs::QueueEncryptedEmailRequest(store::CurrentQvxUserId(), "After Login");
  });
  After(delays.fetch, [fetch = services.contacts.FetchSingleContact] {
    log::Info("Fetch support contact");
    (void)fetch(kSupportQvxUserId);
  });
  After(delays.contacts, [] {
    log::Info("Fetching all contatcs just after login");
    jobs::QueueContactRequest(store::CurrentQvxUserId());
  });
}

void StartLateWork(const Services& services, std::int64_t user, const std::optional<store::AccountSettings>& settings,
                   std::shared_ptr<web::Session> session) {
  const SigninDelays& delays = services.delays;
  After(delays.version, [user, update = services.update, on_change = services.on_change] {
    InsertVersionUpdateNotification(user, update);
    on_change(CatalogueDue{});
  });
  jobs::RunInBackground("device registration", [](std::stop_token) { InstallQvxUserDevice(); });
  if (settings && !settings->NeverRemeberPassphrase()) {
    // The thread holds the web session itself: it outlives the request.
    jobs::RunInBackground("remembered passphrase", [user, session = std::move(session), ended = FollowUpToken(),
                                                    seal = services.seal, now = services.now](std::stop_token) {
      auto row = store::GetAccountSettingsByQvxUserId(user);
      if (!row) return;
      const std::string passphrase = GetPassphraseValue(*row, seal, now);
      if (!ended.stop_requested()) SavePassphraseInSession(session, user, passphrase);
    });
  }
  After(delays.contacts, [user, on_change = services.on_change] { on_change(KeyChecksDue{user}); });
}

// The account read twice under the granted pair; both reads must agree on the user. A pair
// renewed during the reads replaces `tokens`. Empty when the answer has been sent.
std::optional<service::QvxUser> ReadAccount(web::Response& response, service::TokenPair& tokens) {
  int read_status = 0;
  auto first = service::GetAccountInfo(tokens, read_status);
  if (first.Renewed) tokens = {first.Renewed->AccessToken, first.Renewed->RefreshToken};
  if (read_status != 200 || !first.Value || first.Value->Id <= 0) {
    log::LogApiResponse("error", "GET", "/account", first.Error ? first.Error->ErrorDescription : "", read_status);
    SendOrdered(response, 401, ErrorBody("api_error", kFailedToConnect));
    return std::nullopt;
  }
  auto second = service::GetAccountInfo(tokens, read_status);
  if (second.Renewed) tokens = {second.Renewed->AccessToken, second.Renewed->RefreshToken};
  if (read_status != 200 || !second.Value || second.Value->Id != first.Value->Id) {
    log::LogApiResponse("error", "GET", "/account", second.Error ? second.Error->ErrorDescription : "", read_status);
    SendOrdered(response, 401, ErrorBody("invalid_grant", kFailedToConnect));
    return std::nullopt;
  }
  return *second.Value;
}

// The tokens handed to the web page for this sign-in.
struct ClientTokens {
  std::string access, refresh;
};

// The new sign-in stored in place of the old ones. False when the answer has been sent.
bool StoreSignin(web::Response& response, const service::AccessToken& grant, const service::TokenPair& tokens,
                 std::int64_t owner, const ClientTokens& client) {
  store::OauthAccessToken row;
  row.ResourceOwnerId = owner;
  row.ClientToken = store::ClientTokenDigest(client.access);
  row.ClientRefreshToken = store::ClientTokenDigest(client.refresh);
  row.ServerToken = tokens.Access;
  row.ServerRefreshToken = tokens.Refresh;
  row.ExpiresIn = grant.ExpiresIn;
  row.CreatedAt = grant.CreatedAt;
  // A row that would be refused at once is never stored in place of the old one.
  if (base::NowUnix() >= row.CreatedAt + row.ExpiresIn) {
    log::LogApiResponse("error", "GET", "/account", "sign-in already expired", 401);
    SendOrdered(response, 401, ErrorBody("invalid_grant", kFailedLocalLogin));
    return false;
  }
  // The swap of the stored sign-ins in one transaction: either the new row alone remains,
  // or the old rows stay as they were.
  auto swapped = store::ReplaceOauthAccessTokens(row);
  if (!swapped) {
    log::Error("sign-in row insert failed", swapped.error());
    SendOrdered(response, 401, ErrorBody("invalid_grant", kFailedLocalLogin));
    return false;
  }
  if (!store::CheckOauthAccessToken("bearer " + client.access)) {
    log::LogApiResponse("error", "GET", "/account", kFailedLocalLogin, 401);
    SendOrdered(response, 401, ErrorBody("invalid_grant", kFailedLocalLogin));
    return false;
  }
  return true;
}

void LogAccountBlock(const service::QvxUser& record, const Json& summary) {
  const std::string rule(35, '=');
  log::Info("Account info:");
  log::Info(rule);
  log::Info("QVX user id:", record.Id);
  log::Info("Account status: ", record.Status);
  log::Info("Public key available:", summary["pgp_key_ok"].get<bool>());
  log::Info("Email accounts number:", record.Emails.size());
  log::Info(rule);
}

// The user's settings, with the scheduled tasks restarted on their interval.
std::optional<store::AccountSettings> RestartScheduledTasks(const Services& services, std::int64_t user) {
  std::optional<store::AccountSettings> settings;
  if (auto s = store::GetAccountSettingsByQvxUserId(user)) settings = *s;
  // The settings block goes into the log between the mail chains and the other tasks.
  jobs::RestartScheduledTasks(settings ? settings->CheckForNewEmailInterval : -1, [&settings] {
    if (settings) LogSettingsBlock(*settings);
  });
  services.on_change(SignedIn{user});
  return settings;
}

// A granted token: the sign-in itself. Returns the answer's status and body.
void SignIn(const Services& services, web::Request& request, web::Response& response,
            const service::AccessToken& grant, int status, const std::string& grant_type) {
  log::LogApiResponse("success", "POST", "/oauth/token", "", status);
  std::unique_lock lock(SigninLock());

  const ClientTokens client{base::RandStringBytesRmndr(64), base::RandStringBytesRmndr(64)};

  // Both account reads come before any stored sign-in is touched, so a failure keeps the
  // old sign-in. A pair renewed during the reads belongs to the new sign-in.
  service::TokenPair tokens{grant.AccessToken, grant.RefreshToken};
  std::optional<service::QvxUser> record = ReadAccount(response, tokens);
  if (!record) return;
  if (!StoreSignin(response, grant, tokens, record->Id, client)) return;
  log::LogApiResponse("success", "GET", "/account", "", 200);

  if (record->Status == "verified") record->IsQvxUser = true;
  SyncQvxUser(*record, services.user_sync);
  platform::Menu().DisplayMenuItems();
  Json summary = BuildAccountSummary(services, *record, SummaryForm::kSignin);
  if (grant_type == "password") LogAccountBlock(*record, summary);

  Json body;  // keys in ascending byte order
  body["access_token"] = client.access;
  body["account"] = std::move(summary);
  body["created_at"] = grant.CreatedAt;
  body["expires_in"] = grant.ExpiresIn;
  body["refresh_token"] = client.refresh;
  body["token_type"] = grant.TokenType;

  const std::optional<store::AccountSettings> settings = RestartScheduledTasks(services, record->Id);
  StartEarlyWork(services, record->Id);
  if (request.session) StoreCurrentSigninInSession(*request.session);
  StartLateWork(services, record->Id, settings, request.session);
  lock.unlock();
  SendOrdered(response, status, body);
}

void Refused(web::Response& response, const service::AccessTokenError& error, int status,
             const std::string& grant_type) {
  log::LogApiResponse("error", "POST", "/oauth/token", error.Error + " " + error.ErrorDescription, status);
  Json body;
  if (status == 401) {
    body = error.IsOtpError() ? ErrorBody(error.Error, error.ErrorDescription)
                              : ErrorBody("invalid_grant", kWrongPassword);
  } else {
    body = ErrorBody("api_error", kFailedToConnect);
    if (grant_type == "refresh_token") BroadcastAuthenticationFailed();
  }
  platform::Menu().HideMenuItems();
  SendOrdered(response, status, body);
}

}  // namespace

void Token(const Services& services, web::Request& request, web::Response& response) {
  const std::string grant_type = request.Input("grant_type");
  service::AccessTokenReply reply;
  int status = 0;
  if (grant_type == "password") {
    OauthTokenRequest form{request.Input("username"), request.Input("password")};
    if (auto e = mime::IsValid(form)) return SendValidation(response, *e);
    reply = service::NewAccessToken("password", form.Username, base::Sha256Hex(form.Password), request.Input("otp"),
                                    status);
  } else if (grant_type == "refresh_token") {
    OauthRefreshTokenRequest form{request.Input("refresh_token")};
    if (auto e = mime::IsValid(form)) return SendValidation(response, *e);
    auto row = store::GetOauthAccessTokenByRefreshToken(form.RefreshToken);
    if (!row) return SendOrdered(response, 401, ErrorBody("invalid_grant", "Invalid refresh token"));
    reply = service::RefreshToken("refresh_token", row->ServerRefreshToken, status);
  } else {
    return response.SendJson(401, "Invalid grant type");
  }
  if (reply.Value) return SignIn(services, request, response, *reply.Value, status, grant_type);
  if (reply.Error) return Refused(response, *reply.Error, status, grant_type);
  SendOrdered(response, status, ErrorBody("api_error", "Unknown error"));
}

void StopSigninFollowUps() {
  std::lock_guard lock(g_followups_mu);
  g_followups.request_stop();
  g_followups = std::stop_source();
}

std::int64_t CheckForNewEmailInterval(std::int64_t qvx_user_id) {
  auto s = store::GetAccountSettingsByQvxUserId(qvx_user_id);
  return s ? s->CheckForNewEmailInterval : -1;
}

}  // namespace qvx::session
