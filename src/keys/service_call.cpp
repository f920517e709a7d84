/*
 * Shapes the error value and the log line of a service call; Conclude uses both.
 */
#include "keys/service_call.hpp"

#include "base/log.hpp"

namespace qvx::keys {

// The ordered type keeps "error" ahead of "error_description".
nlohmann::ordered_json ErrorJson(const service::CommonError& error) {
  nlohmann::ordered_json j;
  j["error"] = error.Error;
  j["error_description"] = error.ErrorDescription;
  return j;
}

void LogCall(bool ok, std::string_view method, std::string_view path, const std::string& result, int status) {
  base::log::LogApiResponse(ok ? "success" : "error", method, path, result, status);
}

}  // namespace qvx::keys
