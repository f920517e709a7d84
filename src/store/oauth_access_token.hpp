#pragma once
// Local sign-in records (table oauth_access_tokens): the service's token pair of the signed-in
// user bound to the two client tokens the interface holds. The client tokens are stored as
// SHA-256 digests (ClientTokenDigest) and looked up by digest, so the table never holds a
// token that would let a reader of the database act as the interface.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/mapper.hpp"

namespace qvx::store {

struct OauthAccessToken {
  std::int64_t Id = 0;
  std::int64_t ResourceOwnerId = 0;   // the service user id
  std::string ServerToken;            // the service access token
  std::string ClientToken;            // digest of the client access token
  std::string ClientRefreshToken;     // digest of the client refresh token
  std::string ServerRefreshToken;     // the service refresh token
  std::int64_t ExpiresIn = 0;         // seconds, from the service's answer at sign-in
  std::int64_t CreatedAt = 0;         // Unix seconds, from the service's answer at sign-in

  static const Table<OauthAccessToken>& Schema();
  // The client tokens are accepted while now < CreatedAt + ExpiresIn.
  bool ValidAt(std::int64_t now) const { return Id > 0 && now < CreatedAt + ExpiresIn; }
};

// The stored form of a client token: lower-case hexadecimal SHA-256 (64 characters).
std::string ClientTokenDigest(std::string_view token);

base::Result<std::int64_t> AddOauthAccessToken(OauthAccessToken& record);
// The row whose client refresh token is the given token (digested here).
base::Result<OauthAccessToken> GetOauthAccessTokenByRefreshToken(std::string_view client_refresh_token);
// The row whose client access token is the given token (digested here).
base::Result<OauthAccessToken> GetOauthAccessTokenByClientToken(std::string_view client_token);
base::Result<OauthAccessToken> GetOauthAccessTokenByQvxUserId(std::int64_t qvx_user_id);
base::Result<std::vector<OauthAccessToken>> GetAllOauthAccessToken(const ListQuery& query);
base::Status UpdateOauthAccessTokenById(const OauthAccessToken& record);
base::Status DeleteOauthAccessToken(std::int64_t id);
// Deletes the stored sign-ins (at most 100 per call); errors are ignored. Leaves the current
// sign-in and the web sessions' copies alone.
void DeleteAllOautAccessTokens();

}  // namespace qvx::store
