#include "store/removal.hpp"

#include <filesystem>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "store/conversation.hpp"
#include "store/email_data.hpp"

namespace qvx::store {

CopyRemoval DeleteSingleQvxEmailData(const std::string& account_dir, const QvxEmail& copy) {
  const std::string prefix = "DeleteSingleQvxEmail[" + copy.MessageId + "]";
  CopyRemoval out;
  if (auto meta = GetQvxEmailMetaByEmailId(copy.Id)) (void)DeleteQvxEmailMeta(meta->Id);

  auto data = GetQvxEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  bool last_in_account = false;
  if (data) {
    auto others = QueryCount("SELECT count(*) AS total FROM email WHERE email_account_id = ? AND message_id = ? AND id != ?",
                             {copy.EmailAccountId, copy.MessageId, copy.Id});
    last_in_account = others && *others == 0;
  }
  if (last_in_account) {
    std::error_code ec;
    // Every part file the record names, the password part and signature included.
    for (const std::string* path : {&data->EncryptedDataFileName, &data->PlainTextMessageFileName,
                                    &data->HtmlMessageFileName, &data->PasswordDataFileName,
                                    &data->SignatureDataFileName}) {
      if (!path->empty()) std::filesystem::remove(*path, ec);
    }
    // The outgoing password part lies beside the other part files under a fixed name.
    if (!data->Identifier.empty()) std::filesystem::remove(parts::OutgoingPasswordPath(account_dir, data->Identifier), ec);
    if (!data->Identifier.empty()) {
      const std::string dir = parts::AttachmentFolder(account_dir, data->Identifier);
      if (base::PathExists(dir)) {
        if (auto s = base::RemoveAll(dir); !s) base::log::Error("attachmentDir delete error", s.error().message);
      }
    }
    (void)DeleteQvxEmailData(data->Id);
    (void)DeleteQvxEmail(copy);
  } else {
    (void)DeleteQvxEmailWithoutCommonData(copy.Id);
  }

  if (copy.ConversationID > 0 && copy.FolderId > 0) {
    out.conversation_id = copy.ConversationID;
    if (auto s = DeleteEmptyConversationFolders(copy.ConversationID); !s) {
      base::log::Error(prefix, "DeleteEmptyConversationFolder error", s.error().message);
      out.stopped = true;
      return out;
    }
    if (GetConversationNumMessages(copy.ConversationID) > 0) {
      out.conversation_updated = true;
    } else if (auto conv = GetQvxEmailConversationById(copy.ConversationID)) {
      (void)DeleteQvxEmailConversation(conv->Id);
      out.conversation_removed = true;
      out.conversation_key = conv->ConversationID;
    }
  }
  return out;
}

}  // namespace qvx::store
