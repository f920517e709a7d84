/*
 * Each writer works out a path or name and leaves the writing to the store and base helpers,
 * passing their errors back unchanged. Received parts are filed under the account folder and
 * message identifier, so ClearReceivedParts finds them again from the same two values. Decrypted
 * attachments share one folder and are told apart by a random number; ClearDecryptedCopies removes
 * that folder whole.
 */
#include "sync/part_files.hpp"

#include <random>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "store/email_data.hpp"

namespace qvx::sync {

base::Result<std::string> WriteReceivedBody(const std::string& account_dir, const std::string& identifier,
                                            BodyKind kind, std::string_view body) {
  const std::string path = kind == BodyKind::kText ? store::parts::PlainTextPath(account_dir, identifier)
                                                   : store::parts::HtmlPath(account_dir, identifier);
  if (auto written = store::parts::WritePartFile(path, body); !written) return written.error();
  return path;
}

// The role decides before the part's own name, so a file name set by the sender cannot replace
// either fixed name.
std::string ReceivedPartFileName(const mime::MessagePart& part) {
  switch (part.role) {
    case mime::PartRole::kEncryptedPayload: return "encrypted.asc";
    case mime::PartRole::kPasswordPart: return "message2.enc";
    default: break;
  }
  return part.file_name.empty() ? "noname" : part.file_name;
}

base::Result<std::string> WriteReceivedPart(const std::string& account_dir, const std::string& identifier,
                                            const mime::MessagePart& part) {
  return store::parts::WriteAttachmentFile(account_dir, identifier, ReceivedPartFileName(part), part.content);
}

void ClearReceivedParts(const std::string& account_dir, const std::string& identifier) {
  const std::string folder = store::parts::AttachmentFolder(account_dir, identifier);
  if (!base::PathExists(folder)) return;
  // A failure is only logged: the caller is not told, and old files may remain beside the new
  // ones.
  if (auto removed = base::RemoveAll(folder); !removed) {
    base::log::Warning("ClearReceivedParts", folder, removed.error());
  }
}

base::Result<std::string> WriteDecryptedAttachment(std::string_view file_name, std::string_view content) {
  auto dir = DecryptedCopiesDir();
  if (!dir) return dir.error();
  // One generator per thread, seeded on first use, so concurrent calls need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string safe = base::SafeBaseName(file_name);
  // Room for the number within the 255-byte name limit, cut at a character boundary.
  if (safe.size() > 200) {
    // If a three-byte character fills bytes 199 to 201, the cut steps back from 200 to 199 and
    // drops it whole.
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
    safe.resize(cut);
  }
  // A clash with an existing file is retried with another number; never overwritten.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // At most 12 digits are added, so the name stays within 212 bytes.
    const std::string path = base::JoinPath(*dir, safe + std::to_string(random() % 1000000000000ULL));
    if (base::PathExists(path)) continue;
    // Only a name already taken uses up an attempt; a write error ends the call at once.
    if (auto written = base::WriteNewFile(path, content); !written) return written.error();
    return path;
  }
  return base::MakeError("tmp file create error: no free name for " + safe);
}

base::Result<std::string> DecryptedCopiesDir() {
  auto tmp = base::PrivateTempDir();
  if (!tmp) return tmp.error();
  const std::string dir = base::JoinPath(*tmp, "decrypted");
  if (auto st = base::MakeDirs(dir); !st) return st.error();
  return dir;
}

void ClearDecryptedCopies() {
  auto tmp = base::PrivateTempDir();
  if (!tmp) return;
  // Built here because DecryptedCopiesDir would first create the folder.
  const std::string dir = base::JoinPath(*tmp, "decrypted");
  if (auto st = base::RemoveAll(dir); !st) base::log::Error("decrypted copies not removed", st.error());
}

}  // namespace qvx::sync
