#pragma once
// Service endpoints for the user's own account: token grants, registration, the account
// record, password, verification, deletion, the free-address check, the dashboard token,
// two-factor settings, registered addresses and social-profile links.
// Convention: tokens first, then the endpoint's arguments, then the caller's status variable.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/reply.hpp"

namespace qvx::service {

using AccessTokenReply = Reply<AccessToken, AccessTokenError>;

// Token grants (no sign-in). "otp" is sent only when the code is not empty.
AccessTokenReply NewAccessToken(const std::string& grant_type, const std::string& username,
                                const std::string& password, const std::string& otp, int& status);
AccessTokenReply RefreshToken(const std::string& grant_type, const std::string& refresh_token, int& status);

Reply<QvxUser> GetAccountInfo(const TokenPair& tokens, int& status);
// Errors come back as "Update Error" with the service's reason.
Reply<QvxUser> UpdateUser(const TokenPair& tokens, const std::map<std::string, std::string>& fields, int& status);
BoolReply ChangePassword(const TokenPair& tokens, const std::string& old_password, const std::string& new_password,
                         int& status);
BoolReply DeleteQvxAccount(const TokenPair& tokens, int& status);
BoolReply VerifyAccount(const TokenPair& tokens, const std::string& code, int& status);
Reply<EmailCheckResponse> EmailCheck(const std::string& address, int& status);   // no sign-in
BoolReply ForgotPassword(const std::string& address, int& status);                // no sign-in
Reply<QvxUser> CreateNewUser(const std::string& email, const std::string& first_name, const std::string& last_name,
                             const std::string& password, int& status);           // no sign-in
Reply<OneTimeToken> GetAccountDashboardOneTimeToken(const TokenPair& tokens, int& status);
// The QR-code image, bytes unchanged.
Reply<std::string> GetAccount2FAQR(const TokenPair& tokens, const std::string& size, int& status);
OtpReply UpdateAccountOTP(const TokenPair& tokens, const std::string& otp, const std::string& enabled, int& status);
Reply<EmailAccount> AddEmailUser(const TokenPair& tokens, const std::string& address, const std::string& personal,
                                 int& status);
BoolReply DeleteEmailAccount(const TokenPair& tokens, std::int64_t id, int& status);

Reply<std::vector<SocialMediaSite>> GetSocialMediaSites(const TokenPair& tokens, int& status);
Reply<SocialMediaSite> SubmitSocialMediaSite(const TokenPair& tokens, const std::string& site_type,
                                             const std::string& profile_url, int& status);
Reply<SocialMediaSite> GetSocialMediaSite(const TokenPair& tokens, std::int64_t id, int& status);
Reply<bool> UpdateSocialMediaSite(const TokenPair& tokens, std::int64_t id, const std::string& site_type,
                                  const std::string& profile_url, int& status);
BoolReply DeleteSocialMediaSite(const TokenPair& tokens, std::int64_t id, int& status);

}  // namespace qvx::service
