/*
 * Locates the per-user database file, creates it from a template when it is missing, and brings
 * the store up on it. initDatabase runs the steps in a fixed order: clear leftover copies, copy
 * the template, open, check, register the entities, sync the schema. The copy helpers use POSIX
 * calls directly because they need control over syncing and renaming. OpenDatabaseAt shares only
 * the last steps: open, register and sync.
 */
#include "store/database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "store/db.hpp"
#include "store/entities.hpp"

namespace qvx::store {
namespace {

// Falls back to the working directory when the link cannot be read.
std::string ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

// Names under which a template copy is written before it becomes the database file.
constexpr std::string_view kCopyInfix = ".copy-";

// Reads errno, so it has to be called straight after the failing step, before another system call
// can overwrite it.
base::Error CopyError(const char* step, const std::string& path) {
  return base::MakeError(std::string(step) + " " + path + ": " + std::strerror(errno));
}

// A single write may take fewer bytes than asked, so the loop goes on from where it stopped: of
// 65536 bytes with 40960 written, the next round asks for the remaining 24576.
Status WriteAll(int fd, const char* p, std::size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return CopyError("write", path);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Copies the template under a temporary name (0600), syncs it and renames it into place,
// then syncs the folder: the database file either does not exist or is complete, whatever
// moment the process is killed at. A half-written copy never becomes the database.
Status CopyTemplate(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return CopyError("open", from);
  // The temporary file sits in the same folder as the target, because rename replaces a name
  // atomically only within one filesystem. mkostemp overwrites the X's in this string, so tmp then
  // holds the real name.
  std::string tmp = to + std::string(kCopyInfix) + "XXXXXX";
  const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    // The error is built before the close, which could change errno.
    auto e = CopyError("create", tmp);
    ::close(in);
    return e;
  }
  Status st;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = CopyError("read", from);
      break;
    }
    if (n == 0) break;
    if (st = WriteAll(out, buf, static_cast<std::size_t>(n), tmp); !st) break;
  }
  // The data must reach the disk before the rename; otherwise a power loss could leave the final
  // name on an incomplete file.
  if (st && ::fsync(out) != 0) st = CopyError("sync", tmp);
  ::close(in);
  // The descriptor is closed in any case, but a close error is recorded only when no earlier step
  // failed, so the first cause is the one reported.
  if (::close(out) != 0 && st) st = CopyError("close", tmp);
  if (st && ::rename(tmp.c_str(), to.c_str()) != 0) st = CopyError("rename", tmp);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  const std::string folder = std::filesystem::path(to).parent_path().string();
  // Syncing the folder makes the new name itself durable. A failure here is ignored, since the
  // complete file is already in place.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Copies a killed start left behind.
void RemoveAbandonedCopies(const std::string& folder, const std::string& file) {
  // The prefix is "qvx_db.sqlite.copy-", which matches "qvx_db.sqlite.copy-a1B2c3" but neither the
  // database nor its "qvx_db.sqlite-wal" file.
  const std::string prefix = std::filesystem::path(file).filename().string() + std::string(kCopyInfix);
  std::error_code ec;
  // On a first start the folder may not exist yet; the error code then leaves the loop with
  // nothing to visit.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) {
      base::log::Warning("removing an unfinished database copy", entry.path().string());
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace

std::string DatabaseFolder() { return base::JoinPath(base::GetRuntimeKey("AppUserConfigDir"), "database"); }

std::string DatabaseFile() { return base::JoinPath(DatabaseFolder(), "qvx_db.sqlite"); }

std::string TemplatePath() {
  std::string configured = base::Setting("QVX_DB_TEMPLATE", "");
  if (!configured.empty()) return configured;
  std::string exe_dir = ExecutableFolder();
  if (base::GetRuntimeKey("BuildMode") == "MacApp") {
    // Goes up one level from the executable's folder: "X.app/Contents/MacOS" leads to
    // "X.app/Contents/Resources/database".
    auto resources = std::filesystem::path(exe_dir).parent_path() / "Resources" / "database";
    return (resources / "qvx_db_structure.sqlite").string();
  }
  return base::JoinPath(base::JoinPath(exe_dir, "database"), "qvx_db_structure.sqlite");
}

base::Status initDatabase(ChangeListener listener) {
  const std::string folder = DatabaseFolder();
  const std::string file = DatabaseFile();
  // Has to run before CopyTemplate, whose own temporary file carries the same prefix.
  RemoveAbandonedCopies(folder, file);
  std::error_code ec;
  bool exists = std::filesystem::exists(file, ec) || ec;  // an unclear answer counts as "exists"
  if (!exists) {
    if (auto s = base::MakeDirs(folder); !s) return s;
    base::log::Info("dbDestPath:", file);
    if (auto s = CopyTemplate(TemplatePath(), file); !s) return s;
  }
  if (auto s = OpenDatabase(file, std::move(listener)); !s) {
    base::log::Error("DB initialization failed", s.error().message);
    return s;
  }
  // A damaged file is refused here rather than served with every later statement failing.
  if (auto s = CheckDatabase(); !s) {
    // OpenDatabase has already made the pool current, so without this call DatabaseIsOpen would
    // still answer true after the failure.
    CloseDatabase();
    base::log::Error("DB initialization failed", file, s.error().message);
    return s;
  }
  // Registration comes first because SyncSchema walks only the registered tables.
  RegisterStoreEntities();
  // A table that failed to sync is not marked as synced, so EnsureTable tries it again when it is
  // next asked for.
  if (auto s = SyncSchema(); !s) base::log::Error("Migration error:", s.error().message);
  return {};
}

base::Status OpenDatabaseAt(const std::string& path, ChangeListener listener) {
  if (auto s = OpenDatabase(path, std::move(listener)); !s) return s;
  RegisterStoreEntities();
  // Unlike in initDatabase, a failed sync is returned to the caller here, and the database stays
  // open.
  return SyncSchema();
}

}  // namespace qvx::store
