#pragma once
// Re-indents HTML: every element on its own line, two blanks per level; text inside pre,
// textarea, script and style is kept as it is.
#include <string>
#include <string_view>

#include "mime/html/dom.hpp"

namespace qvx::mime::html {

std::string PrettyPrint(const Node& document);
std::string PrettyPrint(std::string_view html);

}  // namespace qvx::mime::html
