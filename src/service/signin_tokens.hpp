#pragma once
// The token pair every authenticated call takes from the current sign-in, and the renewal a
// call hands back. A refresh retires the old pair on the service, so a renewed pair is
// stored as soon as the call returns, whatever its outcome: a dropped renewal loses the
// sign-in.
#include <optional>

#include "service/records.hpp"
#include "service/reply.hpp"

namespace qvx::service {

// The service token pair of the current sign-in (both empty when nobody is signed in).
TokenPair CurrentTokens();

// Stores a renewed pair in the current sign-in and its row; `tokens`, when given, takes it
// too, so that later calls of the same operation use it. Nothing happens without a renewal.
void KeepRenewed(const std::optional<AccessToken>& renewed, TokenPair* tokens = nullptr);

}  // namespace qvx::service
