/*
 * Joins user and token into one \x01-separated string and Base64-encodes it.
 */
#include "net/xoauth2.hpp"

#include "base/encoding.hpp"

namespace qvx::net {

std::string Xoauth2InitialResponse(std::string_view user, std::string_view access_token) {
  std::string raw;
  raw.reserve(user.size() + access_token.size() + 22);
  // The literal is split because "\x01a" would parse as one hex escape.
  raw.append("user=").append(user).append("\x01" "auth=Bearer ").append(access_token).append("\x01\x01");
  return base::Base64Encode(raw);
}

}  // namespace qvx::net
