// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/account_settings.hpp"

namespace qvx::store {

// The description is a function-local static, built on the first call, once even when threads race
// for it. Later calls return the same object, so the reference stays valid until the program shuts
// down.
const Table<AccountSettings>& AccountSettings::Schema() {
  using S = AccountSettings;
  // The index names the column, qvx_account_id, while the lookup below names the same value by its
  // member, QvxAccountId. Both are plain strings, so renaming the member means changing them by
  // hand.
  static const Table<S> table("account_settings", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, QvxAccountId),
      QVX_FIELD(S, EncryptEmail),
      QVX_FIELD(S, VerifyEmail),
      QVX_FIELD(S, RememberPassphraseDuration).Size(128),
      QVX_FIELD(S, PassphraseFileName).Size(128),
      // An armored message: far longer than the 128 the other texts declare.
      QVX_FIELD(S, EncryptedPassphrase).Text(),
      QVX_FIELD(S, PassphraseExpiresIn),
      QVX_FIELD(S, CheckForNewEmailInterval),
      QVX_FIELD(S, Signature).Size(128),
      QVX_FIELD(S, InviteAcceptNotification),
      QVX_FIELD(S, InviteRequestNotification),
      QVX_FIELD(S, LastNotificationSyncTime).Size(128),
      QVX_FIELD(S, GlobalFont).Size(128),
      QVX_FIELD(S, SignatureType).Size(128),
      QVX_FIELD(S, Theme).Size(128).Default("light"),
      QVX_FIELD(S, DisplayDensity).Size(128),
      QVX_FIELD(S, FontSettingsType).Size(128),
      QVX_FIELD(S, ComposeEmailFontFamily).Size(128),
      QVX_FIELD(S, MessageListFontSettings).Size(128),
      QVX_FIELD(S, MessageViewFontSettings).Size(128),
  }, {Index({"qvx_account_id"})});
  return table;
}

Result<std::int64_t> AddAccountSettings(AccountSettings& row) { return Add(row); }

// Takes the owner's service user id, not the row's own Id, and matches it against the column that
// Schema indexes.
Result<AccountSettings> GetAccountSettingsByQvxUserId(std::int64_t qvx_user_id) {
  return GetBy<AccountSettings>({{"QvxAccountId", Value(qvx_user_id)}});
}

Status UpdateAccountSettingsById(const AccountSettings& row) { return UpdateById(row); }

}  // namespace qvx::store
