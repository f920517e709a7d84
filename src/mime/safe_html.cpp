#include "mime/safe_html.hpp"

#include <exception>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "mime/html/css_inliner.hpp"
#include "mime/html/dom.hpp"
#include "mime/html/sanitizer.hpp"
#include "mime/html/text_converter.hpp"

namespace qvx::mime {

std::string SafeHtml(std::string_view html) {
  const html::Policy policy = html::SanitizationPolicy();
  bool blank = true;
  for (char c : html) blank = blank && (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v');
  if (blank) return std::string(html);
  // The parser would turn "&nbsp;" into U+00A0; a placeholder keeps the entity as written.
  const std::string token = base::GetRandomString(8);
  const std::string marked = base::ReplaceAll(std::string(html), "&nbsp;", token);
  auto doc = html::ParseDocument(marked);
  try {
    html::InlineCss(*doc);
  } catch (const std::exception& e) {
    // Go on with the text as it was before inlining rather than showing no body.
    base::log::Error("SafeHtml: CSS transformation failed", e.what());
    doc = html::ParseDocument(marked);
  }
  html::Sanitize(*doc, policy);
  // Once more over the tree a parser makes of the result: what is sent out is then exactly
  // what the interface's own parser will build from it, so nothing can re-form into markup.
  auto reparsed = html::ParseDocument(html::Serialize(*doc));
  html::Sanitize(*reparsed, policy);
  return base::ReplaceAll(html::Serialize(*reparsed), token, "&nbsp;");
}

std::string StripHtmlTags(std::string_view html) { return html::StripTags(html); }

std::string HtmlBodyToText(std::string_view html) { return html::HtmlToText(html); }

}  // namespace qvx::mime
