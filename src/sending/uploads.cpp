// Compose attachments and signature images: upload, download, removal. Every row is its
// uploader's: another user's row is answered as absent.
#include <cstdio>
#include <filesystem>
#include <random>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "reading/attachment_download.hpp"
#include "sending/uploads.hpp"
#include "store/current_signin.hpp"
#include "store/email_attachment.hpp"
#include "store/signature_attachment.hpp"
#include "web/form.hpp"

namespace qvx::sending {

namespace log = base::log;
namespace fs = std::filesystem;

namespace {

// Both upload handlers share this text.
constexpr const char* kTooLarge = "File size exceed(25 MB).";

// Refusals of the two uploads answer 400 through here; the download and delete handlers answer 404
// instead.
void UploadError(web::Response& res, std::string_view text) { res.SendError(400, "upload", text); }

// Takes the first part whose form field is "file" and ignores later ones of that name. The pointer
// leads into req.files, so it must not outlive the request.
const web::UploadedFile* FilePart(const web::Request& req) {
  for (const auto& f : req.files) {
    if (f.field == "file") return &f;
  }
  return nullptr;
}

// Divides as floating point so that a fraction of a megabyte counts: with a limit of 25, 26214400
// bytes give exactly 25.0 and pass, while 26214401 are refused.
bool OverLimit(std::uint64_t size) { return static_cast<double>(size) / 1048576.0 > base::Config().MaxAttachmentSize; }

// The error_code form does not throw: a file that cannot be measured counts as 0 bytes and the
// reply still goes out.
std::uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The file_name sent back is the last part of the stored path, including whatever was added to
// make it unique, and so can differ from the row's FileName. The size is measured on disk.
void UploadReply(web::Response& res, std::int64_t id, const std::string& path, const std::string& attachment_id,
                 std::int64_t inline_value) {
  res.SendJson(200, {{"attachment",
                      {{"id", id},
                       {"file_name", fs::path(path).filename().string()},
                       {"x_attachment_id", attachment_id},
                       {"inline", inline_value},
                       {"file_size", SizeOf(path)}}}});
}

// A new file in `folder` named by the safe base name and a random decimal suffix; never over
// an existing file.
base::Result<std::string> NewTempFile(const std::string& folder, const std::string& name, std::string_view data) {
  // One generator per thread, so parallel uploads need no lock around it.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string base = base::SafeBaseName(name);
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The number goes after the whole name, extension included, without padding: a base of
    // photo.png and a draw of 482913 give photo.png482913.
    const std::string path = base::JoinPath(folder, base + std::to_string(rng() % 1000000000ULL));
    auto st = base::WriteNewFile(path, data);
    if (st) return path;
    // A failed write whose path exists is taken for a name clash and draws again; any other
    // failure is returned at once with its own error.
    if (base::PathExists(path)) continue;
    return st.error();
  }
  return base::MakeError("File upload failed.", base::ErrorKind::kFailure);
}

// A failed lookup, another user's row and a row without an owner all become nullopt, so the 404
// does not tell them apart. The zero test refuses an ownerless row even when the current user id
// is 0 too.
template <class Row>
std::optional<Row> OwnRow(base::Result<Row> row) {
  if (!row || row->QvxUserId != store::CurrentQvxUserId() || row->QvxUserId == 0) return std::nullopt;
  return *row;
}

}  // namespace

void AttachmentPost(web::Request& req, web::Response& res) {
  const web::UploadedFile* file = FilePart(req);
  if (!file) return UploadError(res, "File is missing.");
  const std::int64_t inline_value = web::FormIntegerOrZero(req.Input("inline"));
  // Checked before Read, so the content of an oversized part is not fetched here.
  if (OverLimit(file->size)) return UploadError(res, kTooLarge);
  auto folder = base::PrivateTempDir();
  if (!folder) return UploadError(res, folder.error().message);
  auto data = file->Read();
  if (!data) return UploadError(res, "File upload failed.");
  auto path = NewTempFile(*folder, file->filename, *data);
  if (!path) return UploadError(res, path.error().message);
  store::EmailAttachment row;
  // FileName keeps the name without the random suffix, for the download; only AttachmentPath
  // carries the suffix.
  row.FileName = base::SafeBaseName(file->filename);
  row.AttachmentPath = *path;
  row.QvxUserId = store::CurrentQvxUserId();  // the uploader
  // Exactly 1 selects the inline kind of id. Another value, such as 2, is stored in Inline
  // unchanged but gets the other kind.
  row.XAttachmentId = base::CreateAttachmentId(inline_value == 1);
  row.Inline = inline_value;
  auto id = store::AddEmailAttachment(row);
  if (!id) {
    // Without a row nothing leads to the file any more, so it is removed before the refusal.
    std::error_code ec;
    fs::remove(*path, ec);
    return UploadError(res, "File upload failed.");
  }
  UploadReply(res, *id, *path, row.XAttachmentId, inline_value);
}

void AttachmentGetOne(web::Request& req, web::Response& res) {
  auto row = OwnRow(store::GetEmailAttachmentById(web::FormIntegerOrZero(req.Param("id"))));
  if (!row) return web::AnswerStatus(res, 404);
  reading::ServeAttachmentFile(res, row->AttachmentPath, row->FileName);
}

void AttachmentDelete(web::Request& req, web::Response& res) {
  auto row = OwnRow(store::GetEmailAttachmentById(web::FormIntegerOrZero(req.Param("id"))));
  if (!row) return web::AnswerStatus(res, 404);
  std::error_code ec;
  // The file goes first, while the row still gives its path. Neither result is looked at: a file
  // already gone still ends with its row deleted and a 204.
  fs::remove(row->AttachmentPath, ec);
  (void)store::DeleteEmailAttachment(row->Id);
  web::AnswerStatus(res, 204);
}

// Unlike a compose attachment, the image goes to a configured folder and its row also names an
// email account.
void SignaturePost(web::Request& req, web::Response& res) {
  const web::UploadedFile* file = FilePart(req);
  if (!file) return UploadError(res, "File is missing.");
  const std::int64_t inline_value = web::FormIntegerOrZero(req.Input("inline"));
  const std::int64_t account_id = web::FormIntegerOrZero(req.Input("email_account_id"));
  if (OverLimit(file->size)) return UploadError(res, kTooLarge);
  const std::string folder = base::GetRuntimeKey("qvx_signature_attachment_dir");
  auto data = file->Read();
  // The order matters: an empty folder setting is refused before MakeDirs could be called with it.
  if (folder.empty() || !data || !base::MakeDirs(folder)) return UploadError(res, "File upload failed.");
  // A unique name: an image never overwrites another's file.
  const std::string name = std::to_string(account_id) + "_" + std::to_string(base::NowUnix()) + "_" +
                           base::SafeBaseName(file->filename);
  // Account 7 at time 1700000000 with logo.png asks for 7_1700000000_logo.png, and UniqueNameIn
  // settles a clash. A failed write is not retried, unlike in NewTempFile.
  const std::string path = base::JoinPath(folder, base::UniqueNameIn(folder, name));
  if (!base::WriteNewFile(path, *data)) return UploadError(res, "File upload failed.");
  store::SignatureAttachment row;
  row.EmailAccountId = account_id;
  row.FileName = base::SafeBaseName(file->filename);
  row.AttachmentPath = path;
  row.QvxUserId = store::CurrentQvxUserId();
  row.XAttachmentId = base::CreateAttachmentId(inline_value == 1);
  row.Inline = inline_value;
  auto id = store::AddSignatureAttachment(row);
  if (!id) {
    std::error_code ec;
    fs::remove(path, ec);
    return UploadError(res, "File upload failed.");
  }
  UploadReply(res, *id, path, row.XAttachmentId, inline_value);
}

void SignatureGetOne(web::Request& req, web::Response& res) {
  auto row = OwnRow(store::GetSignatureAttachmentById(web::FormIntegerOrZero(req.Param("id"))));
  if (!row) return web::AnswerStatus(res, 404);
  reading::ServeAttachmentFile(res, row->AttachmentPath, row->FileName);
}

void SignatureDelete(web::Request& req, web::Response& res) {
  auto row = OwnRow(store::GetSignatureAttachmentById(web::FormIntegerOrZero(req.Param("id"))));
  if (!row) return web::AnswerStatus(res, 404);
  std::error_code ec;
  fs::remove(row->AttachmentPath, ec);
  (void)store::DeleteSignatureAttachment(row->Id);
  web::AnswerStatus(res, 204);
}

void NothingToDo(web::Request&, web::Response& res) { res.Send(200, "text/plain; charset=utf-8", ""); }

}  // namespace qvx::sending
