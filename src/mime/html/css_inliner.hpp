#pragma once
// Applies a document's style sheets to the style attributes of the elements they select.
// Supported selectors: type, class, id, universal and attribute selectors, joined by the
// descendant, child, adjacent and general sibling combinators. Rules with anything else
// (pseudo-classes, pseudo-elements, at-rules such as @media) are skipped.
#include <string>
#include <string_view>
#include <vector>

#include "mime/html/dom.hpp"

namespace qvx::mime::html {

struct Declaration {
  std::string property;  // lower case
  std::string value;     // without "!important"
  bool important = false;
};

// Declarations of a style attribute or a rule body.
std::vector<Declaration> ParseDeclarations(std::string_view text);

// Inlines the rules of every style element of the document into style attributes. A CSS
// width or height in pixels (or "0") is copied, without unit, into the element's width or
// height attribute. Style elements stay; the sanitiser removes them.
void InlineCss(Node& document);

}  // namespace qvx::mime::html
