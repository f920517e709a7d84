#pragma once
// Rebuilds the outgoing message of an outbox copy from its stored parts and rows, with the
// envelope recipients of its SMTP session. Used by delivery and by the filing copy.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "mime/message_writer.hpp"
#include "store/email.hpp"
#include "store/email_data.hpp"

namespace qvx::sending {

struct BuiltMessage {
  mime::Message message;
  std::vector<std::string> envelope;  // RCPT recipients, To then Cc then Bcc as stored
};

base::Result<BuiltMessage> BuildMailMessage(const store::QvxEmail& copy, const store::QvxEmailMeta& meta,
                                            const store::QvxEmailData& data);

}  // namespace qvx::sending
