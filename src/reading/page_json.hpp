#pragma once
// The compact JSON text of a listing page, written as `dump(-1, ' ', false, replace)` writes it
// (the same bytes), without walking every string byte by byte through the general encoder:
// plain text (well-formed UTF-8 without a character that needs escaping) is copied as it is.
#include <string>

#include <nlohmann/json.hpp>

#include "web/http.hpp"

namespace qvx::reading {

std::string CompactJson(const nlohmann::json& value);

// Response::SendJson for a page: status, the JSON content type and CompactJson of `value`.
void SendPageJson(web::Response& response, int status, const nlohmann::json& value);

}  // namespace qvx::reading
