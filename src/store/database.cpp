#include "store/database.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "store/db.hpp"
#include "store/entities.hpp"

namespace qvx::store {
namespace {

std::string ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

// Copies the template into a new database file (0600); a half-written copy is removed so
// the next start tries again instead of opening a broken file.
base::Status CopyTemplate(const std::string& from, const std::string& to) {
  auto bytes = base::ReadFile(from);
  if (!bytes) return bytes.error();
  if (auto s = base::WriteNewFile(to, *bytes); !s) {
    std::error_code ec;
    std::filesystem::remove(to, ec);
    return s;
  }
  return {};
}

}  // namespace

std::string DatabaseFolder() { return base::JoinPath(base::GetRuntimeKey("AppUserConfigDir"), "database"); }

std::string DatabaseFile() { return base::JoinPath(DatabaseFolder(), "qvx_db.sqlite"); }

std::string TemplatePath() {
  std::string configured = base::Setting("QVX_DB_TEMPLATE", "");
  if (!configured.empty()) return configured;
  std::string exe_dir = ExecutableFolder();
  if (base::GetRuntimeKey("BuildMode") == "MacApp") {
    auto resources = std::filesystem::path(exe_dir).parent_path() / "Resources" / "database";
    return (resources / "qvx_db_structure.sqlite").string();
  }
  return base::JoinPath(base::JoinPath(exe_dir, "database"), "qvx_db_structure.sqlite");
}

base::Status initDatabase() {
  const std::string folder = DatabaseFolder();
  const std::string file = DatabaseFile();
  std::error_code ec;
  bool exists = std::filesystem::exists(file, ec) || ec;  // an unclear answer counts as "exists"
  if (!exists) {
    if (auto s = base::MakeDirs(folder); !s) return s;
    base::log::Info("dbDestPath:", file);
    if (auto s = CopyTemplate(TemplatePath(), file); !s) return s;
  }
  if (auto s = OpenDatabase(file); !s) {
    std::fprintf(stderr, "DB initialization failed\n%s\n", s.error().message.c_str());
    return s;
  }
  RegisterStoreEntities();
  if (auto s = SyncSchema(); !s) std::fprintf(stderr, "Migration error: %s\n", s.error().message.c_str());
  return {};
}

base::Status OpenDatabaseForTesting(const std::string& path) {
  if (auto s = OpenDatabase(path); !s) return s;
  RegisterStoreEntities();
  return SyncSchema();
}

}  // namespace qvx::store
