// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/contact_permission_oauth.hpp"

namespace qvx::store {

const Table<ContactPermissionOauthSettings>& ContactPermissionOauthSettings::Schema() {
  using S = ContactPermissionOauthSettings;
  // The index holds the two columns of the lookup below, the user first. Its leading column can
  // also serve a search by qvx_id alone, but a search by provider alone cannot seek in it.
  static const Table<S> table("contact_permission_oauth_settings", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, QvxId),
      QVX_FIELD(S, OauthServiceProvider).Size(128),
      QVX_FIELD(S, AccessToken).Text(),
      QVX_FIELD(S, RefreshToken).Text(),
      QVX_FIELD(S, TokenExpiresAt),
      QVX_FIELD(S, IsAuthenticated),
  }, {Index({"qvx_id", "oauth_service_provider"})});
  return table;
}

Result<std::int64_t> AddContactPermissionOauthSettings(ContactPermissionOauthSettings& row) { return Add(row); }

Result<ContactPermissionOauthSettings> GetContactPermissionOauthSettingsByQvxIdAndOauthServiceProvider(
    std::int64_t qvx_id, const std::string& provider) {
  // Both conditions name struct members, not columns, and together select one user's settings for
  // one provider. The provider text has to be passed in the form in which it was stored.
  return GetBy<ContactPermissionOauthSettings>(
      {{"QvxId", Value(qvx_id)}, {"OauthServiceProvider", Value(provider)}});
}

Status UpdateContactPermissionOauthSettingsById(const ContactPermissionOauthSettings& row) { return UpdateById(row); }

}  // namespace qvx::store
