#pragma once
// ASCII armor (RFC 4880 section 6.2) written our own way: fixed header table, 64-column Base64
// lines, CRC-24 line, no line end after the END line. The reader is lenient about the layout
// users paste but checks the CRC when one is present.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace qvx::crypto {

using ArmorHeader = std::pair<std::string, std::string>;

// The headers written into every armored private key, message and detached signature:
// Version "Quorvex Version 1.3.0" and Comment (the product's web address, QVX_ARMOR_COMMENT).
const std::vector<ArmorHeader>& ArmorHeaders();

// Armor with the header table above.
std::string ArmorWithType(std::string_view data, std::string_view block_type);
// Armor with the given headers (none for public keys and the password format).
std::string ArmorWithHeaders(std::string_view data, std::string_view block_type,
                             const std::vector<ArmorHeader>& headers);

struct ArmorBlock {
  std::string type;  // "PGP MESSAGE", ...
  std::vector<ArmorHeader> headers;
  std::string body;      // the decoded bytes
  std::size_t end = 0;   // offset in the input just after the END line
};

// Decodes the first armored block of the text (any block type).
base::Result<ArmorBlock> Unarmor(std::string_view text);

// Repairs a pasted armored key: line ends normalised, blank lines dropped from the body and
// the blank line after the Version/Comment headers put back. It counts on at most one Version
// and one Comment line, so key readers apply it only to text that does not read as armor.
std::string FormatInvalidArmoredKey(std::string_view text);

}  // namespace qvx::crypto
