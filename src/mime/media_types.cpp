/*
 * Names the media type of a file in two independent ways: from its extension and from its first
 * bytes. The extension path cuts the name at its last dot and looks the ending up by binary search
 * in a sorted table. The byte path tries HTML tags, then masked signatures, then the MP4 box, and
 * at last decides between text and binary; the first match wins, so the order of the tests is part
 * of the result. Both paths work on constant tables and keep no state between calls.
 */
#include "mime/media_types.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/text.hpp"

namespace qvx::mime {
namespace {

// Sorted by extension (lower case) for a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 95> kTypes{{
    {".3gp", "video/3gpp"},
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".ai", "application/postscript"},
    {".asc", "application/pgp-signature"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".c", "text/x-csrc"},
    {".cpp", "text/x-c++src"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".doc", "application/msword"},
    {".docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {".eml", "message/rfc822"},
    {".eot", "application/vnd.ms-fontobject"},
    {".eps", "application/postscript"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gpg", "application/pgp-encrypted"},
    {".gz", "application/gzip"},
    {".h", "text/x-chdr"},
    {".heic", "image/heic"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar"},
    {".jar", "application/java-archive"},
    {".java", "text/x-java"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".jxl", "image/jxl"},
    {".log", "text/plain"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/mp4"},
    {".md", "text/markdown"},
    {".mid", "audio/midi"},
    {".mjs", "text/javascript"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".msg", "application/vnd.ms-outlook"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".pgp", "application/pgp-encrypted"},
    {".png", "image/png"},
    {".pps", "application/vnd.ms-powerpoint"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".ps", "application/postscript"},
    {".py", "text/x-python"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".sh", "application/x-sh"},
    {".sig", "application/pgp-signature"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tex", "text/x-tex"},
    {".tgz", "application/gzip"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".tsv", "text/tab-separated-values"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
    {".vcf", "text/vcard"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml"},
    {".xz", "application/x-xz"},
    {".yaml", "application/yaml"},
    {".zip", "application/zip"},
}};

// The binary search gives wrong answers on an unsorted table, so a misplaced entry fails to
// compile. Equal neighbours would pass, and only the first of them would be found. Digits sort
// before letters, and a name before its longer forms: ".7z" before ".aac", ".woff" before
// ".woff2".
static_assert(std::is_sorted(kTypes.begin(), kTypes.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

// Compares byte by byte, so the key needs its dot and lower case. The search may stop at a larger
// neighbour, hence the equality test: ".cp" lands on ".cpp" and gives nothing. The view points
// into the constant table and stays valid.
std::optional<std::string_view> Find(std::string_view ext) {
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == kTypes.end() || it->first != ext) return std::nullopt;
  return it->second;
}

}  // namespace

// The dot is kept: "a.tar.gz" gives ".gz", and "a." gives ".". A slash after the last dot means
// that the dot belongs to a directory, so "x.d/readme" has no extension. The view points into the
// caller's string.
std::string_view FileExtension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (file_name.find('/', dot) != std::string_view::npos) return {};
  return file_name.substr(dot);
}

std::optional<std::string> MediaTypeByExtension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  // Tried as written first, which spares the lower-case copy for the usual names; ".PDF" is found
  // in the second round.
  auto type = Find(extension);
  if (!type) type = Find(base::ToLower(extension));
  if (!type) return std::nullopt;
  std::string out(*type);
  if (out.starts_with("text/")) out += "; charset=utf-8";
  return out;
}

}  // namespace qvx::mime

namespace qvx::mime {
namespace {

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// A pattern with its mask: each byte of the data, masked, equals the pattern's byte.
struct MaskedSignature {
  // Must be at least as long as the pattern, whose length drives the comparison. A zero byte here
  // lets the data byte be anything, and the pattern must then hold zero at that place to match.
  std::string_view mask;
  std::string_view pattern;
  bool skip_whitespace;
  std::string_view type;
};

bool MatchMasked(std::string_view data, const MaskedSignature& s) {
  std::size_t i = 0;
  if (s.skip_whitespace) {
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  }
  // i is at most data.size(), so the subtraction does not wrap. Masked-out bytes must be there
  // too: the UTF-16 marks need four bytes of data, though only the first two are compared.
  if (data.size() - i < s.pattern.size()) return false;
  for (std::size_t k = 0; k < s.pattern.size(); ++k) {
    if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(s.mask[k])) !=
        static_cast<unsigned char>(s.pattern[k])) {
      return false;
    }
  }
  return true;
}

// An HTML tag name: matched without case and followed by a blank or ">".
bool MatchHtmlTag(std::string_view data, std::string_view tag) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  // One byte more than the tag, as the one after the name is read below.
  if (data.size() - i < tag.size() + 1) return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    char c = data[i + k];
    // Only the data is raised to upper case, so the tag itself must be given in upper case.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != tag[k]) return false;
  }
  // Tells "<B" from longer names: "<br>" fails for "<B" at this point and matches its own entry
  // later.
  const char after = data[i + tag.size()];
  return after == ' ' || after == '>';
}

bool StartsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// Control bytes that text does not use. Tab, line feed, form feed, carriage return and escape
// (0x1B) pass, and so do all bytes from 0x20 up, so text in an 8-bit charset is not taken for
// binary.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// Empty input matches no tag and no signature and has no binary byte, so it comes back as UTF-8
// text.
std::string SniffContentType(std::string_view data) {
  // The tests below see at most the first 512 bytes, so later bytes cannot change the answer.
  data = data.substr(0, 512);
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                   "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                                                   "<BODY", "<BR", "<P", "<!--"};
  for (auto tag : kHtmlTags) {
    if (MatchHtmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps zero bytes inside the literals, where a plain C string would end. "AIFF"
  // and "AVI " are written as separate literals, as their "A" would else be read as part of the
  // hex escape before it.
  static const MaskedSignature kSignatures[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, false, "audio/basic"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00""AIFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00""AVI "sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
      {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
      {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
      {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
      {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
      {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
      {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false, "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
  };
  for (const auto& s : kSignatures) {
    if (MatchMasked(data, s)) return std::string(s.type);
  }
  // An MP4 box: size, "ftyp", then a brand of "mp4".
  if (data.size() >= 12) {
    // The box size is big-endian: 00 00 00 18 is 24. The casts to unsigned char keep bytes from
    // 0x80 up from being sign-extended.
    const auto box = (static_cast<std::uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                     (static_cast<std::uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                     (static_cast<std::uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                     static_cast<std::uint32_t>(static_cast<unsigned char>(data[3]));
    // The whole box must lie within the bytes looked at and hold whole four-byte fields. A size of
    // 0 passes this test, but the loop then has no round.
    if (box <= data.size() && box % 4 == 0 && data.substr(4, 4) == "ftyp") {
      // With a box of 24 the brands read are those at 8, 16 and 20. Three characters are compared,
      // so "mp41" and "mp42" both match.
      for (std::size_t at = 8; at + 3 <= box; at += 4) {
        if (at == 12) continue;  // the minor version
        if (data.substr(at, 3) == "mp4") return "video/mp4";
      }
    }
  }
  if (StartsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qvx::mime
