#pragma once
// Media types by file extension, for the parts of outgoing mail, and by content.
#include <optional>
#include <string>
#include <string_view>

namespace qvx::mime {

// The extension of a file name: the text from its last "." to the end, provided no "/"
// follows that "."; empty when there is none.
std::string_view FileExtension(std::string_view file_name);

// The media type registered for an extension such as ".pdf" (matched as written, then in
// lower case). Text types carry "; charset=utf-8". nullopt when none is registered.
std::optional<std::string> MediaTypeByExtension(std::string_view extension);

// The media type of content by the WHATWG MIME Sniffing Standard's rules for unknown content
// (at most the first 512 bytes are read): markup, PDF and PostScript, byte-order marks,
// images, audio and video, fonts and archives; "text/plain; charset=utf-8" for text without
// binary bytes, else "application/octet-stream".
std::string SniffContentType(std::string_view data);

}  // namespace qvx::mime
