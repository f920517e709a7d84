#pragma once
// The service token pair of the current sign-in and the bookkeeping after each call.
#include <optional>
#include <string>

#include "service/reply.hpp"

namespace qvx::contacts {

// Both empty when nobody is signed in.
service::TokenPair CurrentTokens();
// A renewed pair is stored at once (the refresh retired the old one); `tokens`, when given,
// takes it for the next call of the same operation.
void KeepRenewed(const std::optional<service::AccessToken>& renewed, service::TokenPair* tokens = nullptr);
// {"error","error_description"} of a failed call, for the log.
std::string ErrorText(const std::optional<service::CommonError>& error);

}  // namespace qvx::contacts
