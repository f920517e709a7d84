/*
 * Makes the folders the process keeps its data in and records each path as a run-time key.
 * InitUserFolders has to run first, since InitMailFolders builds its paths from the
 * AppUserCacheDir key set there. Both stop at the first folder that cannot be made, and keys
 * recorded before that stay set.
 */
#include "base/user_folders.hpp"

#include <string>
#include <utility>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"

namespace qvx::base {

namespace {

// Creates a folder the program cannot work without; a failure is logged and returned.
Status MakeFolder(const std::string& path) {
  Status st = MakeDirs(path);
  if (!st.ok()) log::Critical("cannot create folder", path, st.error());
  return st;
}

}  // namespace

Status InitUserFolders() {
  const auto& config = Config();
  auto config_base = UserConfigDir();
  auto home = UserHomeDir();
  if (!config_base || !home) {
    // No HOME and no home in the password database: nowhere safe to keep mail.
    log::Critical("$HOME is not defined");
    return MakeError("$HOME is not defined");
  }
  const std::string suffix = config.RunMode == "dev" ? "dev" : "";
  const std::string config_dir = JoinPath(JoinPath(*config_base, config.AppBundleIdentifier), suffix);
  const std::string log_dir = JoinPath(JoinPath(JoinPath(JoinPath(*home, "Library"), "Logs"), config.AppName), suffix);
  // Two keys share config_dir, so MakeFolder runs on it twice and has to succeed for a folder that
  // already exists.
  for (const auto& [key, path] : {std::pair{"AppUserConfigDir", config_dir}, std::pair{"AppUserCacheDir", config_dir},
                                  std::pair{"AppUserLogDir", log_dir}}) {
    // The key is recorded only after MakeFolder succeeded, so a failed path is not published.
    if (Status st = MakeFolder(path); !st.ok()) return st;
    SetRuntimeKey(key, path);
    log::Info(std::string(key) + ":", path);
  }
  return {};
}

Status InitMailFolders() {
  const std::string cache = GetRuntimeKey("AppUserCacheDir");
  const std::string mail = JoinPath(cache, "mail");
  // Lies two levels below the mail folder, so MakeDirs has to create the "signature" level too.
  const std::string signatures = JoinPath(JoinPath(mail, "signature"), "attachment");
  const std::string avatars = JoinPath(cache, "address_book_avatar");
  for (const auto& [key, path] : {std::pair{"qvx_mail_dir", mail}, std::pair{"qvx_signature_attachment_dir", signatures},
                                  std::pair{"address_book_avatar_dir", avatars}}) {
    if (Status st = MakeFolder(path); !st.ok()) return st;
    SetRuntimeKey(key, path);
  }
  log::Info("address_book_avatar_dir:", avatars);
  return {};
}

}  // namespace qvx::base
