#pragma once
// The plain and signed send: proves the outgoing login, builds the message from the send
// request (compose attachments and signature images bound, links rewritten, the text
// alternative and its detached signature), stores it in the outbox with its delivery job,
// removes the draft it replaces and cleans the used uploads.
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "sending/request.hpp"
#include "mime/message_writer.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/qvx_user.hpp"
#include "sync/services.hpp"

namespace qvx::sending {

// The error's kind is the answer's "error" (netpgp, smtp, db, mail, or a plain failure).
base::Status SendEmail(const sync::SyncServices& sync_services, const store::EmailAccount& account, std::int64_t user_id,
                       const SendEmailRequest& request);

// Replaces each whole download link "<prefix><id>" (not inside a longer prefix word, not
// followed by another digit) in `html` with "cid:<content id>".
std::string ReplaceDownloadLink(const std::string& html, const std::string& prefix, std::int64_t id,
                                const std::string& content_id);

// Deletes the file and row of every listed upload of the user that belongs to no message.
void CleanAttachmentsAfterSendingEmail(const std::string& ids, std::int64_t user_id);

// Shared by the sends (internal to the room).
// The outgoing login proof; an OAuth account refreshes its token once. Only the server
// refusing the login marks the account unauthenticated.
base::Status ProbeLogin(const store::EmailAccount& account, store::EmailSettings& settings);
// What a send needs before it builds anything: the account's settings, which must be
// authenticated and pass ProbeLogin, and the sending user.
struct Sender {
  store::EmailSettings settings;
  store::QvxUser user;
};
base::Result<Sender> PrepareSender(const store::EmailAccount& account, std::int64_t user_id);
std::vector<std::string> SplitComma(const std::string& text);
std::string TrimCommas(const std::string& text);

// The decimal ids of a comma-separated list; a part that is not a number counts as 0.
std::vector<std::int64_t> IdList(const std::string& text);

}  // namespace qvx::sending
