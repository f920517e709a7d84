/*
 * Builds and sends the setup handlers' JSON answers: errors and validation failures take one
 * shape, "error" followed by "error_description", and SendOrdered sets the content type and writes
 * the keys in the order they were added.
 */
#include "setup/api_support.hpp"


#include "base/text.hpp"

namespace qvx::setup::api {

std::string Trim(const std::string& text) { return std::string(base::TrimSpace(text)); }

void SendOrdered(web::Response& response, int status, const nlohmann::ordered_json& body) {
  response.Send(status, "application/json; charset=utf-8", service::Dump(body));
}

nlohmann::ordered_json ErrorBody(const std::string& error, const std::string& description) {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["error_description"] = description;
  return j;
}

void SendValidation(web::Response& response, int status, const mime::ValidationError& error) {
  SendOrdered(response, status, ErrorBody(error.Error, error.ErrorDescription));
}

}  // namespace qvx::setup::api
