#pragma once
// Message HTML for the interface: CSS inlined, then cleaned by the allow-list policy.
#include <string>
#include <string_view>

namespace qvx::mime {

// Inlines the document's style sheets into style attributes, then keeps only what the
// message policy allows. "&nbsp;" entities stay entities. Empty or blank text comes back
// as it is.
std::string SafeHtml(std::string_view html);

// The preview form of an HTML text: no markup at all, text with HTML entities.
std::string StripHtmlTags(std::string_view html);

// The plain-text form of an HTML body.
std::string HtmlBodyToText(std::string_view html);

}  // namespace qvx::mime
