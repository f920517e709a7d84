/*
 * Wraps POSIX file calls so that failures come back as errors naming the operation and path.
 * Writing a whole file goes through an exclusive create under a temporary name, then a rename over
 * the target. Names are first reduced to a plain base name and then numbered until free in their
 * folder. The temporary folder is the one piece of shared state, kept behind a mutex.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/config.hpp"
#include "base/ids.hpp"

namespace qvx::base {
namespace fs = std::filesystem;

namespace {
// Reads errno, so build the error before any cleanup call such as close or unlink can overwrite
// it.
Error ErrnoError(const std::string& what, const std::string& path) {
  return MakeError(what + " " + path + ": " + std::strerror(errno));
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path);
    }
    // write may accept only part of the data, so the loop continues with the remainder.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

Status MakeDirs(const std::string& path) {
  if (path.empty()) return MakeError("empty folder path");
  std::string current;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Visits each prefix ending before a slash, then the full path: "/a/b" creates "/a" and then
    // "/a/b". Starting at pos + 1 skips the leading slash.
    pos = path.find('/', pos + 1);
    current = path.substr(0, pos);
    if (current.empty()) continue;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", current);
  }
  // EEXIST is also reported when a plain file has the name, so the final path is checked to be a
  // folder.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return MakeError("not a folder: " + path);
  return {};
}

Status WriteNewFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("create", path);
  Status st = WriteAll(fd, data, path);
  if (::close(fd) != 0 && st.ok()) st = ErrnoError("close", path);
  // Removes the partial file; otherwise a retry under this name would fail on O_EXCL.
  if (!st.ok()) ::unlink(path.c_str());
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  // The temporary name sits beside the target because rename cannot cross file systems. Readers of
  // `path` see the old content or the new, not a half-written file.
  const std::string tmp = path + ".tmp-" + GetRandomString(8);
  if (Status st = WriteNewFile(tmp, data); !st.ok()) return st;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = ErrnoError("rename", path);
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = ErrnoError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling link counts as an existing name.
  return ::lstat(path.c_str(), &st) == 0;
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return MakeError("remove " + path + ": " + ec.message());
  return {};
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  if (b.front() == '/') b.remove_prefix(1);
  out.append(b);
  return out;
}

std::string SafeBaseName(std::string_view name) {
  // Keep only what follows the last separator of either kind.
  const std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) continue;
    out.push_back(c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  // The extension, dot included, survives if it has at most 16 bytes. With ".pdf" the stem gets up
  // to 251 bytes, fewer if that would split a UTF-8 character.
  if (out.size() > 255) {
    // Cut at a character boundary, keeping the extension when it is short.
    const std::size_t dot = out.rfind('.');
    std::string ext = (dot != std::string::npos && out.size() - dot <= 16) ? out.substr(dot) : "";
    std::size_t keep = 255 - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    out = out.substr(0, keep) + ext;
  }
  // Trimming dots and spaces turns "..", or a path ending in a slash, into an empty name.
  if (out.empty() || out == "." || out == "..") return "noname";
  return out;
}

std::string UniqueNameIn(const std::string& folder, std::string_view name) {
  const std::string safe = SafeBaseName(name);
  if (!PathExists(JoinPath(folder, safe))) return safe;
  const std::size_t dot = safe.rfind('.');
  // A leading dot does not start an extension, so ".profile" becomes ".profile (1)".
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? safe.substr(0, dot) : safe;
  const std::string ext = has_ext ? safe.substr(dot) : "";
  for (int i = 1;; ++i) {
    std::string candidate = stem + " (" + std::to_string(i) + ")" + ext;
    // The counter can push a long name past the limit; a random stem then replaces it.
    if (candidate.size() > 255) candidate = GetRandomString(16) + ext;
    if (!PathExists(JoinPath(folder, candidate))) return candidate;
  }
}

Result<std::string> PrivateTempDir() {
  static std::mutex mu;  // guards dir
  static std::string dir;
  std::lock_guard lock(mu);
  // The cached folder is checked on each call and created again if it was deleted meanwhile.
  if (!dir.empty() && PathExists(dir)) return dir;
  const std::string base = GetRuntimeKey("AppUserCacheDir");
  if (!base.empty()) {
    const std::string candidate = JoinPath(base, "tmp");
    if (Status st = MakeDirs(candidate); !st.ok()) return st.error();
    ::chmod(candidate.c_str(), 0700);
    dir = candidate;
    return dir;
  }
  // mkdtemp replaces the X characters in place and creates the folder with mode 0700, so `templ`
  // holds the real path afterwards.
  std::string templ = (fs::temp_directory_path() / "quorvex-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return ErrnoError("mkdtemp", templ);
  dir = templ;
  return dir;
}

}  // namespace qvx::base
