#pragma once
// Provider OAuth tokens a user handed over when granting contact access through a mail
// provider's sign-in (table contact_permission_oauth_settings), one row per user and provider.
// The token columns hold texts encrypted with the user's password key pair.
#include <cstdint>
#include <string>

#include "store/mapper.hpp"

namespace qvx::store {

struct ContactPermissionOauthSettings {
  std::int64_t Id = 0;
  std::int64_t QvxId = 0;              // service user id of the user who granted access
  std::string OauthServiceProvider;    // the provider name the interface sent
  std::string AccessToken;             // encrypted
  std::string RefreshToken;            // encrypted
  std::int64_t TokenExpiresAt = 0;     // Unix seconds
  std::int64_t IsAuthenticated = 0;

  static const Table<ContactPermissionOauthSettings>& Schema();
};

Result<std::int64_t> AddContactPermissionOauthSettings(ContactPermissionOauthSettings& row);
Result<ContactPermissionOauthSettings> GetContactPermissionOauthSettingsByQvxIdAndOauthServiceProvider(
    std::int64_t qvx_id, const std::string& provider);
Status UpdateContactPermissionOauthSettingsById(const ContactPermissionOauthSettings& row);

}  // namespace qvx::store
