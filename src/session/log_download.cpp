/*
 * Packs the live log into a new archive in the private temporary folder, reads the finished
 * archive back into memory and sends it as a download. A failure on the way ends the request with
 * a 404 carrying the error text, and no download header is set until the archive has been read.
 * The archive on disk is gone once the handler returns, since the answer is sent from memory.
 */
#include "session/log_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <zip.h>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"

namespace qvx::session {

namespace {

void NotFound(web::Response& response, const std::string& text) { response.SendError(404, "file_not_found", text); }

std::string ZipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  return text;
}

// The temporary archive: removed however the request ends.
struct TempArchive {
  std::string path;
  ~TempArchive() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

}  // namespace

void LogDownload(web::Request&, web::Response& response) {
  const std::string log_path = base::JoinPath(base::GetRuntimeKey("AppUserLogDir"), "qvx.log");
  const std::string name = "Diagnostics-info-Desktop-v" + base::Config().Version + ".zip";

  auto dir = base::PrivateTempDir();
  if (!dir) return NotFound(response, dir.error().message);
  TempArchive archive;
  std::string pattern = base::JoinPath(*dir, name + "XXXXXX");
  // mkostemp replaces the six X in place, so `pattern` holds the real name afterwards. The
  // descriptor is not needed, since libzip opens the archive by path.
  const int temp_fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // 0600, O_EXCL
  if (temp_fd < 0) return NotFound(response, std::strerror(errno));
  ::close(temp_fd);
  // Set once the file exists, so an earlier return leaves the destructor nothing to unlink.
  archive.path = pattern;

  // The opened file is what gets packed: a rotation after this point cannot swap it.
  std::unique_ptr<std::FILE, FileCloser> log_file(std::fopen(log_path.c_str(), "rbe"));
  if (!log_file) return NotFound(response, "open " + log_path + ": " + std::strerror(errno));

  int open_error = 0;
  zip_t* zip = zip_open(archive.path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    const std::string text = ZipErrorText(&error);
    zip_error_fini(&error);
    return NotFound(response, text);
  }
  // For failures while the archive is open. The text is copied first, because the error may belong
  // to `zip`, which zip_discard frees.
  auto fail = [&](zip_error_t* error) {
    const std::string text = ZipErrorText(error);
    zip_discard(zip);
    NotFound(response, text);
  };
  // libzip closes the file it was handed (with the archive), so it gets its own handle.
  std::FILE* handed = log_file.release();
  // Start 0 and length -1 take the file from its beginning to its end.
  zip_source_t* source = zip_source_filep_create(handed, 0, -1, nullptr);
  // Without a source nobody has taken over the handle, so it is closed here.
  if (!source) {
    std::fclose(handed);
    zip_error_t error;
    zip_error_init_with_code(&error, ZIP_ER_MEMORY);
    fail(&error);
    zip_error_fini(&error);
    return;
  }
  const zip_int64_t index = zip_file_add(zip, "qvx.log", source, ZIP_FL_ENC_UTF_8);
  // zip_file_add takes the source over only when it succeeds; after a failure it is still ours to
  // free.
  if (index < 0) {
    zip_source_free(source);
    return fail(zip_get_error(zip));
  }
  if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
    return fail(zip_get_error(zip));
  }
  // The log is read, compressed and written here, not at zip_file_add, so read and disk errors
  // appear at this point. A failed close leaves the archive open, and `fail` discards it.
  if (zip_close(zip) != 0) return fail(zip_get_error(zip));

  auto bytes = base::ReadFile(archive.path);
  if (!bytes) return NotFound(response, "Log file download failed");
  const bool is_zip = bytes->size() >= 4 && bytes->compare(0, 4, "PK\x03\x04") == 0;
  response.SetHeader("Content-Description", "File Transfer");
  response.SetHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
  response.SetHeader("Expires", "0");
  response.SetHeader("Cache-Control", "must-revalidate");
  response.SetHeader("Pragma", "public");
  // The size is taken before the next statement moves the bytes away.
  response.SetHeader("Content-Length", std::to_string(bytes->size()));
  response.Send(200, is_zip ? "application/zip" : "application/octet-stream", std::move(*bytes));
}

}  // namespace qvx::session
