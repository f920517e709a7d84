#pragma once
// The MIME text that is encrypted as the payload of PGP/MIME, password-protected and relayed
// messages: the rich body and every attachment, without the outer header.
#include <string>

#include "mime/message_writer.hpp"

namespace qvx::mime {

// Reads Body, BodyContentType and Attachments; draws a fresh boundary on every call.
std::string EncryptMessage(const Message& message);

}  // namespace qvx::mime
