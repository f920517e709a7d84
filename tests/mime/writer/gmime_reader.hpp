#pragma once
// Reads a rendered message back with GMime, as a recipient's program would, into a small tree.
#include <map>
#include <string>
#include <vector>

namespace qvx::test {

struct ParsedPart {
  std::string mime_type;                      // "multipart/related", "text/plain"...
  std::map<std::string, std::string> params;  // content-type parameters, decoded
  std::string filename;                       // decoded disposition file name
  std::string disposition;                    // "inline", "attachment" or empty
  std::string content_id;
  std::string content;  // the body with its transfer encoding undone
  std::vector<ParsedPart> children;
};

struct ParsedMessage {
  bool ok = false;
  std::string subject;  // decoded
  std::string from_name;
  std::string from_address;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::map<std::string, std::string> headers;  // raw values of the top-level headers
  std::vector<std::string> header_names;       // in order
  ParsedPart body;
};

ParsedMessage ParseWithGMime(const std::string& bytes);
// Parses a MIME entity without the RFC 5322 header (the inner text of an encrypted message).
ParsedPart ParseEntityWithGMime(const std::string& bytes);

}  // namespace qvx::test
