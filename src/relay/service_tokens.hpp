#pragma once
// The service's token pair, renewed during a call, is kept for the next one.
#include <optional>

#include "service/records.hpp"
#include "store/current_signin.hpp"

namespace qvx::relay {

inline void KeepRenewed(const std::optional<service::AccessToken>& renewed) {
  if (renewed) store::UpdateQvxAPIAccessToken(renewed->AccessToken, renewed->RefreshToken);
}

}  // namespace qvx::relay
