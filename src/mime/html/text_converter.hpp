#pragma once
// Plain text of an HTML body: the text part of a message that only has HTML.
#include <string>
#include <string_view>

#include "mime/html/dom.hpp"

namespace qvx::mime::html {

// Block elements start new lines, br breaks a line, list items get "* ", links keep their
// address in parentheses when it differs from their text; white space outside pre is
// collapsed; head, script and style give nothing.
std::string HtmlToText(const Node& document);
std::string HtmlToText(std::string_view html);

}  // namespace qvx::mime::html
