/*
 * Turns account operations into HTTP exchanges: an operation fills an Endpoint with method, path,
 * success status and body, and the shared helpers send it, write the caller's status and build the
 * reply. Most go through Call, CallBool or CallTrue. Those that need the raw body or treat a
 * status specially run Exchange first and Conclude after it. A null token pointer marks a call
 * without sign-in; a renewed token pair travels back inside the reply, whether or not the call
 * succeeded.
 */
#include "service/account_api.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "service/endpoint_support.hpp"

namespace qvx::service {
using namespace detail;  // the endpoint helpers

namespace {

// The reason of a refused profile update: the body's "error" text, else its "errors" texts
// joined with ", ", else nothing.
std::string UpdateErrorReason(const std::string& body) {
  const Json j = ParseLenient(body);
  if (!j.is_object()) return "";
  // A present "error" decides alone: if it is not text the reason is empty, and "errors" is not
  // consulted.
  if (auto it = j.find("error"); it != j.end()) return it->is_string() ? it->get<std::string>() : "";
  if (auto it = j.find("errors"); it != j.end()) {
    if (!it->is_array()) return "";
    std::vector<std::string> texts;
    for (const auto& e : *it) {
      // One entry that is not text discards the whole list: ["too short", 5] gives "", while ["too
      // short", "no digit"] gives "too short, no digit".
      if (!e.is_string()) return "";
      texts.push_back(e.get<std::string>());
    }
    return base::Join(texts, ", ");
  }
  return "";
}

}  // namespace

// The grant goes form-encoded through Execute. A status other than 200 is decoded as
// AccessTokenError instead of the CommonError used elsewhere.
AccessTokenReply NewAccessToken(const std::string& grant_type, const std::string& username,
                                const std::string& password, const std::string& otp, int& status) {
  std::vector<FormData> fields{{"grant_type", grant_type}, {"username", username}, {"password", password}};
  if (!otp.empty()) fields.push_back({"otp", otp});
  return Call<AccessToken, AccessTokenError>(
      {"NewAccessToken", nullptr, "POST", "oauth/token", 200, FormFields(std::move(fields)), Form::A}, status);
}

// The refresh token is a form field and no TokenPair is given, so this goes through Execute and
// not through a retrying transport.
AccessTokenReply RefreshToken(const std::string& grant_type, const std::string& refresh_token, int& status) {
  return Call<AccessToken, AccessTokenError>(
      {"RefreshToken", nullptr, "POST", "oauth/token", 200,
       FormFields({{"grant_type", grant_type}, {"refresh_token", refresh_token}}), Form::A},
      status);
}

// Calls Exchange and Conclude itself because the raw body is needed once more after decoding; Call
// would not hand it back.
Reply<QvxUser> GetAccountInfo(const TokenPair& tokens, int& status) {
  const Endpoint e{"GetAccountInfo", &tokens, "GET", "account", 200, Empty(), Form::A};
  const ApiResult r = detail::Exchange(e, status);
  auto reply = detail::Conclude<QvxUser>(e, r, [](const std::string& body) { return Decode<QvxUser>(body); });
  if (reply.Value) {
    // Whether the account answer listed its addresses: only a listed array may remove any.
    const Json body = ParseLenient(r.Response);
    // An empty "emails" array counts as listed; a missing or null one does not. The contains test
    // must come before the lookup, since indexing a constant object requires the key to exist.
    reply.Value->EmailsListed = body.is_object() && body.contains("emails") && body["emails"].is_array();
  }
  return reply;
}

Reply<QvxUser> UpdateUser(const TokenPair& tokens, const std::map<std::string, std::string>& fields, int& status) {
  const Endpoint e{"UpdateUser", &tokens, "PUT", "account", 200, detail::TextObject(fields), Form::A};
  const ApiResult r = detail::Exchange(e, status);
  auto out = detail::Conclude<QvxUser>(e, r, [](const std::string& body) { return Decode<QvxUser>(body); });
  // Replaces only the error Conclude decoded from a non-200 answer; a transport failure keeps its
  // "Api Error" and a renewed pair stays in place. A 422 with {"errors":["too short"]} becomes
  // "Update Error" with "too short".
  if (r.Error.empty() && r.StatusCode != e.success) out.Error = CommonError{"Update Error", UpdateErrorReason(r.Response)};
  return out;
}

// A refusal arrives as false plus the status; the service's reason is not passed on.
BoolReply ChangePassword(const TokenPair& tokens, const std::string& old_password, const std::string& new_password,
                         int& status) {
  return CallBool({"ChangePassword", &tokens, "PUT", "account/password", 204,
                   Fields({{"old", old_password}, {"new", new_password}})},
                  status);
}

// Empty() sends "{}" with the DELETE, whereas DeleteEmailAccount sends no body at all.
BoolReply DeleteQvxAccount(const TokenPair& tokens, int& status) {
  return CallBool({"DeleteQvxAccount", &tokens, "DELETE", "account", 204, Empty()}, status);
}

BoolReply VerifyAccount(const TokenPair& tokens, const std::string& code, int& status) {
  return CallBool({"VerifyAccount", &tokens, "PUT", "account/verify", 204, Fields({{"code", code}})}, status);
}

// Success is 201 even though this is a GET; a 200 would be decoded as an error. Escaping keeps a
// "+" in the address from being read as a space.
Reply<EmailCheckResponse> EmailCheck(const std::string& address, int& status) {
  return Call<EmailCheckResponse>(
      {"EmailCheck", nullptr, "GET", "email_check?email_address=" + base::QueryEscape(address), 201, Empty()}, status);
}

// Form-encoded, unlike the other calls about a user's record, with the bracketed field name as
// part of the protocol.
BoolReply ForgotPassword(const std::string& address, int& status) {
  return CallBool({"ForgotPassword", nullptr, "POST", "users/password", 200, FormFields({{"user[email]", address}})},
                  status);
}

// No sign-in but a JSON body, so Exchange picks ExecuteJson. The reply holds the user record and
// no tokens.
Reply<QvxUser> CreateNewUser(const std::string& email, const std::string& first_name, const std::string& last_name,
                             const std::string& password, int& status) {
  return Call<QvxUser>(
      {"CreateNewUser", nullptr, "POST", "account", 201,
       Fields({{"email", email}, {"first_name", first_name}, {"last_name", last_name}, {"password", password}}),
       Form::A},
      status);
}

Reply<OneTimeToken> GetAccountDashboardOneTimeToken(const TokenPair& tokens, int& status) {
  return Call<OneTimeToken>(
      {"GetAccountDashboardOneTimeToken", &tokens, "GET", "account/one-time-token", 200, Empty(), Form::A}, status);
}

Reply<std::string> GetAccount2FAQR(const TokenPair& tokens, const std::string& size, int& status) {
  // The size is escaped but not checked here. The value is binary data in a string and may hold
  // zero bytes, so rely on its length.
  const Endpoint e{"GetAccount2FAQR", &tokens, "GET", "account/2fa/qr?size=" + base::QueryEscape(size), 200,
                   Empty(), Form::A};
  // Image bytes, as they came.
  return detail::Conclude<std::string>(e, detail::Exchange(e, status), [](const std::string& body) { return body; });
}

// Fields carries texts, so the enabled flag travels as a JSON string and not as a JSON boolean.
OtpReply UpdateAccountOTP(const TokenPair& tokens, const std::string& otp, const std::string& enabled, int& status) {
  const Endpoint e{"UpdateAccountOTP", &tokens, "PUT", "account/2fa", 200,
                   Fields({{"otp", otp}, {"enabled", enabled}}), Form::A};
  const ApiResult r = detail::Exchange(e, status);
  OtpReply out;
  // This branch returns before Conclude, so it must copy the renewed pair itself. Value and Error
  // stay unset and only Refused is filled.
  if (r.Error.empty() && r.StatusCode == 400) {  // the code was refused: the service's reasons
    out.Renewed = r.NewAccessToken;
    out.Refused = Decode<TwoFAEnableError>(r.Response);
    return out;
  }
  // Conclude returns the base Reply, so only that part of the result is assigned and Refused keeps
  // its default.
  static_cast<Reply<TwoFAEnableResponse>&>(out) = detail::Conclude<TwoFAEnableResponse>(
      e, r, [](const std::string& body) { return Decode<TwoFAEnableResponse>(body); });
  return out;
}

Reply<EmailAccount> AddEmailUser(const TokenPair& tokens, const std::string& address, const std::string& personal,
                                 int& status) {
  return Call<EmailAccount>(
      {"AddEmailUser", &tokens, "POST", "emails", 201, Fields({{"address", address}, {"personal", personal}}), Form::A},
      status);
}

// The id is given twice: in the path, and as the note printed on the "returned" line. Form::B is
// spelled out only to reach that last member, as a boolean reply carries no error text.
BoolReply DeleteEmailAccount(const TokenPair& tokens, std::int64_t id, int& status) {
  return CallBool({"DeleteEmailAccount", &tokens, "DELETE", "emails/" + Id(id), 204, NoBody(), Form::B, Id(id)},
                  status);
}

// With no form named, Form::B applies: a transport text lands in Error itself and ErrorDescription
// stays empty.
Reply<std::vector<SocialMediaSite>> GetSocialMediaSites(const TokenPair& tokens, int& status) {
  return Call<std::vector<SocialMediaSite>>({"GetSocialMediaSites", &tokens, "GET", "sites", 200, Empty()}, status);
}

// If the record cannot be encoded, nothing is sent and status keeps its old value, so callers
// should set it beforehand.
Reply<SocialMediaSite> SubmitSocialMediaSite(const TokenPair& tokens, const std::string& site_type,
                                             const std::string& profile_url, int& status) {
  return Call<SocialMediaSite>({"SubmitSocialMediaSite", &tokens, "POST", "sites", 201,
                                Record(SocialMediaSiteRequest{site_type, profile_url})},
                               status);
}

Reply<SocialMediaSite> GetSocialMediaSite(const TokenPair& tokens, std::int64_t id, int& status) {
  return Call<SocialMediaSite>({"GetSocialMediaSite", &tokens, "GET", "sites/" + Id(id), 200, Empty()}, status);
}

// CallTrue instead of CallBool, so that the service's error reaches the caller.
Reply<bool> UpdateSocialMediaSite(const TokenPair& tokens, std::int64_t id, const std::string& site_type,
                                  const std::string& profile_url, int& status) {
  return CallTrue({"UpdateSocialMediaSite", &tokens, "PUT", "sites/" + Id(id), 204,
                   Record(SocialMediaSiteRequest{site_type, profile_url})},
                  status);
}

BoolReply DeleteSocialMediaSite(const TokenPair& tokens, std::int64_t id, int& status) {
  return CallBool({"DeleteSocialMediaSite", &tokens, "DELETE", "sites/" + Id(id), 204, NoBody(), Form::B, Id(id)},
                  status);
}

}  // namespace qvx::service
