#pragma once
// What an endpoint hands back. Every endpoint writes the final HTTP status (503 when the
// service did not answer) into the caller's status variable and returns either its success
// value or an error record; an authenticated endpoint also hands back the token pair of a
// refresh grant made during the call, which the caller must store as the sign-in's new pair.
#include <optional>
#include <string>

#include "service/records.hpp"

namespace qvx::service {

// The service token pair of the current sign-in; both empty when nobody is signed in.
struct TokenPair {
  std::string Access;
  std::string Refresh;
};

template <class T, class E = CommonError>
struct Reply {
  std::optional<T> Value;
  std::optional<E> Error;
  // Set whenever a refresh grant succeeded during the call, whatever the call's outcome:
  // the service may have retired the old refresh token, so the new pair must not be lost.
  std::optional<AccessToken> Renewed;
  bool ok() const { return Value.has_value(); }
};

// Endpoints whose only answer is success or failure.
struct BoolReply {
  bool Ok = false;
  std::optional<AccessToken> Renewed;
};

// The two-factor switch: a refused code comes back as the service's list of error texts.
struct OtpReply : Reply<TwoFAEnableResponse> {
  std::optional<TwoFAEnableError> Refused;
};

}  // namespace qvx::service
