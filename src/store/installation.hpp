#pragma once
// This device's registration with the Quorvex service (table installation) and the single
// application-wide settings row (table general_settings).
#include <cstdint>
#include <optional>
#include <string>

#include "store/mapper.hpp"

namespace qvx::store {

struct Installation {
  std::int64_t Id = 0;
  std::int64_t QvxUserId = 0;  // service id of the user at the last registration, 0: nobody
  std::string DeviceId;        // version-1 UUID, made once
  std::string AppIdentifier;
  std::string AppName;
  std::string AppVersion;
  std::string DeviceType;      // "web_client"
  std::string DeviceToken;     // equal to the device id
  std::string LocaleIdentifier;
  std::string ApiVersion;
  std::string TimeZone;
  std::string Channels;        // never written
  std::int64_t ServerId = 0;   // the registration's id at the service
  std::string Os;
  std::string OsVersion;

  static const Table<Installation>& Schema();
};

Result<std::int64_t> AddInstallation(Installation& row);
Result<Installation> GetInstallationByQvxId(std::int64_t qvx_user_id);
// The row of that user, else the row of user 0 (a registration made before any sign-in).
Result<Installation> GetCurrentInstallation(std::int64_t qvx_user_id);
Status UpdateInstallationById(const Installation& row);

struct GeneralSettings {
  std::int64_t Id = 0;
  std::int64_t ContactPermissionAllowed = 0;  // 1 approved, 0 denied

  static const Table<GeneralSettings>& Schema();

  bool UserAllowedContactPermission() const { return ContactPermissionAllowed == 1; }
  bool UserDeniedContactPermission() const { return ContactPermissionAllowed == 0; }
};

Result<std::int64_t> AddGeneralSettings(GeneralSettings& row);
Status UpdateGeneralSettingsById(const GeneralSettings& row);
Result<std::vector<GeneralSettings>> GetAllGeneralSettings(const ListQuery& q);
// The first row; nullopt and no error for an empty table (the question not answered yet).
Result<std::optional<GeneralSettings>> GetGeneralSettings();
// Updates the one row (whatever id the argument carries) or inserts it.
Status CreateOrUpdateGeneralSettings(GeneralSettings row);

}  // namespace qvx::store
