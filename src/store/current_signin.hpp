#pragma once
// The current sign-in: one process-wide, immutable snapshot replaced under one lock. A
// generation number changes whenever the sign-in itself changes (another sign-in made
// current, or cleared); a web session's cached copy is accepted only while its generation
// is still the live one, so logout and a new sign-in revoke every older copy at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/oauth_access_token.hpp"

namespace qvx::store {

struct CurrentSignin {
  std::shared_ptr<const OauthAccessToken> token;  // null: nobody is signed in
  std::uint64_t generation = 0;
};

// Snapshot of the current sign-in; readers take the user id and the service token pair
// from one snapshot for a whole operation.
CurrentSignin GetCurrentSignin();
std::shared_ptr<const OauthAccessToken> CurrentOauthAccessToken();
std::int64_t CurrentQvxUserId();  // 0 when nobody is signed in

// Makes the record the current sign-in. The same sign-in made current again (same id and
// client token) keeps the service token pair that is current, which may be newer than the
// record's (a renewal since the record was copied).
void SetCurrentOauthAccessToken(const OauthAccessToken& record);
// The web-session path: makes the copy current only while `generation` is still the live
// generation; false otherwise.
bool RestoreCurrentOauthAccessToken(const OauthAccessToken& record, std::uint64_t generation);
void ClearOauthAccessToken();
// When no sign-in is current, makes a copy of the first stored row current (its expiry is
// not tested). Returns whether a sign-in is current afterwards.
bool EnsureCurrentOauthAccessToken();

// The token of an Authorization value: exactly two parts split at single blanks, the first
// "bearer" in any case.
std::optional<std::string> BearerToken(std::string_view authorization);

// Whether the value carries the client access token of a valid sign-in; on success that
// sign-in becomes current.
bool CheckOauthAccessToken(std::string_view authorization);

// Stores a service token pair that a refresh grant renewed during a service call: in the
// current sign-in and in its row. Nothing happens when nobody is signed in.
void UpdateQvxAPIAccessToken(std::string_view access_token, std::string_view refresh_token);

}  // namespace qvx::store
