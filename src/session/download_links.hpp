#pragma once
// The links the interface uses to fetch a stored attachment or a signature image: the message
// view writes them, the send paths turn them into content ids, the download routes serve them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::session {

inline constexpr std::string_view kAttachmentDownload = "attachment/download/";
inline constexpr std::string_view kSignatureImageDownload = "signature_attachment/download/";
inline constexpr std::string_view kAvatarPreview = "address_book_avatar/preview/";

// The path patterns of the routes above, which serve the user's own files: they ask the
// sign-in, and a page of another site may not fetch them with the browser's session.
inline std::vector<std::string> UserFilePatterns() {
  return {std::string(kAttachmentDownload) + "*", std::string(kSignatureImageDownload) + "*",
          std::string(kAvatarPreview) + "*"};
}

// The download link of the attachment row with this id.
inline std::string AttachmentDownloadLink(std::int64_t id) {
  return std::string(kAttachmentDownload) + std::to_string(id);
}

}  // namespace qvx::session
