#pragma once
// Saving a remote file (an avatar, a picture the service points at) to disk.
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace qvx::net {

// Downloads `url` into the file at `path`. The address comes from outside, so only https is
// followed (redirects too), only a 2xx answer is saved, the body is capped at `max_bytes`,
// and the file (0600) appears whole or not at all: it is written under a temporary name
// beside the target and renamed. On any failure the target is left untouched.
base::Status SaveRemoteFile(const std::string& path, const std::string& url,
                            std::size_t max_bytes = 25u << 20);

}  // namespace qvx::net
