#pragma once
// Where the intake puts the parts of a received message: body files beside the account's
// messages, every other part in the message's attachment folder, and the attachments of a
// decrypted payload in the process's private temporary folder.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mime/message_parser.hpp"

namespace qvx::sync {

enum class BodyKind { kText, kHtml };

// Writes I.text.txt or I.html.txt in the account folder; returns its full path.
base::Result<std::string> WriteReceivedBody(const std::string& account_dir, const std::string& identifier,
                                            BodyKind kind, std::string_view body);

// The name a received part is stored under before the safe-name rule: the fixed names of
// the encrypted payload and the password part, else the part's own name, else "noname".
std::string ReceivedPartFileName(const mime::MessagePart& part);

// Writes one part into the message's attachment folder under its safe, unique name.
base::Result<std::string> WriteReceivedPart(const std::string& account_dir, const std::string& identifier,
                                            const mime::MessagePart& part);

// A fresh download replaces every part file of the message.
void ClearReceivedParts(const std::string& account_dir, const std::string& identifier);

// A decrypted attachment in a new file of the private temporary folder (0600): its safe
// name followed by a random decimal number.
// The private folder (0700) that holds decrypted attachment copies, created when missing.
base::Result<std::string> DecryptedCopiesDir();
// Removes every decrypted copy (at start-up: none may outlive the process that made it).
void ClearDecryptedCopies();

base::Result<std::string> WriteDecryptedAttachment(std::string_view file_name, std::string_view content);

}  // namespace qvx::sync
