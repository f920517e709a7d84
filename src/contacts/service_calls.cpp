/*
 * Turns a call's error into JSON text for the log; ordered_json keeps "error" before
 * "error_description".
 */
#include "contacts/service_calls.hpp"

#include <nlohmann/json.hpp>

namespace qvx::contacts {

std::string ErrorText(const std::optional<service::CommonError>& error) {
  if (!error) return "";
  nlohmann::ordered_json j;
  j["error"] = error->Error;
  j["error_description"] = error->ErrorDescription;
  return j.dump();
}

}  // namespace qvx::contacts
