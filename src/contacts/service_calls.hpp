#pragma once
// The service token pair of the current sign-in and the bookkeeping after each call.
#include <optional>
#include <string>

#include "service/reply.hpp"

namespace qvx::contacts {

// {"error","error_description"} of a failed call, for the log.
std::string ErrorText(const std::optional<service::CommonError>& error);

}  // namespace qvx::contacts
