#pragma once
// Keeps the service's two server records of an account (incoming and outgoing) in step with
// its local server settings.
#include <cstdint>
#include <functional>
#include <string>

#include "service/records.hpp"
#include "service/reply.hpp"

namespace qvx::setup {

// Stores a token pair that a call renewed (the sign-in's UpdateQvxAPIAccessToken).
using StoreRenewedTokens = std::function<void(const service::AccessToken&)>;

// Registers (POST) or updates (PUT) both server records of the settings row `settings_id`
// for `address`, with the current sign-in's `tokens`. New record ids are saved in the row in
// one update; a failed registration leaves its id at 0 so the next run tries again. A pair
// renewed by one call is stored and used by the next.
void SetEmailSettingsIncomingOutgoingId(std::int64_t settings_id, const std::string& address,
                                        service::TokenPair tokens, const StoreRenewedTokens& store_renewed);

}  // namespace qvx::setup
