/*
 * Decodes form bodies and query strings into a Request, and measures how deep a JSON text nests.
 * ParseFormBody reads the media type, takes the body from memory or maps its file, and hands it to
 * ParseQueryString or ParseMultipart. Both copy what they keep, so the mapping can end with the
 * call. File parts share one memory budget; a part that does not fit is written to the folder of
 * RequestFilesDir and owned by a TempFile.
 */
#include "web/form.hpp"

#include <charconv>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"

namespace qvx::web {

// from_chars neither skips blanks nor accepts a leading plus, so " 5" and "+5" are none; the check
// that ptr reached the end refuses "12x".
std::optional<std::int64_t> FormInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::int64_t FormIntegerOrZero(std::string_view text) { return FormInteger(text).value_or(0); }

namespace {

std::string Unescape(std::string_view s) {
  if (auto v = base::UrlUnescape(s, true)) return *v;
  return std::string(s);
}

// A read-only view of a whole file.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // An empty file is not mapped, since mmap refuses a length of 0; view() then gives an empty
    // text.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ok_ = st.st_size == 0 || data_ != nullptr;
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return ok_; }
  std::string_view view() const { return {data_ ? data_ : "", size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
};

// The random name lets uploads running at the same time share the folder. The TempFile is made
// only after the write succeeded, and it removes the file when its last owner lets go.
base::Result<std::shared_ptr<TempFile>> SpillToTempFile(std::string_view data) {
  auto dir = RequestFilesDir();
  if (!dir) return dir.error();
  std::string path = base::JoinPath(*dir, "upload-" + base::HexEncode(base::SecureRandomBytes(12)));
  if (auto st = base::WriteNewFile(path, data); !st) return st.error();
  return std::make_shared<TempFile>(path);
}

// At the top of each round pos stands just behind a delimiter: "--" there ends the body, a line
// break starts a part. With boundary X, a part holding "abc" and then "--X--", data is "abc", pos
// moves behind the second "--X", and the next round finds "--" and returns. On an error the parts
// read so far stay in request, so the caller must not go on with it.
base::Status ParseMultipart(std::string_view body, std::string_view boundary, Request& request,
                            std::uint64_t memory_budget) {
  const std::string delim = "--" + std::string(boundary);
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return base::MakeError("multipart: no boundary in body", base::ErrorKind::kBadRequest);
  pos += delim.size();
  std::uint64_t in_memory = 0;
  for (std::size_t parts = 0;; ++parts) {
    if (body.substr(pos, 2) == "--") return {};  // closing delimiter
    // Tested after the closing delimiter, so exactly kMaxFormFields parts still pass.
    if (parts == kMaxFormFields) return base::MakeError("multipart: too many parts", base::ErrorKind::kBadRequest);
    if (body.substr(pos, 2) != "\r\n") return base::MakeError("multipart: malformed delimiter", base::ErrorKind::kBadRequest);
    pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return base::MakeError("multipart: unterminated part header", base::ErrorKind::kBadRequest);
    std::string disposition, content_type;
    for (const auto& line : base::Split(body.substr(pos, head_end - pos), "\r\n")) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string_view name = base::TrimSpace(std::string_view(line).substr(0, colon));
      std::string_view value = base::TrimSpace(std::string_view(line).substr(colon + 1));
      if (base::EqualsFold(name, "Content-Disposition")) disposition = value;
      if (base::EqualsFold(name, "Content-Type")) content_type = value;
    }
    std::size_t data_start = head_end + 4;
    // The line break before the delimiter belongs to the delimiter, so a file that ends in a line
    // break of its own keeps it.
    std::size_t data_end = body.find("\r\n" + delim, data_start);
    if (data_end == std::string_view::npos) return base::MakeError("multipart: unterminated part", base::ErrorKind::kBadRequest);
    std::string_view data = body.substr(data_start, data_end - data_start);
    pos = data_end + 2 + delim.size();

    std::string field = HeaderParam(disposition, "name");
    bool is_file = disposition.find("filename") != std::string::npos;
    if (!is_file) {
      request.form.emplace_back(std::move(field), std::string(data));
      continue;
    }
    UploadedFile file;
    file.field = std::move(field);
    file.filename = HeaderParam(disposition, "filename");
    file.content_type = content_type.empty() ? "application/octet-stream" : content_type;
    file.size = data.size();
    // The budget is counted over all file parts, and a later small one may still fit: with a
    // budget of 10, parts of 6, 5 and 4 bytes go to memory, to a file and to memory.
    if (in_memory + data.size() <= memory_budget) {
      in_memory += data.size();
      file.data = std::string(data);
    } else {
      auto tmp = SpillToTempFile(data);
      if (!tmp) return tmp.error();
      file.file = std::move(*tmp);
    }
    request.files.push_back(std::move(file));
  }
}

}  // namespace

base::Result<std::string> RequestFilesDir() {
  auto dir = base::PrivateTempDir();
  if (!dir) return dir.error();
  // Compose uploads in the private folder are named with a trailing number: never this.
  std::string path = base::JoinPath(*dir, "request-files");
  if (auto st = base::MakeDirs(path); !st) return st.error();
  return path;
}

// Counts open brackets in one pass and does not check that they pair up. With max_depth 1, "[1]"
// passes and "[[1]]" fails at its second bracket, before the rest is read.
bool JsonNestingWithin(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

Params ParseQueryString(std::string_view text, std::size_t max_fields, bool* truncated) {
  Params out;
  if (truncated) *truncated = false;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Tested only once another non-empty piece has turned up: with max_fields 2, "a=1&b=2&" is
    // complete, while "a=1&b=2&c" sets truncated.
    if (out.size() == max_fields) {
      if (truncated) *truncated = true;
      break;
    }
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(Unescape(piece), std::string());
    } else {
      out.emplace_back(Unescape(piece.substr(0, eq)), Unescape(piece.substr(eq + 1)));
    }
  }
  return out;
}

// Names compare without regard to case and the first match wins; an empty result stands for both
// an absent and an empty parameter. In a quoted value a backslash is dropped and the character
// behind it kept, so a quote can be part of the value.
std::string HeaderParam(std::string_view header_value, std::string_view name) {
  // Parameters after the first ";": name=value or name="quoted value".
  std::size_t i = header_value.find(';');
  while (i != std::string_view::npos && i < header_value.size()) {
    ++i;
    while (i < header_value.size() && (header_value[i] == ' ' || header_value[i] == '\t')) ++i;
    std::size_t eq = header_value.find('=', i);
    if (eq == std::string_view::npos) return {};
    std::string_view key = base::TrimSpace(header_value.substr(i, eq - i));
    std::size_t j = eq + 1;
    std::string value;
    if (j < header_value.size() && header_value[j] == '"') {
      ++j;
      while (j < header_value.size() && header_value[j] != '"') {
        if (header_value[j] == '\\' && j + 1 < header_value.size()) ++j;
        value.push_back(header_value[j++]);
      }
      // The next ";" is looked for only behind the quoted text, so one inside the quotes does not
      // split the value.
      j = header_value.find(';', j);
    } else {
      std::size_t end = header_value.find(';', j);
      value = std::string(base::TrimSpace(header_value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      j = end;
    }
    if (base::EqualsFold(key, name)) return value;
    i = j;
  }
  return {};
}

base::Status ParseFormBody(Request& request, std::uint64_t memory_budget) {
  std::string content_type = request.Header("Content-Type");
  std::string media = base::ToLower(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  bool urlencoded = media == "application/x-www-form-urlencoded";
  bool multipart = media == "multipart/form-data";
  if (!urlencoded && !multipart) return {};

  std::unique_ptr<MappedFile> mapped;
  std::string_view body = request.body;
  if (request.body_file) {
    mapped = std::make_unique<MappedFile>(request.body_file->path());
    if (!mapped->ok()) return base::MakeError("cannot read the request body");
    body = mapped->view();
  }
  if (urlencoded) {
    bool truncated = false;
    request.form = ParseQueryString(body, kMaxFormFields, &truncated);
    if (truncated) {
      request.form.clear();
      return base::MakeError("too many form fields", base::ErrorKind::kBadRequest);
    }
    return {};
  }
  // Read from content_type and not from the lower-cased media, because a boundary is
  // case-sensitive.
  std::string boundary = HeaderParam(content_type, "boundary");
  if (boundary.empty()) return base::MakeError("multipart: no boundary", base::ErrorKind::kBadRequest);
  return ParseMultipart(body, boundary, request, memory_budget);
}

}  // namespace qvx::web
