#pragma once
// Intake of received mail: parse a fetched message, map its header to a content record,
// store its participants, write its bodies and parts to files, extract the parts of a
// decrypted payload, and tell whether a message also lies in the Drafts folder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mime/message_parser.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"

namespace qvx::sync {

// The parts of a decrypted payload.
struct QvxEmailParts {
  std::string Subject;
  std::string PlainTextMessage;
  std::string HtmlMessage;
  std::vector<store::EmailAttachment> Attachments;
};

// What the intake wrote for one message (or one part): file paths are "" when nothing was
// written.
struct EmailPartsResult {
  std::string HtmlFilePath;
  std::string HtmlBody;
  std::string TextFilePath;
  std::string TextBody;
  std::string EncryptedFilePath;
  std::string PasswordFilePath;
  std::string SignatureFilePath;
  std::string SignatureText;
  std::vector<store::EmailAttachment> Attachments;
};

base::Result<mime::ParsedMessage> ReadEnvelopeWithRetry(std::string_view raw);

// The addresses of a message's From, To, Cc, Bcc and Reply-To headers, in that order, each
// with the header it came from. Read once, so storing a message parses no address twice.
struct Participant {
  const char* header;  // "From", "To", "Cc", "Bcc" or "Reply-To"
  mime::MailAddress address;
};
std::vector<Participant> ParticipantsOf(const mime::ParsedMessage& message);

// A new, unsaved content record from the message's header.
store::QvxEmailData NewQvxEmailDataWithEmailHeader(std::int64_t qvx_user_id, std::int64_t email_account_id,
                                                   const mime::ParsedMessage& message, const std::string& message_id);
// The same from the participants and the send time already read from that header (so a date
// that cannot be read is reported once).
store::QvxEmailData NewQvxEmailDataWithEmailHeader(std::int64_t qvx_user_id, std::int64_t email_account_id,
                                                   const mime::ParsedMessage& message, const std::string& message_id,
                                                   const std::vector<Participant>& participants,
                                                   std::int64_t time_sent);

// Participants of From, To, Cc, Bcc and Reply-To; the first failure ends the run.
base::Status StoreEmailRecipientsFromEmailHeader(const std::string& message_id, const mime::ParsedMessage& message,
                                                 const std::string& log_prefix);
// The same from participants already read (ParticipantsOf).
base::Status StoreEmailRecipients(const std::string& message_id, const std::vector<Participant>& participants,
                                  const std::string& log_prefix);

// What a received message's detached signature covers (its plain-text body, else its HTML
// body) and the signature, as ProcessEmailParts reads them, without writing anything; nullopt
// for a message without a signature part.
struct SignedText {
  std::string text;
  std::string signature;
  std::string signed_part;  // multipart/signed: the first body part as sent (CR LF), else ""
};
std::optional<SignedText> SignedTextOf(const mime::ParsedMessage& message);

// Writes the bodies and parts of a received message; never fails (failures are logged and
// leave their path "" or skip their part).
EmailPartsResult ProcessEmailParts(const mime::ParsedMessage& message, const std::string& account_dir,
                                   const std::string& identifier, const std::string& log_prefix);
base::Result<EmailPartsResult> processEmailAttachment(const mime::MessagePart& part, const std::string& account_dir,
                                                      const std::string& identifier, const std::string& log_prefix,
                                                      bool inline_part);

// Fills `parts` from a decrypted payload (its MIME text); attachments go to private
// temporary files.
base::Status ExtractNestedMailPartsByParser(QvxEmailParts& parts, std::string_view payload);
base::Result<store::EmailAttachment> processEncryptedEmailsAttachment(const mime::MessagePart& part,
                                                                      const std::string& log_prefix,
                                                                      bool inline_part);

// Whether a copy of the message lies in a Drafts folder of the account; false on failure.
bool CheckDraftEmailExistsByMessageId(std::int64_t email_account_id, std::int64_t qvx_user_id,
                                      const std::string& message_id);

}  // namespace qvx::sync
