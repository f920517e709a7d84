/*
 * Serialises ordered JSON into responses and builds the two-key error object, so that handlers and
 * the PassThrough template share one output format.
 */
#include "session/answers.hpp"

namespace qvx::session {

void SendOrdered(web::Response& response, int status, const nlohmann::ordered_json& body) {
  response.Send(status, "application/json; charset=utf-8", service::Dump(body));
}

nlohmann::ordered_json ErrorBody(const std::string& error, const std::string& description) {
  nlohmann::ordered_json j;
  j["error"] = error;
  j["error_description"] = description;
  return j;
}

}  // namespace qvx::session
