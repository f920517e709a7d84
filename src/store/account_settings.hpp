#pragma once
// The preferences of one service user (table account_settings): encryption and signing by
// default, the new-mail interval, signature, notification switches, the notification-feed
// cursor, theme, density, fonts, and the remembered passphrase (encrypted; see
// session/passphrase.hpp for how it is kept and read).
#include <cstdint>
#include <string>

#include "store/mapper.hpp"

namespace qvx::store {

// The remembered-passphrase durations besides a number of seconds.
inline constexpr const char* kRememberNever = "never";
inline constexpr const char* kRememberReboot = "reboot";
inline constexpr const char* kRememberForever = "forever";

struct AccountSettings {
  std::int64_t Id = 0;
  std::int64_t QvxAccountId = 0;  // the owner's service user id
  std::int64_t EncryptEmail = 0;
  std::int64_t VerifyEmail = 0;
  std::string RememberPassphraseDuration;  // "never", "reboot", "forever" or seconds
  std::string PassphraseFileName;          // path of the file with the encrypted passphrase
  std::string EncryptedPassphrase;         // armored OpenPGP message, empty when none
  std::int64_t PassphraseExpiresIn = 0;    // Unix seconds; 0 when not set
  std::int64_t CheckForNewEmailInterval = 0;  // minutes
  std::string Signature;
  std::int64_t InviteAcceptNotification = 0;
  std::int64_t InviteRequestNotification = 0;
  std::string LastNotificationSyncTime;
  std::string GlobalFont;
  std::string SignatureType;
  std::string Theme;
  std::string DisplayDensity;
  std::string FontSettingsType;
  std::string ComposeEmailFontFamily;
  std::string MessageListFontSettings;
  std::string MessageViewFontSettings;

  static const Table<AccountSettings>& Schema();

  bool NeverRemeberPassphrase() const { return RememberPassphraseDuration == kRememberNever; }
};

// Inserts the row; a failed insert is returned (callers that do not care ignore it).
Result<std::int64_t> AddAccountSettings(AccountSettings& row);
Result<AccountSettings> GetAccountSettingsByQvxUserId(std::int64_t qvx_user_id);
Status UpdateAccountSettingsById(const AccountSettings& row);

}  // namespace qvx::store
