#pragma once
// The compact JSON text of a listing page, the same bytes as `dump(-1, ' ', false, replace)`
// writes, in one pass over each text: runs of well-formed UTF-8 are copied whole and only the
// characters that need it are escaped. A text that is not well-formed UTF-8 goes back to the
// general encoder, which replaces its faulty bytes.
#include <string>

#include <nlohmann/json.hpp>

#include "web/http.hpp"

namespace qvx::reading {

std::string CompactJson(const nlohmann::json& value);

// Response::SendJson for a page: status, the JSON content type and CompactJson of `value`.
void SendPageJson(web::Response& response, int status, const nlohmann::json& value);

}  // namespace qvx::reading
