/*
 * Fetches a URL in one Perform() exchange and hands the collected body to WriteFileAtomic, so the
 * disk is not touched until the answer is complete in memory.
 */
#include "net/download.hpp"

#include <chrono>
#include <cstdio>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "net/http_client.hpp"

namespace qvx::net {

base::Status SaveRemoteFile(const std::string& path, const std::string& url, std::size_t max_bytes) {
  HttpRequest request;
  request.url = url;
  request.https_only = true;
  request.follow_redirects = true;
  request.max_body_bytes = max_bytes;
  request.timeout = std::chrono::seconds(60);
  auto response = Perform(request);
  if (!response) return response.error();
  // Perform counts a 404 as a success, since an answer arrived.
  if (response->status < 200 || response->status > 299)
    return base::MakeError("download of " + url + " answered " + std::to_string(response->status));
  return base::WriteFileAtomic(path, response->body);
}

}  // namespace qvx::net
