#include "store/removal.hpp"

#include <filesystem>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "store/conversation.hpp"
#include "store/email_data.hpp"

namespace qvx::store {
namespace {

// The files of a message that leaves the account; removed only once the rows naming them
// are gone for good.
struct PartFiles {
  std::vector<std::string> files;
  std::string attachment_dir;
};

void RemovePartFiles(const std::string& prefix, const PartFiles& parts) {
  for (const auto& path : parts.files) {
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec) base::log::Error(prefix, "file remove[" + path + "] error", ec.message());
  }
  if (!parts.attachment_dir.empty() && base::PathExists(parts.attachment_dir)) {
    if (auto s = base::RemoveAll(parts.attachment_dir); !s) base::log::Error("attachmentDir delete error", s.error().message);
  }
}

}  // namespace

CopyRemoval DeleteSingleQvxEmailData(const std::string& account_dir, const QvxEmail& copy) {
  const std::string prefix = "DeleteSingleQvxEmail[" + copy.MessageId + "]";
  CopyRemoval out;
  // Rows first, in one transaction; the part files after it has committed, so a failed
  // removal never leaves rows that point at deleted files.
  auto status = InTransaction([&]() -> Status {
    out = CopyRemoval{};
    if (auto meta = GetQvxEmailMetaByEmailId(copy.Id)) {
      if (auto s = DeleteQvxEmailMeta(meta->Id); !s) return s;
    }

    auto data = GetQvxEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
    bool last_in_account = false;
    if (data) {
      auto others = QueryCount(
          "SELECT count(*) AS total FROM email WHERE email_account_id = ? AND message_id = ? AND id != ?",
          {copy.EmailAccountId, copy.MessageId, copy.Id});
      if (!others) return others.error();
      last_in_account = *others == 0;
    }
    if (last_in_account) {
      PartFiles parts;
      // Every part file the record names, the password part and signature included.
      for (const std::string* path : {&data->EncryptedDataFileName, &data->PlainTextMessageFileName,
                                      &data->HtmlMessageFileName, &data->PasswordDataFileName,
                                      &data->SignatureDataFileName}) {
        if (!path->empty()) parts.files.push_back(*path);
      }
      if (!data->Identifier.empty()) {
        // The outgoing password part lies beside the other part files under a fixed name.
        parts.files.push_back(parts::OutgoingPasswordPath(account_dir, data->Identifier));
        parts.attachment_dir = parts::AttachmentFolder(account_dir, data->Identifier);
      }
      if (auto s = DeleteQvxEmailData(data->Id); !s) return s;
      if (auto s = DeleteQvxEmail(copy); !s) return s;
      AfterCommit([prefix, parts = std::move(parts)] { RemovePartFiles(prefix, parts); });
    } else {
      if (auto s = DeleteQvxEmailWithoutCommonData(copy.Id); !s) return s;
    }

    if (copy.ConversationID > 0 && copy.FolderId > 0) {
      out.conversation_id = copy.ConversationID;
      if (auto s = DeleteEmptyConversationFolders(copy.ConversationID); !s) {
        // The copy's removal stands; the conversation is left for a later tidy.
        base::log::Error(prefix, "DeleteEmptyConversationFolder error", s.error().message);
        out.stopped = true;
        return {};
      }
      if (GetConversationNumMessages(copy.ConversationID) > 0) {
        out.conversation_updated = true;
      } else if (auto conv = GetQvxEmailConversationById(copy.ConversationID)) {
        if (auto s = DeleteQvxEmailConversation(conv->Id); !s) return s;
        out.conversation_removed = true;
        out.conversation_key = conv->ConversationID;
      }
    }
    return {};
  });
  if (!status) {
    base::log::Error(prefix, "removal failed, nothing removed:", status.error().message);
    out = CopyRemoval{};
    out.status = status;
  }
  return out;
}

}  // namespace qvx::store
