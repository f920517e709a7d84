#include "service/account_api.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "service/endpoint_support.hpp"

namespace qvx::service {
using detail::Conclude;
using detail::ConcludeBool;
using detail::ConcludeTrue;
using detail::Form;
using detail::Id;


namespace {

AccessTokenReply ConcludeGrant(std::string_view name, const ApiResult& r, int& status) {
  detail::Report(name, r);
  status = r.StatusCode;
  AccessTokenReply out;
  if (!r.Error.empty()) {
    out.Error = AccessTokenError{"Api Error", r.Error};
  } else if (r.StatusCode == 200) {
    out.Value = Decode<AccessToken>(r.Response);
  } else {
    out.Error = Decode<AccessTokenError>(r.Response);
  }
  return out;
}

// The reason of a refused profile update: the body's "error" text, else its "errors" texts
// joined with ", ", else nothing.
std::string UpdateErrorReason(const std::string& body) {
  const Json j = ParseLenient(body);
  if (!j.is_object()) return "";
  if (auto it = j.find("error"); it != j.end()) return it->is_string() ? it->get<std::string>() : "";
  if (auto it = j.find("errors"); it != j.end()) {
    if (!it->is_array()) return "";
    std::vector<std::string> texts;
    for (const auto& e : *it) {
      if (!e.is_string()) return "";
      texts.push_back(e.get<std::string>());
    }
    return base::Join(texts, ", ");
  }
  return "";
}

}  // namespace

AccessTokenReply NewAccessToken(const std::string& grant_type, const std::string& username,
                                const std::string& password, const std::string& otp, int& status) {
  std::vector<FormData> fields{{"grant_type", grant_type}, {"username", username}, {"password", password}};
  if (!otp.empty()) fields.push_back({"otp", otp});
  return ConcludeGrant("NewAccessToken", Execute("POST", "oauth/token", fields), status);
}

AccessTokenReply RefreshToken(const std::string& grant_type, const std::string& refresh_token, int& status) {
  return ConcludeGrant("RefreshToken",
                       Execute("POST", "oauth/token", {{"grant_type", grant_type}, {"refresh_token", refresh_token}}),
                       status);
}

Reply<QvxUser> GetAccountInfo(const TokenPair& tokens, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "account", tokens.Access, tokens.Refresh, {});
  auto reply = Conclude<QvxUser>("GetAccountInfo", r, 200, Form::A, status);
  if (reply.Value) {
    const Json body = ParseLenient(r.Response);
    reply.Value->EmailsListed = body.is_object() && body.contains("emails") && body["emails"].is_array();
  }
  return reply;
}

Reply<QvxUser> UpdateUser(const TokenPair& tokens, const std::map<std::string, std::string>& fields, int& status) {
  Json object = Json::object();
  for (const auto& [key, value] : fields) object[key] = value;
  auto r = ExecuteAuthJsonStringRetry("PUT", "account", tokens.Access, tokens.Refresh, Dump(object));
  detail::Report("UpdateUser", r);
  status = r.StatusCode;
  Reply<QvxUser> out;
  out.Renewed = r.NewAccessToken;
  if (!r.Error.empty()) {
    out.Error = detail::TransportError(r, Form::A);
  } else if (r.StatusCode == 200) {
    out.Value = Decode<QvxUser>(r.Response);
  } else {
    out.Error = CommonError{"Update Error", UpdateErrorReason(r.Response)};
  }
  return out;
}

BoolReply ChangePassword(const TokenPair& tokens, const std::string& old_password, const std::string& new_password,
                         int& status) {
  auto r = ExecuteAuthJsonRetry("PUT", "account/password", tokens.Access, tokens.Refresh,
                                {{"old", old_password}, {"new", new_password}});
  return ConcludeBool("ChangePassword", r, 204, &status);
}

BoolReply DeleteQvxAccount(const TokenPair& tokens, int& status) {
  auto r = ExecuteAuthJsonRetry("DELETE", "account", tokens.Access, tokens.Refresh, {});
  return ConcludeBool("DeleteQvxAccount", r, 204, &status);
}

BoolReply VerifyAccount(const TokenPair& tokens, const std::string& code, int& status) {
  auto r = ExecuteAuthJsonRetry("PUT", "account/verify", tokens.Access, tokens.Refresh, {{"code", code}});
  return ConcludeBool("VerifyAccount", r, 204, &status);
}

Reply<EmailCheckResponse> EmailCheck(const std::string& address, int& status) {
  auto r = ExecuteJson("GET", "email_check?email_address=" + base::QueryEscape(address), {});
  return Conclude<EmailCheckResponse>("EmailCheck", r, 201, Form::B, status);
}

BoolReply ForgotPassword(const std::string& address, int& status) {
  auto r = Execute("POST", "users/password", {{"user[email]", address}});
  return ConcludeBool("ForgotPassword", r, 200, &status);
}

Reply<QvxUser> CreateNewUser(const std::string& email, const std::string& first_name, const std::string& last_name,
                             const std::string& password, int& status) {
  auto r = ExecuteJson("POST", "account",
                       {{"email", email}, {"first_name", first_name}, {"last_name", last_name}, {"password", password}});
  return Conclude<QvxUser>("CreateNewUser", r, 201, Form::A, status);
}

Reply<OneTimeToken> GetAccountDashboardOneTimeToken(const TokenPair& tokens, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "account/one-time-token", tokens.Access, tokens.Refresh, {});
  return Conclude<OneTimeToken>("GetAccountDashboardOneTimeToken", r, 200, Form::A, status);
}

Reply<std::string> GetAccount2FAQR(const TokenPair& tokens, const std::string& size, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "account/2fa/qr?size=" + base::QueryEscape(size), tokens.Access,
                                tokens.Refresh, {});
  detail::Report("GetAccount2FAQR", r);
  status = r.StatusCode;
  Reply<std::string> out;
  out.Renewed = r.NewAccessToken;
  if (!r.Error.empty()) {
    out.Error = detail::TransportError(r, Form::A);
  } else if (r.StatusCode == 200) {
    out.Value = r.Response;  // image bytes, as they came
  } else {
    out.Error = Decode<CommonError>(r.Response);
  }
  return out;
}

OtpReply UpdateAccountOTP(const TokenPair& tokens, const std::string& otp, const std::string& enabled, int& status) {
  auto r = ExecuteAuthJsonRetry("PUT", "account/2fa", tokens.Access, tokens.Refresh,
                                {{"otp", otp}, {"enabled", enabled}});
  detail::Report("UpdateAccountOTP", r);
  status = r.StatusCode;
  OtpReply out;
  out.Renewed = r.NewAccessToken;
  if (!r.Error.empty()) {
    out.Error = detail::TransportError(r, Form::A);
  } else if (r.StatusCode == 200) {
    out.Value = Decode<TwoFAEnableResponse>(r.Response);
  } else if (r.StatusCode == 400) {
    out.Refused = Decode<TwoFAEnableError>(r.Response);
  } else {
    out.Error = Decode<CommonError>(r.Response);
  }
  return out;
}

Reply<EmailAccount> AddEmailUser(const TokenPair& tokens, const std::string& address, const std::string& personal,
                                 int& status) {
  auto r = ExecuteAuthJsonRetry("POST", "emails", tokens.Access, tokens.Refresh,
                                {{"address", address}, {"personal", personal}});
  return Conclude<EmailAccount>("AddEmailUser", r, 201, Form::A, status);
}

BoolReply DeleteEmailAccount(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonStringRetry("DELETE", "emails/" + Id(id), tokens.Access, tokens.Refresh, {});
  return ConcludeBool("DeleteEmailAccount", r, 204, &status, Id(id));
}

Reply<std::vector<SocialMediaSite>> GetSocialMediaSites(const TokenPair& tokens, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "sites", tokens.Access, tokens.Refresh, {});
  return Conclude<std::vector<SocialMediaSite>>("GetSocialMediaSites", r, 200, Form::B, status);
}

Reply<SocialMediaSite> SubmitSocialMediaSite(const TokenPair& tokens, const std::string& site_type,
                                             const std::string& profile_url, int& status) {
  auto body = Encode(SocialMediaSiteRequest{site_type, profile_url});
  if (!body) return detail::EncodingFailed<SocialMediaSite>();
  auto r = ExecuteAuthJsonStringRetry("POST", "sites", tokens.Access, tokens.Refresh, *body);
  return Conclude<SocialMediaSite>("SubmitSocialMediaSite", r, 201, Form::B, status);
}

Reply<SocialMediaSite> GetSocialMediaSite(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "sites/" + Id(id), tokens.Access, tokens.Refresh, {});
  return Conclude<SocialMediaSite>("GetSocialMediaSite", r, 200, Form::B, status);
}

Reply<bool> UpdateSocialMediaSite(const TokenPair& tokens, std::int64_t id, const std::string& site_type,
                                  const std::string& profile_url, int& status) {
  auto body = Encode(SocialMediaSiteRequest{site_type, profile_url});
  if (!body) return detail::EncodingFailed<bool>();
  auto r = ExecuteAuthJsonStringRetry("PUT", "sites/" + Id(id), tokens.Access, tokens.Refresh, *body);
  return ConcludeTrue("UpdateSocialMediaSite", r, 204, Form::B, status);
}

BoolReply DeleteSocialMediaSite(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonStringRetry("DELETE", "sites/" + Id(id), tokens.Access, tokens.Refresh, {});
  return ConcludeBool("DeleteSocialMediaSite", r, 204, &status, Id(id));
}

}  // namespace qvx::service
