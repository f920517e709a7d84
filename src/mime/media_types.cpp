#include "mime/media_types.hpp"

#include <algorithm>
#include <array>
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

static_assert(std::is_sorted(kTypes.begin(), kTypes.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

std::optional<std::string_view> Find(std::string_view ext) {
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == kTypes.end() || it->first != ext) return std::nullopt;
  return it->second;
}

}  // namespace

std::string_view FileExtension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (file_name.find('/', dot) != std::string_view::npos) return {};
  return file_name.substr(dot);
}

std::optional<std::string> MediaTypeByExtension(std::string_view extension) {
  if (extension.empty()) return std::nullopt;
  auto type = Find(extension);
  if (!type) type = Find(base::ToLower(extension));
  if (!type) return std::nullopt;
  std::string out(*type);
  if (out.starts_with("text/")) out += "; charset=utf-8";
  return out;
}

}  // namespace qvx::mime
