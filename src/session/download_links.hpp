#pragma once
// The links the interface uses to fetch a stored attachment or a signature image: the message
// view writes them, the send paths turn them into content ids, the download routes serve them.
#include <cstdint>
#include <string>
#include <string_view>

namespace qvx::session {

inline constexpr std::string_view kAttachmentDownload = "attachment/download/";
inline constexpr std::string_view kSignatureImageDownload = "signature_attachment/download/";

// The download link of the attachment row with this id.
inline std::string AttachmentDownloadLink(std::int64_t id) {
  return std::string(kAttachmentDownload) + std::to_string(id);
}

}  // namespace qvx::session
