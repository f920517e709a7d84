// Header values from mail: the encoded-word decoder and every helper that reads headers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/log.hpp"
#include "mime/header_text.hpp"
#include "mime/message_parser.hpp"

// Feeds the same bytes to each header helper in turn and drops what they return, so a run fails
// only when a helper crashes or a sanitizer reports. extractEmailTimeSent runs a second time with
// an empty first argument.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)qvx::mime::DecodeMailHeader(input);
  (void)qvx::mime::DecodeMailHeaderForSubject(input);
  (void)qvx::mime::extractEmailTimeSent(input, input);
  (void)qvx::mime::extractEmailTimeSent("", input);
  (void)qvx::mime::ExtractEmailSubject("given", input);
  (void)qvx::mime::GetEmailSubjectByRegex(input);
  (void)qvx::mime::ParseAddressList(input);
  (void)qvx::mime::GetHtmlEmailFromPlainText(input);
  return 0;
}
