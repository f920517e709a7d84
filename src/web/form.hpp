#pragma once
// Form bodies: application/x-www-form-urlencoded and multipart/form-data.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "web/http.hpp"

namespace qvx::web {

// A form or query field read as a decimal integer: digits with an optional leading minus and
// nothing else. Empty, malformed or out-of-range text is none.
std::optional<std::int64_t> FormInteger(std::string_view text);
// The same, 0 when the text is no integer.
std::int64_t FormIntegerOrZero(std::string_view text);

// Most fields a form body (or parts a multipart body) may have: each costs a few dozen
// bytes beyond its text, so a body of tiny fields must not grow many times its size.
inline constexpr std::size_t kMaxFormFields = 10000;

// Parses "a=1&b=2" (plus as blank); broken escapes keep their text. At most max_fields
// pairs are returned; *truncated (when given) tells whether more were there.
Params ParseQueryString(std::string_view text, std::size_t max_fields = kMaxFormFields, bool* truncated = nullptr);

// The value of one parameter of a header value ("boundary" of a Content-Type).
std::string HeaderParam(std::string_view header_value, std::string_view name);

// The folder of the server's own request files (spilled bodies, file parts): a folder of its
// own inside the process's private temporary folder, emptied when the server starts. Users'
// files never go there.
base::Result<std::string> RequestFilesDir();

// Deepest nesting of arrays and objects a JSON request body may have.
inline constexpr std::size_t kMaxJsonNesting = 64;

// Whether text, read as JSON, nests arrays and objects at most max_depth deep (brackets in
// strings do not count). Text that is not JSON passes: its own parser refuses it.
bool JsonNestingWithin(std::string_view text, std::size_t max_depth);

// Fills request.form and request.files from the body (request.body or request.body_file) by
// its Content-Type. File parts take up to memory_budget bytes in memory in all; the rest
// go to temporary files. More than kMaxFormFields fields or parts is a bad request.
base::Status ParseFormBody(Request& request, std::uint64_t memory_budget);

}  // namespace qvx::web
