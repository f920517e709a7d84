#pragma once
// The local outbox: every outgoing message and every draft is stored as a local copy in the
// account's Drafts folder (part files, copy row, content record, participants, attachments,
// the saved request and the outbox record) before anything is sent. Delivery, relay upload
// and filing work only from this copy.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "mime/message_writer.hpp"
#include "sending/request.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/qvx_user.hpp"

namespace qvx::sending {

// Outbox record values.
inline constexpr const char* kTypeRegular = "regular";
inline constexpr const char* kTypeRegularEncrypted = "regular_encrypted";
inline constexpr const char* kTypeQvxApiEncrypted = "qvx_api_encrypted";
inline constexpr const char* kTypeQvxApiEncryptedReply = "qvx_api_encrypted_reply";
inline constexpr const char* kStatusUpload = "upload";
inline constexpr const char* kStatusImap = "imap";
inline constexpr const char* kStateStart = "start";
inline constexpr const char* kStateQvxApi = "qvxapi";
inline constexpr const char* kStateSmtp = "smtp";
inline constexpr const char* kStateImap = "imap";

struct SaveOptions {
  // The service request of the relayed kinds, encoded as the service client sends it.
  std::optional<std::string> service_request_json;
  // Queues the next step (delivery or relay upload) for the new copy's id; it runs inside
  // the same transaction as the rows, so a copy is never stored without its task.
  std::function<base::Status(std::int64_t email_id)> follow_up;
};

// Stores the message. All or nothing: the files are written first, then every row and the
// follow-up task in one transaction; on any failure the files are removed and the error
// returned.
base::Result<store::QvxEmail> SaveEmailAsLocalDraft(const store::EmailAccount& account, const std::string& email_type,
                                                   const mime::Message& message, const SendEmailRequest& request,
                                                   const SaveOptions& options = {});

// What every new copy row names: where it is, whose it is, and its message's sender, subject,
// time and Message-ID.
struct NewCopy {
  std::string identifier;
  std::int64_t folder_id = 0;
  std::int64_t account_id = 0;
  std::int64_t user_id = 0;  // the service user's id
  std::string subject;
  std::string from_name;
  std::string from_address;
  std::int64_t time_sent = 0;  // Unix seconds
  std::string message_id;
};
// The copy row with those fields; the rest stay at their defaults.
store::QvxEmail NewCopyRow(const NewCopy& c);

// What a job on a stored copy sends or files with: the copy's account, the account's
// settings (which must be authenticated) and the signed-in user.
struct CopyOwner {
  store::EmailAccount account;
  store::EmailSettings settings;
  store::QvxUser user;
};
base::Result<CopyOwner> LoadCopyOwner(const store::QvxEmail& copy);

}  // namespace qvx::sending
