/*
 * Creates an empty file under a random name and ties its removal to the holder's lifetime.
 */
#include "keys/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "base/fs.hpp"

namespace qvx::keys {

PrivateTempFile::~PrivateTempFile() {
  // A moved-from holder has an empty path and must not delete the file its successor owns.
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Result<PrivateTempFile> NewPrivateTempFile(const std::string& prefix) {
  auto dir = base::PrivateTempDir();
  if (!dir) return dir.error();
  std::random_device rd;
  std::uniform_int_distribution<unsigned> digits(0, 999999999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = base::JoinPath(*dir, prefix + std::to_string(digits(rd)));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return PrivateTempFile(path);
    }
    // Only a taken name is worth another number; other errors would repeat, so they end the
    // search.
    if (errno != EEXIST) return base::MakeError("open " + path + ": " + std::strerror(errno));
  }
  return base::MakeError("no free temporary file name for " + prefix);
}

}  // namespace qvx::keys
