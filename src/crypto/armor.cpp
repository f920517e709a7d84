/*
 * Turns bytes into armored text and back, and repairs the layout of pasted keys. Writing frames
 * the Base64 body with BEGIN and END lines, headers and a checksum line. Reading walks the text
 * once by offset: it finds the BEGIN line, takes the headers, collects the body up to the matching
 * END line, then decodes it and checks the CRC. The repair works on the text alone and does not
 * decode it.
 */
#include "crypto/armor.hpp"

#include <cstdint>

#include "base/encoding.hpp"
#include "base/settings.hpp"

namespace qvx::crypto {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The CRC goes out high byte first. Three bytes make exactly four Base64 characters without
// padding, so the line has five characters with its "=", the length by which Unarmor knows it.
std::string CrcLine(std::string_view data) {
  const std::uint32_t crc = base::Crc24(data);
  const char bytes[3] = {static_cast<char>((crc >> 16) & 0xFF), static_cast<char>((crc >> 8) & 0xFF),
                         static_cast<char>(crc & 0xFF)};
  return "=" + base::Base64Encode(std::string_view(bytes, 3));
}

// One line of the input without its line end (LF, with an optional CR before it).
struct Line {
  std::string_view text;
  std::size_t next;  // offset of the following line
};

// Trailing blanks are cut as well, so a line of spaces counts as empty. A last line without LF
// sets next to the text's size, which ends the callers' loops.
Line ReadLine(std::string_view text, std::size_t pos) {
  const std::size_t lf = text.find('\n', pos);
  std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, lf == std::string_view::npos ? text.size() : lf + 1};
}

// Base64 has no colon, so a body line is not taken for a header.
bool IsHeaderLine(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon != std::string_view::npos && colon > 0 && line.front() != ' ' && line.front() != '\t';
}

}  // namespace

const std::vector<ArmorHeader>& ArmorHeaders() {
  // Read once: the table is constant for the life of the process.
  static const std::vector<ArmorHeader> headers = {
      {"Version", "Quorvex Version 1.3.0"},
      {"Comment", base::Setting("QVX_ARMOR_COMMENT", "https://www.quorvex.example")},
  };
  return headers;
}

std::string ArmorWithType(std::string_view data, std::string_view block_type) {
  return ArmorWithHeaders(data, block_type, ArmorHeaders());
}

std::string ArmorWithHeaders(std::string_view data, std::string_view block_type,
                             const std::vector<ArmorHeader>& headers) {
  std::string out;
  // Base64 grows the data by a third, each 64-column line holds 48 bytes and adds one LF, and 200
  // is room for the framing lines.
  out.reserve(data.size() * 4 / 3 + data.size() / 48 + 200);
  out.append(kBegin).append(block_type).append(kDashes).push_back('\n');
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).push_back('\n');
  out.push_back('\n');
  out.append(base::WrapLines(base::Base64Encode(data), 64, "\n"));
  out.push_back('\n');
  // The checksum covers the raw bytes, not their Base64 text.
  out.append(CrcLine(data));
  out.push_back('\n');
  out.append(kEnd).append(block_type).append(kDashes);
  return out;
}

base::Result<ArmorBlock> Unarmor(std::string_view text) {
  // The BEGIN line must start a line.
  std::size_t pos = 0;
  // A marker in the middle of a line, as in a quoted "> -----BEGIN ", is passed over and the
  // search goes on behind it.
  for (;;) {
    pos = text.find(kBegin, pos);
    if (pos == std::string_view::npos) return base::MakeError("openpgp: invalid argument: no armored data found");
    if (pos == 0 || text[pos - 1] == '\n' || text[pos - 1] == '\r') break;
    pos += kBegin.size();
  }
  ArmorBlock block;
  Line line = ReadLine(text, pos);
  std::string_view begin = line.text.substr(kBegin.size());
  if (begin.size() < kDashes.size() || begin.substr(begin.size() - kDashes.size()) != kDashes)
    return base::MakeError("armor: invalid data: malformed BEGIN line");
  block.type = std::string(begin.substr(0, begin.size() - kDashes.size()));
  pos = line.next;

  // Header lines up to the blank line; a body that starts without the blank line is accepted.
  while (pos < text.size()) {
    line = ReadLine(text, pos);
    if (line.text.empty()) {
      pos = line.next;
      break;
    }
    // pos still points at this line, so the body loop below reads it again as its first line.
    if (!IsHeaderLine(line.text) || line.text.starts_with(kEnd)) break;
    const std::size_t colon = line.text.find(':');
    // Only the first colon separates: "Comment: a:b" gives the value "a:b".
    std::string_view value = line.text.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    block.headers.emplace_back(std::string(line.text.substr(0, colon)), std::string(value));
    pos = line.next;
  }

  std::string base64;
  std::string_view checksum;
  bool ended = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    line = ReadLine(text, pos);
    pos = line.next;
    if (line.text.starts_with(kEnd)) {
      const std::string expected = std::string(kEnd) + block.type + std::string(kDashes);
      if (line.text != expected) return base::MakeError("armor: invalid data: END line does not match BEGIN line");
      ended = true;
      // Counted from the untrimmed input, so blanks and the line end after the END line lie beyond
      // this offset.
      block.end = start + expected.size();  // just after the END line's last dash
      break;
    }
    // Base64 padding has at most two "=", so a wrapped line holding just padding is shorter than
    // five characters and joins the body.
    if (line.text.starts_with('=') && line.text.size() == 5) {
      checksum = line.text.substr(1);
      continue;
    }
    base64.append(line.text);
  }
  if (!ended) return base::MakeError("armor: invalid data: missing END line");
  auto body = base::Base64Decode(base64);
  if (!body) return base::MakeError("illegal base64 data in armored body");
  // The checksum is optional; without one the decoded body is accepted as it is.
  if (!checksum.empty()) {
    auto crc = base::Base64Decode(checksum);
    if (!crc || crc->size() != 3) return base::MakeError("armor: invalid data: malformed checksum");
    // The cast to an unsigned byte comes first because char may be signed: 0xB7 would otherwise
    // widen to 0xFFFFFFB7 and spoil the upper bits.
    const std::uint32_t want = (static_cast<std::uint8_t>((*crc)[0]) << 16) |
                               (static_cast<std::uint8_t>((*crc)[1]) << 8) | static_cast<std::uint8_t>((*crc)[2]);
    if (want != base::Crc24(*body)) return base::MakeError("openpgp: invalid data: armor checksum mismatch");
  }
  block.body = std::move(*body);
  return block;
}

std::string FormatInvalidArmoredKey(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // CR LF and a lone CR each become one LF.
    if (text[i] == '\r') {
      normalised.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      normalised.push_back(text[i]);
    }
  }
  // The views point into normalised, which must stay unchanged while they are in use.
  std::vector<std::string_view> lines;
  std::string_view rest = normalised;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view l = rest.substr(0, lf);
    if (!l.empty()) lines.push_back(l);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  // With four lines or fewer the text goes back with just its line ends normalised.
  if (lines.size() <= 4) return normalised;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // h is the index of the first body line: 1 for the BEGIN line, plus 1 for each header name
  // found. With both headers it is 3, so the blank line goes in before lines[3].
  std::size_t h = 1;
  if (lower.find("version:") != std::string::npos) ++h;
  if (lower.find("comment:") != std::string::npos) ++h;
  // Without either header there is no place to restore, and blank lines stay as they were.
  if (h == 1) return normalised;
  std::string out;
  out.reserve(normalised.size() + 2);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(i == h ? "\n\n" : "\n");
    out.append(lines[i]);
  }
  return out;
}

}  // namespace qvx::crypto
