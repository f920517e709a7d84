// The encrypted road of the send route: the choice of protection, the regular encrypted send
// (PGP/MIME to recipients who all have keys, and every encrypted draft), and the checks of
// the relayed kinds, which the relay room serves.
#include <chrono>
#include <thread>

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "actions/remove_email.hpp"
#include "crypto/pgp.hpp"
#include "keys/api_support.hpp"
#include "mime/inner_mime.hpp"
#include "mime/validation.hpp"
#include "sending/attach_uploads.hpp"
#include "sending/delivery.hpp"
#include "sending/encrypted_send.hpp"
#include "sending/outbox.hpp"
#include "sending/protection.hpp"
#include "sending/send.hpp"
#include "sending/send_api.hpp"
#include "sync/services.hpp"
#include "session/events.hpp"
#include "store/email_data.hpp"
#include "store/email_settings.hpp"
#include "store/pgp_key.hpp"
#include "store/current_signin.hpp"
#include "store/qvx_user.hpp"
#include "web/error_answer.hpp"

namespace qvx::sending {

namespace log = base::log;
using base::ErrorKind;

namespace {

base::Error Fail(ErrorKind kind, std::string text) { return base::MakeError(std::move(text), kind); }

// The limit counts in units of 1,048,576 bytes and the division keeps fractions. With a limit of
// 25, exactly 26,214,400 bytes still pass and one byte more is refused.
bool TooLarge(std::size_t bytes) {
  return static_cast<double>(bytes) / 1048576.0 > base::Config().MaxAttachmentSize;
}

// The request is copied into the form, so the caller must have put the passphrase into `r` before
// this call; a later change to `r` does not reach the relay.
RelayedSendForm RelayedForm(web::Request& req, const std::string& type, const store::EmailAccount& account,
                            std::int64_t user_id, const SendEmailRequest& r) {
  RelayedSendForm form;
  form.type = type;
  form.account = account;
  form.user_id = user_id;
  form.request = r;
  form.message_type = req.Input("message_type");
  form.message_passphrase = req.Input("message_passphrase");
  form.password_hint = req.Input("password_hint");
  form.expiration_time = req.Input("expiration_time");
  form.qvx_message_id = req.Input("qvx_message_id");
  return form;
}

// The relay room serves these; a send of a draft already on its way is refused. No mail
// check follows: the relayed copy goes out later, through the upload job.
void SendRelayed(web::Response& res, const RelayedSendForm& form, const RelayedSending& relaying) {
  // With no relay function wired in, the answer is given here, before the lambda below could call
  // an empty function.
  if (!relaying.SendRelayed) return RelayNotImplemented(res);
  auto send = [&] { return relaying.SendRelayed(form); };
  // A resume bypasses SendOnce, because its form holds only a default request, without the draft
  // identifier the caller found it by.
  auto st = form.type == "resume" ? send() : SendOnce(form.request, send);
  AnswerModel(res, st);
}

// The record a relayed reply is checked with: it needs a To.
struct ReplyForm {
  std::string To;
  std::vector<mime::ValidatedField> ValidationFields() const { return {{"To", "Required;", To}}; }
};

// Every recipient (To, Cc, Bcc); for a send each must be a valid address.
base::Result<std::vector<std::string>> CheckedRecipients(const SendEmailRequest& request) {
  std::string all = request.To;
  if (!request.Cc.empty()) all += "," + request.Cc;
  if (!request.Bcc.empty()) all += "," + request.Bcc;
  std::vector<std::string> addresses = SplitComma(TrimCommas(all));
  // Drafts leave before the check, so a half-typed address does not stop the user from saving.
  if (request.IsDraft) return addresses;
  for (const auto& address : addresses) {
    if (address.empty() || !mime::IsValidEmailAddress(address)) {
      return Fail(ErrorKind::kNetpgp, "Invalid Recipient Address");
    }
  }
  return addresses;
}

// The keys the message is encrypted to, base64: the sender's, then (not for a draft, which
// is encrypted to the sender alone) each recipient's, empty where the request has none.
nlohmann::json EncryptionKeyList(const store::PgpKey& public_key, const std::vector<std::string>& addresses,
                             const SendEmailRequest& request) {
  nlohmann::json key_list = nlohmann::json::array();
  // The sender's key holds the first place, so the sender can still open the stored copy. A send
  // to two addresses gives three entries, a draft gives one.
  key_list.push_back(base::Base64Encode(public_key.Content));
  if (request.IsDraft) return key_list;
  for (const auto& address : addresses) {
    std::string key;
    if (request.RecipientsWithPublicKey) {
      // The lookup needs the address spelled exactly as in the map. A recipient that is not found
      // still takes a place in the list as an empty string and is not skipped.
      if (auto it = request.RecipientsWithPublicKey->find(address); it != request.RecipientsWithPublicKey->end()) {
        key = it->second.PublicKey;
      }
    }
    key_list.push_back(key.empty() ? std::string() : base::Base64Encode(key));
  }
  return key_list;
}

// The message before encryption, with its uploads bound.
base::Result<mime::Message> PlainMessage(const store::EmailAccount& account, const store::EmailSettings& settings,
                                         const SendEmailRequest& request, std::int64_t user_id) {
  std::string name = account.EmailAccountPersonalString;
  if (name.empty()) name = settings.OutgoingUsername.substr(0, settings.OutgoingUsername.find('@'));
  mime::Message m = mime::NewMixedMessage(request.Subject, request.Content, "");
  m.From = {name, settings.EmailAddress};
  m.To = SplitComma(request.To);
  if (!request.Cc.empty()) m.Cc = SplitComma(request.Cc);
  if (!request.Bcc.empty()) m.Bcc = SplitComma(request.Bcc);
  m.ReplyToMessageId = request.ReplyToMessageId;
  if (auto st = AttachUploads(m, request.Attachments, request.SignatureAttachments, user_id); !st) return st.error();
  m.IsEncrypted = true;
  return m;
}

// The inner text encrypted to the keys, and signed with the signed-in user's first active
// private key for mail when the request asks for a signature.
base::Result<crypto::EncryptMessage> EncryptInner(const std::string& inner, const std::string& keys_json,
                                                  const SendEmailRequest& request) {
  // Starts as an error only to have a value; each branch below either assigns the real result or
  // returns.
  base::Result<crypto::EncryptMessage> encrypted = base::MakeError("", ErrorKind::kNetpgp);
  if (request.IsSigned == 1) {
    store::ListQuery q;
    q.query = {{"PgpKeyQvxUserId", store::Value(std::to_string(store::CurrentQvxUserId()))},
               {"Purpose", store::Value(std::string("email"))},
               {"KeyType", store::Value(std::string("private"))},
               {"IsActive", store::Value(std::string("1"))}};
    q.limit = 1;
    auto signing = store::GetAllPgpKey(q);
    // A failed query and an empty list get the same answer. The result must be tested first, as
    // the list can be read only when the query succeeded.
    if (!signing || signing->empty()) return Fail(ErrorKind::kFailure, "No private key exist");
    encrypted = crypto::EncryptAndSignString(inner, keys_json, signing->front().Content, request.Passphrase);
    if (!encrypted) {
      log::Error("SignEncryption error", encrypted.error().message);
      return Fail(ErrorKind::kNetpgp, encrypted.error().message);
    }
  } else {
    // Refuses an oversized text before any work goes into encrypting it; the encrypted result is
    // measured again below.
    if (TooLarge(inner.size())) return Fail(ErrorKind::kMaxUploadLimit, "Max file size exceeded.");
    encrypted = crypto::EncryptString(inner, keys_json);
    if (!encrypted) {
      log::Error("Encryption error", encrypted.error().message);
      return Fail(ErrorKind::kNetpgp, encrypted.error().message);
    }
  }
  // Both branches come through here, so the limit holds for the encrypted text that is stored,
  // whatever the size of the text it was made from.
  if (TooLarge(encrypted->Message.size())) return Fail(ErrorKind::kMaxUploadLimit, "Max file size exceeded.");
  return encrypted;
}

// The encrypted message kept as the local copy that the upload job sends; the draft it
// replaces goes, and the uploads are cleaned.
base::Status KeepEncryptedCopy(const sync::SyncServices& sync_services, const store::EmailAccount& account, std::int64_t user_id,
                               const SendEmailRequest& request, const mime::Message& m) {
  SaveOptions options;
  // The follow-up runs inside the transaction that saves the copy, so a copy is not committed when
  // queuing its delivery job fails.
  options.follow_up = ScheduleUploadedEmailsTask;
  auto stored = SaveEmailAsLocalDraft(account, kTypeRegularEncrypted, m, request, options);
  if (!stored) {
    log::Error("SaveEmailAsLocalDraft error", stored.error().message);
    return Fail(ErrorKind::kMail, stored.error().message);
  }
  session::BroadcastEmailEncrypted(stored->Identifier, request.IsDraft);
  if (!request.DraftEmailIdentifier.empty()) {
    // The earlier draft goes only once its replacement is stored. The account test keeps an
    // identifier from another account from removing mail there, and the id test protects the new
    // copy itself. A failed removal is ignored, because the new copy is already queued.
    if (auto earlier = store::GetQvxEmailByIdentifier(request.DraftEmailIdentifier);
        earlier.ok() && earlier->EmailAccountId == account.Id && earlier->Id != stored->Id) {
      (void)actions::RemoveEmail(sync_services, account, *earlier);
    }
  }
  // Cleaning comes last: a failure further up returns with the uploads still in place, so the user
  // can send again.
  if (!request.Attachments.empty()) CleanAttachmentsAfterSendingEmail(request.Attachments, user_id);
  return {};
}

}  // namespace

// Gathers everything that can refuse the send (sender, addresses, keys), then builds, encrypts and
// stores the message. No SMTP happens here: success means that the copy and its delivery job are
// stored, not that the mail has gone out.
base::Status SendRegularEncryptedEmail(const sync::SyncServices& sync_services, const store::EmailAccount& account,
                                       std::int64_t user_id, const SendEmailRequest& request) {
  log::Info("SendRegularEncryptedEmail", "Started");
  auto sender = PrepareSender(account, user_id);
  if (!sender) return sender.error();
  const store::EmailSettings& settings = sender->settings;
  const store::QvxUser& user = sender->user;
  auto addresses = CheckedRecipients(request);
  if (!addresses) return addresses.error();
  auto public_key = store::GetPgpKeyById(user.ActivePublicKeyId);
  if (!public_key) return Fail(ErrorKind::kNetpgp, "No active public key exist");
  // Loaded only to make sure that the sender has a private key. Its content is not used here; a
  // signed message gets its signing key from the query in EncryptInner.
  auto private_key = store::GetPgpKeyById(user.ActivePrivateKeyId);
  if (!private_key) return Fail(ErrorKind::kNetpgp, "No active private key exist");
  const nlohmann::json key_list = EncryptionKeyList(*public_key, *addresses, request);

  auto m = PlainMessage(account, settings, request, user_id);
  if (!m) return m.error();
  // The keys travel as JSON text. They were base64-encoded beforehand, so the dump meets plain
  // ASCII and cannot throw over bytes that are not valid UTF-8.
  auto encrypted = EncryptInner(mime::EncryptMessage(*m), key_list.dump(), request);
  if (!encrypted) return encrypted.error();
  m->EncryptedParts = std::move(encrypted->Message);
  // The id is set after the inner text was made, so it belongs to the outer message alone. Each
  // call generates a new one, also when a draft is saved again.
  m->MessageId = base::CleanMessageId(base::GenerateMessageId(settings.EmailAddress));
  log::Info("msg.MessageId", m->MessageId);
  if (auto st = KeepEncryptedCopy(sync_services, account, user_id, request, *m); !st) return st;
  log::Info("SendRegularEncryptedEmail", "Completed");
  return {};
}

// Takes the request by value because it completes it on the way: recipient keys, parent id,
// encryption mark and passphrase. A bare return follows a helper that was handed `res`, so a new
// check placed here must write its own answer before returning.
void EncryptedSend(web::Request& req, web::Response& res, const store::EmailAccount& account, std::int64_t user_id,
                   SendEmailRequest r, const RelayedSending& relaying, const sync::SyncServices& sync_services) {
  const bool is_signed = r.IsSigned == 1;
  // The relayed message replied to, when it is the user's.
  std::optional<store::QvxEmail> relayed;
  // An unknown serial, or one of another user's message, is not refused: `relayed` stays empty and
  // the protection is chosen as if none had been given.
  if (const std::string serial = req.Input("qvx_message_id"); !serial.empty()) {
    if (auto copy = store::GetQvxEmailByQvxMessageId(serial); copy.ok() && copy->QvxUserId == user_id) relayed = *copy;
  }
  // A relay upload the service accepted but whose sending did not finish.
  if (!r.DraftEmailIdentifier.empty()) {
    // A freshly saved copy has its outbox record at kStateStart, so an ordinary waiting draft does
    // not match and falls through to the normal send. Only a local copy whose record has reached
    // kStateQvxApi is resumed.
    if (auto draft = store::GetQvxEmailByIdentifier(r.DraftEmailIdentifier); draft.ok() && draft->IsLocal) {
      auto meta = store::GetQvxEmailMetaByEmailId(draft->Id);
      if (meta.ok() && meta->Status == kStatusUpload && meta->State == kStateQvxApi) {
        RelayedSendForm form;
        form.type = "resume";
        form.account = account;
        form.user_id = user_id;
        // The relay gets just the id of the stored copy; the fields of the present request are not
        // handed on.
        form.resume_copy_id = draft->Id;
        return SendRelayed(res, form, relaying);
      }
    }
  }
  std::optional<store::QvxEmail> parent;
  if (!ParentCopy(req, res, user_id, parent)) return;
  Protection protection = GetEncryptionTypeFromRecipients(user_id, relayed, r.To, r.Cc, r.Bcc);
  // This must follow the choice above, which would otherwise stand. A draft is encrypted to the
  // sender alone, so it makes no difference which recipients have keys.
  if (r.IsDraft) protection.type = kRegularEncryption;
  r.RecipientsWithPublicKey = protection.recipients;
  // Replaces whatever the request carried. With no parent the id is empty, which later makes the
  // saved copy start a thread of its own.
  r.ReplyToMessageId = parent ? parent->MessageId : "";
  // SaveEmailAsLocalDraft reads this mark to store the encrypted parts instead of the clear
  // bodies.
  r.IsEncrypted = 1;

  if (protection.type == kRegularEncryption) {
    log::Info("SendRegularEncryptedEmail.Exec");
    if (is_signed && !HasActivePrivateKey(res, user_id)) return;
    auto passphrase = SigningPassphrase(req, res, user_id, is_signed);
    if (!passphrase) return;
    r.Passphrase = *passphrase;
    // The lambda holds `r` by reference, so the passphrase and all other fields must be in place
    // by now.
    auto st = SendOnce(r, [&] { return SendRegularEncryptedEmail(sync_services, account, user_id, r); });
    AnswerModel(res, st);
    // Only a send that was accepted queues the mail check; a refused one has nothing new to fetch.
    if (st) QueueDelayedMailCheck();
    return;
  }
  if (protection.type == kEncryptedEmails) {
    log::Info("SendQVXEncryptedEmail.Exec");
    const std::string type = req.Input("message_type");
    const std::string password = req.Input("message_passphrase");
    // Drafts were turned to the regular kind above and do not reach this point, so an empty
    // recipient list can be refused outright.
    if (r.To.empty() && r.Cc.empty() && r.Bcc.empty()) return Refuse(res, "Recipient list is empty.");
    if (type == "encrypted_plus" && password.empty()) return Refuse(res, "Secure message passphrase is required.");
    // When neither field is filled in, both are empty and equal, so a type that needs no password
    // passes.
    if (password != req.Input("confirm_message_passphrase")) return Refuse(res, "passphrase did not match.");
    if (!HasActivePrivateKey(res, user_id)) return;
    auto passphrase = SigningPassphrase(req, res, user_id, is_signed);
    if (!passphrase) return;
    if (type != "passwordless" && type != "encrypted_plus" && type != "symmetric") {
      return Refuse(res, "Invalid message type");
    }
    // Must come before RelayedForm, which copies the request.
    r.Passphrase = *passphrase;
    return SendRelayed(res, RelayedForm(req, protection.type, account, user_id, r), relaying);
  }
  // The relayed replies.
  log::Info("SendQVXEncryptedEmailReply.Exec");
  // Any protection type not handled above lands here, and the reply needs a To; Cc or Bcc alone is
  // not enough.
  if (auto invalid = mime::IsValid(ReplyForm{r.To})) return Refuse(res, invalid->ErrorDescription);
  if (!HasActivePrivateKey(res, user_id)) return;
  // A password-protected reply opens the parent's password file with the user's keys.
  auto passphrase = SigningPassphrase(req, res, user_id, is_signed || protection.type == kSymmetricEncryptedReplies);
  if (!passphrase) return;
  r.Passphrase = *passphrase;
  SendRelayed(res, RelayedForm(req, protection.type, account, user_id, r), relaying);
}

}  // namespace qvx::sending
