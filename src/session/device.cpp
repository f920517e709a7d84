/*
 * Registers this installation with the service and keeps a matching row in the local store.
 * InstallQvxUserDevice looks for an earlier row, sends a request built from the configuration and
 * host facts, and writes the row only after a 201 answer with a value. CurrentDeviceId reads the
 * id back from that row.
 */
#include "session/device.hpp"

#include <ctime>
#include <mutex>

#include "base/config.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "platform/host_info.hpp"
#include "service/json_codec.hpp"
#include "service/mail_api.hpp"
#include "session/locks.hpp"
#include "store/current_signin.hpp"
#include "store/installation.hpp"

namespace qvx::session {

namespace log = base::log;

namespace {

// The platform name peers are told: the interface and the service know this program as the
// desktop client of that platform.
constexpr const char* kPeerPlatform = "darwin";

// Gives a zone abbreviation such as "CET", not an offset. localtime_r fills the local struct, so
// threads do not share localtime's static result.
std::string LocalTimeZoneAbbreviation() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64] = {};
  std::strftime(buf, sizeof buf, "%Z", &local);
  return buf;
}

}  // namespace

// The "Windows" test is a case-sensitive substring search: "Windows 10" gives "windows", while
// "linux" passes through unchanged.
std::string InstallationOsName(const std::string& platform) {
  if (platform == "darwin") return "mac";
  if (platform.find("Windows") != std::string::npos) return "windows";
  return platform;
}

// The lock spans the lookup, the service call and the store write. Without it, two simultaneous
// first registrations could both find no row and each make a device id.
void InstallQvxUserDevice() {
  std::lock_guard lock(DeviceRegistrationLock());
  log::Info("InstallQvxUserDevice");
  const std::int64_t user = store::CurrentQvxUserId();
  auto existing = store::GetCurrentInstallation(user);

  const auto& config = base::Config();
  store::Installation row;
  row.QvxUserId = user;
  row.AppIdentifier = config.QvxInstallation.AppIdentifier;
  row.AppName = config.AppName;
  row.AppVersion = config.Version;
  row.DeviceType = "web_client";
  row.LocaleIdentifier = "en-US";
  row.ApiVersion = config.QvxInstallation.ApiVersion;
  row.TimeZone = LocalTimeZoneAbbreviation();
  row.Os = InstallationOsName(kPeerPlatform);
  if (auto os = platform::ReadOsInfo()) row.OsVersion = os->version;
  if (existing) {
    row.DeviceId = existing->DeviceId;
    row.DeviceToken = existing->DeviceToken;
  } else {
    row.DeviceId = base::NewUuidV1();
    row.DeviceToken = row.DeviceId;
  }

  service::InstallationRequest request;
  request.DeviceId = row.DeviceId;
  request.AppIdentifier = row.AppIdentifier;
  request.AppName = row.AppName;
  request.AppVersion = row.AppVersion;
  request.DeviceType = row.DeviceType;
  request.DeviceToken = row.DeviceToken;
  request.LocaleIdentifier = row.LocaleIdentifier;
  request.ApiVersion = row.ApiVersion;
  request.TimeZone = row.TimeZone;
  request.Os = row.Os;
  request.OsVersion = row.OsVersion;
  request.UserId = user;
  int status = 0;
  auto reply = service::AddInstallation(request, status);
  const std::string result = reply.Value ? service::Dump(service::ToJson(*reply.Value))
                                         : (reply.Error ? service::Dump(service::ToJson(*reply.Error)) : "");
  // Leaves the store untouched. After a failed first registration the new device id is dropped,
  // and the next attempt makes another.
  if (status != 201 || !reply.Value) {
    log::LogApiResponse("error", "POST", "/installation", result, status);
    return;
  }
  row.ServerId = reply.Value->Id;
  if (existing) {
    log::Info("Updating device info");
    // The row keeps its local id but takes the current QvxUserId set above.
    row.Id = existing->Id;
    if (auto st = store::UpdateInstallationById(row); !st) log::Error("installation update failed", st.error());
  } else {
    log::Info("Creating new device");
    if (auto id = store::AddInstallation(row); !id) log::Error("installation insert failed", id.error());
  }
  log::LogApiResponse("success", "POST", "/installation", result, status);
}

std::string CurrentDeviceId() {
  auto row = store::GetCurrentInstallation(store::CurrentQvxUserId());
  return row ? row->DeviceId : std::string();
}

}  // namespace qvx::session
