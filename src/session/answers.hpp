#pragma once
// Small shared steps of the session room's handlers (internal to the room).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/json_codec.hpp"
#include "service/reply.hpp"
#include "web/http.hpp"

namespace qvx::session {

// JSON written as built: the key order of an ordered object is kept.
void SendOrdered(web::Response& response, int status, const nlohmann::ordered_json& body);
// {"error": error, "error_description": description}
nlohmann::ordered_json ErrorBody(const std::string& error, const std::string& description);

// Answers with the service's status and the endpoint's value or error record; a 204 (or a
// reply with neither) carries no body.
template <class T, class E>
void PassThrough(web::Response& response, int status, const service::Reply<T, E>& reply) {
  if (status == 204) return response.Send(204, "", "");
  if (reply.Value) return SendOrdered(response, status, service::ToJson(*reply.Value));
  if (reply.Error) return SendOrdered(response, status, service::ToJson(*reply.Error));
  response.Send(status, "", "");
}

// The result text of a failure line: the error record as JSON.
template <class T, class E>
std::string ResultText(const service::Reply<T, E>& reply) {
  if (reply.Error) return service::Dump(service::ToJson(*reply.Error));
  return "";
}

}  // namespace qvx::session
