#pragma once
// Small shared steps of the setup room's handlers (internal to the room).
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "mime/validation.hpp"
#include "service/json_codec.hpp"
#include "service/reply.hpp"
#include "web/http.hpp"

namespace qvx::setup::api {

std::string Trim(const std::string& text);

// JSON written as built: the key order of an ordered object is kept.
void SendOrdered(web::Response& response, int status, const nlohmann::ordered_json& body);
nlohmann::ordered_json ErrorBody(const std::string& error, const std::string& description);
void SendValidation(web::Response& response, int status, const mime::ValidationError& error);

// The service's status with the endpoint's value or error record; a 204 or a reply with
// neither carries no body.
template <class T, class E>
void PassThrough(web::Response& response, int status, const service::Reply<T, E>& reply) {
  if (status == 204) return response.Send(204, "", "");
  if (reply.Value) return SendOrdered(response, status, service::ToJson(*reply.Value));
  if (reply.Error) return SendOrdered(response, status, service::ToJson(*reply.Error));
  response.Send(status, "", "");
}

}  // namespace qvx::setup::api
