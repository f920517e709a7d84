#pragma once
// A new, empty file in the process's private temporary folder (0700), made 0600 with
// O_EXCL|O_NOFOLLOW under a name of the given prefix and random digits; removed when the
// holder goes, on every path.
#include <string>

#include "base/result.hpp"

namespace qvx::keys {

class PrivateTempFile {
 public:
  explicit PrivateTempFile(std::string path) : path_(std::move(path)) {}
  ~PrivateTempFile();
  PrivateTempFile(PrivateTempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  PrivateTempFile(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(const PrivateTempFile&) = delete;
  PrivateTempFile& operator=(PrivateTempFile&&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Result<PrivateTempFile> NewPrivateTempFile(const std::string& prefix);

}  // namespace qvx::keys
