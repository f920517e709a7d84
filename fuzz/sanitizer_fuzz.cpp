// HTML from mail through the whole engine. Beyond not crashing, cleaning must be stable:
// a cleaned body cleaned again is the same text (anything else could mutate into markup).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mime/html/pretty_printer.hpp"
#include "mime/safe_html.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string once = qvx::mime::SafeHtml(input);
  if (qvx::mime::SafeHtml(once) != once) std::abort();
  (void)qvx::mime::StripHtmlTags(input);
  (void)qvx::mime::HtmlBodyToText(input);
  (void)qvx::mime::html::PrettyPrint(input);
  return 0;
}
