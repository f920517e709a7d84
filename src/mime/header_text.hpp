#pragma once
// Header and text helpers shared by reading, intake and sending: encoded-word decoding of
// header values, the send time of a received message, subject choice, and small text utilities.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvx::mime {

// Decodes the encoded words of one header value; any charset ICU knows is converted. On
// failure logs "decode mail header error" and returns the value as given.
std::string DecodeMailHeader(std::string_view value);
// The same, but a failure gives the error (and the caller an empty subject).
base::Result<std::string> DecodeMailHeaderForSubject(std::string_view value);

// The send time in Unix seconds from the Date value, else from the last ";"-piece of the
// Received value. No value at all gives 0; an unreadable date gives -62135596800
// (0001-01-01 00:00:00 UTC).
std::int64_t extractEmailTimeSent(std::string_view date, std::string_view received);

// Strict RFC 5322 date-time (numeric zone, 4-digit year).
base::Result<std::int64_t> ParseStrictRfc5322Date(std::string_view text);

// The first "Subject:" line of a raw text, decoded and trimmed; "" when there is none.
std::string GetEmailSubjectByRegex(std::string_view raw);
// Chooses between the subject found so far and the Subject field of the raw header block.
std::string ExtractEmailSubject(std::string_view subject, std::string_view raw);

// Reads the header block at the start of a raw message and returns the value of the first
// field of that name (unfolded, undecoded); "" when missing. Fails on a malformed line.
base::Result<std::string> ReadRawHeaderField(std::string_view raw, std::string_view name);

std::string RemoveNewlinesFromString(std::string_view text);
// Standard padded Base64 in which every "+/" pair becomes "-_" (the form the service expects).
std::string UrlSafeBase64Encode(std::string_view bytes);

// A plain-text body as a minimal HTML page: the text is HTML-escaped and its line ends
// become "<br>".
std::string GetHtmlEmailFromPlainText(std::string_view text);

// Error tests of the parsing path.
bool isReadPartsError(const base::Error& error);
bool isUnknownCharSetError(const base::Error& error);

}  // namespace qvx::mime
