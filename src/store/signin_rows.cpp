/*
 * Empties the table before adding the new row, since the unfiltered DELETE would take that row
 * too.
 */
#include "store/signin_rows.hpp"

#include "store/db.hpp"

namespace qvx::store {

Status ReplaceOauthAccessTokens(OauthAccessToken& row) {
  return InTransaction([&]() -> Status {
    if (auto n = Exec("DELETE FROM oauth_access_tokens"); !n) return n.error();
    // Clears an id left from an earlier load.
    row.Id = 0;
    if (auto id = AddOauthAccessToken(row); !id) return id.error();
    return {};
  });
}

}  // namespace qvx::store
