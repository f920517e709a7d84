#pragma once
// Form bodies: application/x-www-form-urlencoded and multipart/form-data.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "web/http.hpp"

namespace qvx::web {

// Parses "a=1&b=2" (plus as blank); broken escapes keep their text.
Params ParseQueryString(std::string_view text);

// The value of one parameter of a header value ("boundary" of a Content-Type).
std::string HeaderParam(std::string_view header_value, std::string_view name);

// Fills request.form and request.files from the body (request.body or request.body_file) by
// its Content-Type. File parts take up to memory_budget bytes in memory in all; the rest
// go to temporary files.
base::Status ParseFormBody(Request& request, std::uint64_t memory_budget);

}  // namespace qvx::web
