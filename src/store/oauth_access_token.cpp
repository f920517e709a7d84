// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2 (the moved
// std::variant inside Value); the code is sound.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/oauth_access_token.hpp"

#include "base/encoding.hpp"
#include "base/log.hpp"

namespace qvx::store {

// ServerToken is unique by itself, so a second row with the same service token is refused whatever
// its client token.
const Table<OauthAccessToken>& OauthAccessToken::Schema() {
  static const Table<OauthAccessToken> table("oauth_access_tokens",
                                             {
                                                 QVX_FIELD(OauthAccessToken, Id).Auto(),
                                                 QVX_FIELD(OauthAccessToken, ResourceOwnerId),
                                                 QVX_FIELD(OauthAccessToken, ServerToken).Size(64).Unique(),
                                                 QVX_FIELD(OauthAccessToken, ClientToken).Size(128),
                                                 QVX_FIELD(OauthAccessToken, ClientRefreshToken).Size(128),
                                                 QVX_FIELD(OauthAccessToken, ServerRefreshToken).Size(128),
                                                 QVX_FIELD(OauthAccessToken, ExpiresIn),
                                                 QVX_FIELD(OauthAccessToken, CreatedAt),
                                             },
                                             {UniqueIndex({"server_token", "client_token"})});
  return table;
}

// Unsalted on purpose of lookup: the same token always gives the same digest, so a row can be
// found by equality.
std::string ClientTokenDigest(std::string_view token) { return base::Sha256Hex(token); }

// Stores the record as given. The caller must already have put digests in ClientToken and
// ClientRefreshToken, or the lookups below won't find the row.
base::Result<std::int64_t> AddOauthAccessToken(OauthAccessToken& record) { return Add(record); }

namespace {
// The field is named by its struct member, not by its column.
base::Result<OauthAccessToken> GetByField(const char* field, Value value) {
  std::vector<std::pair<std::string, Value>> fields;
  fields.emplace_back(field, std::move(value));
  return GetBy<OauthAccessToken>(fields);
}
}  // namespace

// Pass the raw token; a stored digest would be hashed again and match nothing.
base::Result<OauthAccessToken> GetOauthAccessTokenByRefreshToken(std::string_view client_refresh_token) {
  return GetByField("ClientRefreshToken", Value(ClientTokenDigest(client_refresh_token)));
}

// Expiry isn't checked here, so a found row may be out of date; ValidAt answers that.
base::Result<OauthAccessToken> GetOauthAccessTokenByClientToken(std::string_view client_token) {
  return GetByField("ClientToken", Value(ClientTokenDigest(client_token)));
}

// The user id is compared as it is, without a digest. The schema doesn't make it unique, so a user
// may have several rows.
base::Result<OauthAccessToken> GetOauthAccessTokenByQvxUserId(std::int64_t qvx_user_id) {
  return GetByField("ResourceOwnerId", Value(qvx_user_id));
}

base::Result<std::vector<OauthAccessToken>> GetAllOauthAccessToken(const ListQuery& query) {
  return List<OauthAccessToken>(query);
}

// Like the add, this doesn't digest the client tokens; a row read from the table can be passed
// back unchanged.
base::Status UpdateOauthAccessTokenById(const OauthAccessToken& record) { return UpdateById(record); }

base::Status DeleteOauthAccessToken(std::int64_t id) { return DeleteById<OauthAccessToken>(id); }

void DeleteAllOautAccessTokens() {
  ListQuery q;
  q.limit = 100;
  // One transaction: the sign-in rows go together or not at all.
  auto s = InTransaction([&]() -> Status {
    auto rows = GetAllOauthAccessToken(q);
    if (!rows) return rows.error();
    for (const auto& row : *rows) {
      // Returning the error ends the loop and fails the transaction: if the third delete fails,
      // the first two rows stay as well.
      if (auto d = DeleteOauthAccessToken(row.Id); !d) return d;
    }
    return {};
  });
  // The log is the only sign of failure, as the caller gets no result.
  if (!s) base::log::Error("DeleteAllOautAccessTokens error", s.error().message);
}

}  // namespace qvx::store
