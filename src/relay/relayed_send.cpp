/*
 * Prepares encrypted mail for the service in four ways, called roads, that share one sequence in
 * Send. Prepare checks the account, keys, parent and addresses and fills a Context that the later
 * steps read, so it must run first. Two results are then built side by side: the JSON request for
 * the service and a local MIME copy, both encrypted as the road asks. StoreCopy saves them
 * together with an upload job; Send itself posts nothing. SendRelayed is the entry that turns a
 * form into one of the roads or retries a stored copy.
 */
#include "relay/relayed_send.hpp"

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/remove_email.hpp"
#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "crypto/password_format.hpp"
#include "crypto/pgp.hpp"
#include "keys/key_store.hpp"
#include "mime/header_text.hpp"
#include "mime/inner_mime.hpp"
#include "mime/validation.hpp"
#include "relay/upload.hpp"
#include "sending/attach_uploads.hpp"
#include "sending/outbox.hpp"
#include "sending/send.hpp"
#include "session/download_links.hpp"
#include "session/events.hpp"
#include "store/email_data.hpp"
#include "store/email_settings.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "store/recipient.hpp"

namespace qvx::relay {

namespace log = base::log;
using base::ErrorKind;
using Json = nlohmann::ordered_json;

namespace {

// The four roads share one sequence; these say where they part.
enum class Road { kMessage, kSymmetric, kReply, kSymmetricReply };

// Replies build their service request after encryption, need a parent and always load the private
// key.
bool IsReply(Road r) { return r == Road::kReply || r == Road::kSymmetricReply; }
// On these roads content is encrypted with a message password, and only that password is encrypted
// to keys.
bool IsSymmetric(Road r) { return r == Road::kSymmetric || r == Road::kSymmetricReply; }

const char* LogName(Road r) {
  switch (r) {
    case Road::kMessage: return "SendQvxEncryptedEmail";
    case Road::kSymmetric: return "SendQvxSymmetricEncryptedEmail";
    case Road::kReply: return "SendQvxEncryptedEmailReply";
    case Road::kSymmetricReply: return "SendQvxSymmetricEncryptedEmailReply";
  }
  return "";
}

base::Error Fail(ErrorKind kind, std::string text) { return base::MakeError(std::move(text), kind); }

double Mebibytes(std::size_t bytes) { return static_cast<double>(bytes) / 1048576.0; }
// Exactly the limit still passes: with a limit of 25, 26214400 bytes are 25.0 and allowed, while
// one byte more is refused.
bool TooLarge(std::size_t bytes) { return Mebibytes(bytes) > base::Config().MaxAttachmentSize; }

// The recipients of one role, split by what the service knows of their keys.
struct Role {
  Json relayed = Json::array();   // {"email", "name"} of the recipients the service relays to
  Json verified = Json::array();  // addresses of the verified recipients
  // The same addresses as `verified`, as plain strings for the copy's headers; `others` mirrors
  // `relayed` in the same way. SplitRole fills each pair together, and they must stay in step or
  // the request and the copy would name different people.
  std::vector<std::string> verified_addresses;
  std::vector<std::string> others;
};

// `keys` is one list across all three roles. Having the user's own key in it lets the sender open
// the stored copy too.
struct Split {
  Role to, cc, bcc;
  Json keys = Json::array();  // standard Base64 of armored public keys, the user's own first
  // Used here for log lines and the wording of logged failures; it does not change what is
  // encrypted.
  bool HasVerified() const { return !to.verified_addresses.empty() || !cc.verified_addresses.empty() ||
                                    !bcc.verified_addresses.empty(); }
  // A recipient appears in one place only. With an unverified "a" in To and a verified "b" in Cc,
  // "to" holds a's entry, "cc" is empty, and "verified" holds b under "cc".
  Json Recipients() const {
    Json r;
    r["to"] = to.relayed;
    r["cc"] = cc.relayed;
    r["bcc"] = bcc.relayed;
    r["verified"] = {{"to", to.verified}, {"cc", cc.verified}, {"bcc", bcc.verified}};
    return r;
  }
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An empty piece (a role list ending in a comma) is no recipient and is dropped.
void SplitRole(Road road, const std::string& list, std::int64_t user_id,
               const std::map<std::string, sending::EmailRecipientInfo>& infos, Role& role, Json& keys) {
  // An empty role adds neither recipients nor keys.
  if (list.empty()) return;
  for (const auto& address : sending::SplitComma(list)) {
    if (address.empty()) continue;
    sending::EmailRecipientInfo info;
    // An address missing from the lookup keeps the default info and is handled as unverified and
    // without a key.
    if (auto it = infos.find(address); it != infos.end()) info = it->second;
    if (info.Verified) {
      role.verified.push_back(address);
      role.verified_addresses.push_back(address);
    } else {
      role.relayed.push_back({{"email", address}, {"name", ""}});
      role.others.push_back(address);
    }
    // The roads differ in whose keys join the list. Take three recipients of whom one has no key:
    // a new message ends with three entries, the user's own and two more, while the recipient
    // without a key still stands in the request. A reply to the same three ends with four entries.
    switch (road) {
      case Road::kMessage:
      case Road::kSymmetric:
        if (!info.PublicKey.empty()) keys.push_back(base::Base64Encode(info.PublicKey));
        break;
      case Road::kReply:
        // Every recipient adds its key; an empty one fails the encryption.
        keys.push_back(base::Base64Encode(info.PublicKey));
        break;
      case Road::kSymmetricReply:
        // A key known only from the parent message comes with Verified false, so on this road it
        // is left out.
        if (info.Verified && !info.PublicKey.empty()) keys.push_back(base::Base64Encode(info.PublicKey));
        break;
    }
    (void)store::FirstOrCreateSavedEmailUser(0, user_id, address);
  }
}

// One file of the request: its bytes as the road sends them.
base::Result<Json> RequestFile(Road road, const std::string& password, const std::string& path,
                               const std::string& filename, const std::string& identifier, const char* encrypt_failure) {
  auto bytes = base::ReadFile(path);
  if (!bytes) return Fail(ErrorKind::kAttachment, "Attachment read error.");
  std::string content;
  // On a password road the file is encrypted with the message password before it enters the
  // request. Otherwise its bytes are only encoded as URL-safe Base64, not encrypted here.
  if (IsSymmetric(road)) {
    auto armored = crypto::EncryptStringToArmor(*bytes, password);
    if (!armored) {
      log::Error(encrypt_failure);
      return Fail(ErrorKind::kNetpgp, armored.error().message);
    }
    content = std::move(*armored);
  } else {
    content = mime::UrlSafeBase64Encode(*bytes);
  }
  // `identifier` is also what the "cid:" links in the body are rewritten to, so it ties the body
  // to this file.
  return Json{{"filename", filename}, {"content", std::move(content)}, {"identifier", identifier}};
}

// Holds references to the services, the account and the request, so it must not outlive the Send
// call that made it.
struct Context {
  const sync::SyncServices& sync_services;  // a replaced draft is removed on its server
  Road road;
  const store::EmailAccount& account;
  std::int64_t user_id;
  const SendQvxEncryptedEmailRequest& in;
  store::EmailSettings settings;
  store::QvxUser user;
  // Set when the mail is signed or is a reply, and empty otherwise.
  std::optional<store::PgpKey> private_key;
  // Set for a password-protected reply only, where ParentPassword needs the parent's password
  // file.
  std::optional<store::QvxEmailData> parent_data;
  Split split;
  std::string password;  // the message password in memory only
};

// The request's uploads and signature images, with the body's links turned into "cid:".
base::Status RequestAttachments(Context& c, std::string& body, Json& attachments) {
  for (std::int64_t id : sending::IdList(c.in.Attachments)) {
    // Ids of zero or less, and uploads not found as the user's own, are skipped without an error.
    // A file that is found but cannot be read or encrypted ends the send.
    if (id <= 0) continue;
    auto row = sending::OwnUpload(id, c.user_id);
    if (!row) continue;
    auto entry = RequestFile(c.road, c.password, row->AttachmentPath, row->FileName, row->XAttachmentId,
                             "SymmetricEncrypt failed for attachment");
    if (!entry) return entry.error();
    attachments.push_back(std::move(*entry));
    // The link is rewritten with the same XAttachmentId that went into the entry. This has to
    // happen before the body is encrypted, as links cannot be changed afterwards.
    body = sending::ReplaceDownloadLink(body, std::string(session::kAttachmentDownload), row->Id, row->XAttachmentId);
  }
  // Signature images go the same way but have their own download link, hence the separate pass.
  for (std::int64_t id : sending::IdList(c.in.SignatureAttachments)) {
    if (id <= 0) continue;
    auto row = sending::OwnSignatureImage(id, c.user_id);
    if (!row) continue;
    auto entry = RequestFile(c.road, c.password, row->AttachmentPath, row->FileName, row->XAttachmentId,
                             "SymmetricEncrypt failed for signature attachment");
    if (!entry) return entry.error();
    attachments.push_back(std::move(*entry));
    body = sending::ReplaceDownloadLink(body, std::string(session::kSignatureImageDownload), row->Id, row->XAttachmentId);
  }
  return {};
}

// The copy's uploads and signature images, attached and linked. A relayed reply keeps each
// image's own id and tells its failure as an attachment's; a password-protected reply logs its
// image lookups.
base::Status CopyAttachments(const Context& c, mime::Message& m) {
  // The copy needs its own pass over the same ids, because the request and the copy hold separate
  // bodies.
  sending::SignatureImageRule images;
  images.own_ids = c.road == Road::kReply;
  if (IsReply(c.road)) images.failure_text = "Attachment ";
  images.log_lookups = c.road == Road::kSymmetricReply;
  return sending::AttachUploads(m, c.in.Attachments, c.in.SignatureAttachments, c.user_id, images);
}

// `signed_texts`: the failure is told with the texts of a signed copy.
base::Status SizeCheck(std::size_t bytes, bool signed_texts) {
  // Measured after encryption, as the encrypted text can differ in size from what went in.
  if (!TooLarge(bytes)) return {};
  log::Error(signed_texts ? "encrypedAndSignedMessage size exceeded." : "encryptedMessage.Message size exceeded.",
             Mebibytes(bytes));
  return Fail(ErrorKind::kMaxUploadLimit, "Max file size exceeded.");
}

// The PGP copy of a relayed message or reply: the inner text encrypted (and signed) to the
// key list.
base::Status EncryptToKeys(Context& c, mime::Message& m) {
  m.IsEncrypted = true;
  const std::string inner = mime::EncryptMessage(m);
  const bool is_signed = c.in.IsSigned == 1;
  // A reply is measured twice, before encryption and after it; a new message only after it.
  if (c.road == Road::kReply) {
    if (TooLarge(inner.size())) {
      log::Error("encryptableMessage size exceeded.", inner.size());
      return Fail(ErrorKind::kMaxUploadLimit, "Max file size exceeded.");
    }
    log::Info("emailData.IsSigned* = ", c.in.IsSigned, "hasVerifiedRecipient", c.split.HasVerified(),
              "len(recipientPgpKeyIds)", c.split.keys.size());
  }
  const std::string keys = c.split.keys.dump();
  // A reply tells its failures as signed only when it is signed for a verified recipient.
  const bool signed_texts = is_signed && (c.road != Road::kReply || c.split.HasVerified());
  if (c.road == Road::kReply) {
    if (!is_signed) log::Info("qvxpgp.EncryptString running.");
    else if (!c.split.HasVerified()) log::Info("qvxpgp.EncryptAndSignString running.");
  }
  // Starts as an error only so that the variable has a value; one of the two branches below
  // replaces it.
  base::Result<crypto::EncryptMessage> encrypted = base::MakeError("", ErrorKind::kNetpgp);
  if (is_signed) {
    // Dereferencing the private key relies on Prepare, which loads it whenever IsSigned is 1 and
    // fails the send if it is missing.
    encrypted = crypto::EncryptAndSignString(inner, keys, c.private_key->Content, c.in.Passphrase);
  } else {
    encrypted = crypto::EncryptString(inner, keys);
  }
  if (!encrypted) {
    log::Error(signed_texts ? "SignEncryption error" : "Encryption error", encrypted.error().message);
    return Fail(ErrorKind::kNetpgp, encrypted.error().message);
  }
  if (auto st = SizeCheck(encrypted->Message.size(), signed_texts); !st) return st;
  // The encrypted text enters the copy only after the size check. On the kReply road
  // BuildReplyRequest later sends this same text to the service.
  m.EncryptedParts = std::move(encrypted->Message);
  return {};
}

// The password file: the message password encrypted to the key list.
base::Result<Json> PasswordFile(Context& c, mime::Message& m) {
  // c.password must be set by now: Send takes it from the request for a new message, and
  // ParentPassword recovers it for a reply. Whoever holds a private key matching the list can open
  // the file and, with the password inside, the message.
  const std::string keys = c.split.keys.dump();
  auto file = crypto::EncryptString(c.password, keys);
  if (!file) {
    if (c.road == Road::kSymmetricReply) {
      log::Error("Password attachment content encryption failed [", keys, "]", file.error().message);
    } else {
      log::Error("Password attachment content encryption failed");
    }
    return Fail(ErrorKind::kNetpgp, file.error().message);
  }
  mime::Attachment a;
  a.Filename = "message2.enc";
  a.DisplayName = "message2.enc";
  a.Data = file->Message;
  a.XAttachmentId = base::CreateAttachmentId(false);
  // The copy and the returned request entry share one ciphertext and one identifier, so both refer
  // to the same file.
  m.PasswordAttachment = a;
  m.IsSymmetricEncrypted = true;
  return Json{{"filename", "message2.enc"}, {"content", file->Message}, {"identifier", a.XAttachmentId}};
}

// The copy of a password-protected send: the inner text encrypted with the message password.
base::Status EncryptWithPassword(Context& c, mime::Message& m) {
  const bool is_signed = c.in.IsSigned == 1;
  // Both callers run PasswordFile first, so the copy already has its password file and its
  // symmetric flag when the inner text is rendered.
  auto armored = crypto::EncryptStringToArmor(mime::EncryptMessage(m), c.password);
  if (!armored) {
    log::Error(is_signed ? "SignEncryption error" : "Encryption error", armored.error().message);
    return Fail(ErrorKind::kNetpgp, armored.error().message);
  }
  m.EncryptedParts = std::move(*armored);
  // EncryptedParts is assigned before this because the size is taken from the message as a whole,
  // not from the armored text alone.
  return SizeCheck(m.SymmetricEncryptedBytes().size(), is_signed);
}

// The parent's message password, from its password file opened with the user's keys.
base::Status ParentPassword(Context& c) {
  auto file = base::ReadFile(c.parent_data->PasswordDataFileName);
  // An empty file name and an unreadable file both end the reply here, since without the parent's
  // password nothing can be encrypted.
  if (c.parent_data->PasswordDataFileName.empty() || !file) {
    const std::string text = file ? "no password file" : file.error().message;
    log::Error("password file read error", text);
    return Fail(ErrorKind::kNetpgp, text);
  }
  Json private_keys = Json::array();
  // All of the user's private email keys are offered, not just the active one, as the parent may
  // have been encrypted to another of them.
  for (const auto& k : store::GetAllPGPKeysByQvxUserId(c.user_id, "private", "email")) {
    private_keys.push_back(base::Base64Encode(k.Content));
  }
  if (private_keys.empty()) return Fail(ErrorKind::kNetpgp, "No private key exist");
  auto opened = crypto::DecryptStringWithMultipleKeys(*file, private_keys.dump(), "", c.in.Passphrase);
  if (!opened) return Fail(ErrorKind::kNetpgp, opened.error().message);
  // The reply takes over the parent's password, so whoever could open the parent with it can open
  // the reply.
  c.password = std::move(opened->Message);
  return {};
}

// Steps before anything is built: settings, user, keys, parent, the outgoing login and the
// addresses.
base::Status Prepare(Context& c) {
  auto settings = store::GetEmailSettingsByEmailAccountId(c.account.Id);
  if (!settings || settings->IsAuthenticated != 1) return Fail(ErrorKind::kNetpgp, "Invalid Email Settings");
  c.settings = std::move(*settings);
  auto user = store::GetQvxUserByQvxId(c.user_id);
  if (!user) return Fail(ErrorKind::kDb, "Current user not found.");
  c.user = std::move(*user);
  auto own = store::GetPgpKeyById(c.user.ActivePublicKeyId);
  if (!own) return Fail(ErrorKind::kNetpgp, "No active public key exist");
  // Pushed before SplitRole adds any recipient, which keeps the user's own key first.
  c.split.keys.push_back(base::Base64Encode(own->Content));
  // A reply needs an active private key even when it is not signed, and fails without one.
  if (c.in.IsSigned == 1 || IsReply(c.road)) {
    auto key = store::GetPgpKeyById(c.user.ActivePrivateKeyId);
    if (!key) return Fail(ErrorKind::kNetpgp, "No active private key exist");
    c.private_key = std::move(*key);
  }
  if (IsReply(c.road)) {
    // Only the user's own copy counts as the parent.
    auto parent = store::GetQvxEmailByQvxMessageId(c.in.QvxMessageId);
    // The order matters: a missing parent is ruled out before its owner is read. Another user's
    // copy gets the same answer as no copy at all.
    if (c.in.QvxMessageId.empty() || !parent || parent->QvxUserId != c.user_id) {
      return Fail(ErrorKind::kDb, "Parent qvx message not found.");
    }
    if (c.road == Road::kSymmetricReply) {
      auto data = store::GetQvxEmailDataByMessageId(parent->EmailAccountId, parent->MessageId);
      if (!data) return Fail(ErrorKind::kDb, "Parent qvx message data not found.");
      c.parent_data = std::move(*data);
    }
  }
  // The login is tried before anything is built or stored, so wrong credentials leave no copy
  // waiting.
  if (auto st = sending::ProbeLogin(c.account, c.settings); !st) return st;

  std::string all = c.in.To;
  if (!c.in.Cc.empty()) all += "," + c.in.Cc;
  if (!c.in.Bcc.empty()) all += "," + c.in.Bcc;
  // A reply keeps commas at the ends, so a trailing one fails the check.
  for (const auto& address : sending::SplitComma(IsReply(c.road) ? all : sending::TrimCommas(all))) {
    // An empty piece in the middle fails on all roads. A new message with To "a," and no other
    // role passes, because the end is trimmed for this check, and SplitRole later drops the empty
    // piece from the raw list. With Cc "b" added, the joined "a,,b" fails.
    if (address.empty() || !mime::IsValidEmailAddress(address)) return Fail(ErrorKind::kNetpgp, "Invalid Recipient Address");
  }
  // Comes after the address check, because SplitRole also saves each address for the user and
  // should see only valid ones.
  SplitRole(c.road, c.in.To, c.user_id, c.in.RecipientsWithPublicKey, c.split.to, c.split.keys);
  SplitRole(c.road, c.in.Cc, c.user_id, c.in.RecipientsWithPublicKey, c.split.cc, c.split.keys);
  SplitRole(c.road, c.in.Bcc, c.user_id, c.in.RecipientsWithPublicKey, c.split.bcc, c.split.keys);
  return {};
}

// The message request's passphrase and hint.
base::Status Passphrase(Context& c, Json& request) {
  request["passphrase"] = "";
  request["passphrase_hint"] = "";
  // For this type the service gets a SHA-256 digest of the passphrase, encrypted and then Base64
  // encoded, and not the passphrase itself.
  if (c.in.MessageType == "encrypted_plus") {
    auto protected_digest = keys::EncryptEmailPassword(c.user_id, base::Sha256Hex(c.in.MessagePassphrase));
    if (!protected_digest) return Fail(ErrorKind::kNetpgp, protected_digest.error().message);
    request["passphrase"] = base::Base64Encode(*protected_digest);
    request["passphrase_hint"] = base::Base64Encode(c.in.PasswordHint);
  } else if (c.road == Road::kSymmetric) {
    // Only the hint is set: on this road the password travels in the password file that
    // PasswordFile encrypts to the recipients' keys.
    request["passphrase_hint"] = base::Base64Encode(c.in.PasswordHint);
  }
  return {};
}

// The service request of a new message: its recipients, its own attachments and body.
base::Status BuildMessageRequest(Context& c, Json& request) {
  Json passphrase;
  if (auto st = Passphrase(c, passphrase); !st) return st;
  std::string body = c.in.Content;
  Json attachments = Json::array();
  if (auto st = RequestAttachments(c, body, attachments); !st) return st;
  // Must follow RequestAttachments, which rewrites links in the readable body. On the kMessage
  // road the body enters the request as it is.
  if (c.road == Road::kSymmetric) {
    auto armored = crypto::EncryptStringToArmor(body, c.password);
    if (!armored) {
      log::Error("SymmetricEncrypt failed for email body");
      return Fail(ErrorKind::kNetpgp, armored.error().message);
    }
    body = std::move(*armored);
  }
  request["from"] = c.account.EmailAccountEmail;
  request["recipients"] = c.split.Recipients();
  request["message"] = {{"subject", c.in.Subject}, {"body", body}, {"attachments", attachments}};
  // ordered_json writes fields in the order they are added, which is why the passphrase pair is
  // built early but copied in here, after "message".
  request["passphrase"] = passphrase["passphrase"];
  request["passphrase_hint"] = passphrase["passphrase_hint"];
  request["expiration_time"] = c.in.ExpirationTime;
  request["message_type"] = c.in.MessageType;
  return {};
}

// The name the copy is sent under: the account's own, else the login's local part.
std::string SenderName(const Context& c) {
  std::string sender = c.account.EmailAccountPersonalString;
  // A login of "office@example" gives "office". Without an "@", find returns npos and substr keeps
  // the whole login.
  if (sender.empty()) sender = c.settings.OutgoingUsername.substr(0, c.settings.OutgoingUsername.find('@'));
  return sender;
}

// The copy's headers and body, before attachments and encryption.
mime::Message CopyMessage(const Context& c) {
  // The recipients are left out here on purpose of order: Send fills them in after the encryption.
  mime::Message m;
  m.From = {SenderName(c), c.settings.EmailAddress};
  m.Subject = c.in.Subject;
  m.Body = c.in.Content;
  m.BodyContentType = "text/html";
  m.MessageId = base::CleanMessageId(base::GenerateMessageId(c.settings.EmailAddress));
  m.ReplyToMessageId = c.in.ReplyToMessageId;
  return m;
}

// A password-protected reply: the parent's password, the password file, and the inner text
// encrypted into the file's "body".
base::Status EncryptSymmetricReply(Context& c, mime::Message& m, Json& password_file) {
  // The password has to be recovered first, because PasswordFile encrypts it and the body is
  // encrypted with it.
  if (auto st = ParentPassword(c); !st) return st;
  auto file = PasswordFile(c, m);
  if (!file) return file.error();
  password_file = std::move(*file);
  // This text is encrypted for the request's body further down, while EncryptWithPassword renders
  // and encrypts the message again for the copy. The two ciphertexts come from separate encryption
  // calls.
  const std::string inner = mime::EncryptMessage(m);
  if (TooLarge(inner.size())) {
    log::Error("encryptableMessage size exceeded.", inner.size());
    return Fail(ErrorKind::kMaxUploadLimit, "Max file size exceeded.");
  }
  log::Info("emailData.IsSigned* = ", c.in.IsSigned, "hasVerifiedRecipient", c.split.HasVerified(),
            "len(recipientPgpKeyIds)", c.split.keys.size());
  if (auto st = EncryptWithPassword(c, m); !st) return st;
  auto body = crypto::EncryptStringToArmor(inner, c.password);
  if (!body) {
    log::Error("SymmetricEncrypt failed for email body");
    return Fail(ErrorKind::kNetpgp, body.error().message);
  }
  // "body" only travels in this object; BuildReplyRequest takes it out before the file is listed
  // as an attachment.
  password_file["body"] = std::move(*body);
  return {};
}

// The copy encrypted as the road asks; a password-protected message adds its password file
// to the request, a password-protected reply leaves it in `password_file`.
base::Status EncryptCopy(Context& c, mime::Message& m, Json& request, Json& password_file) {
  switch (c.road) {
    case Road::kMessage:
    case Road::kReply:
      return EncryptToKeys(c, m);
    case Road::kSymmetric: {
      auto file = PasswordFile(c, m);
      if (!file) return file.error();
      // The array exists because BuildMessageRequest ran earlier in Send. The password file is
      // added behind the user's own files.
      request["message"]["attachments"].push_back(*file);
      return EncryptWithPassword(c, m);
    }
    case Road::kSymmetricReply:
      return EncryptSymmetricReply(c, m, password_file);
  }
  return {};
}

// The service request of a reply: the encrypted body and the parent it answers.
void BuildReplyRequest(const Context& c, const mime::Message& m, Json password_file, Json& request) {
  Json message;
  message["subject"] = c.in.Subject;
  if (c.road == Road::kReply) {
    message["encrypted-body"] = m.EncryptedParts;
    // The reply's files were attached to the copy before it was encrypted, so they are already
    // inside "encrypted-body".
    message["encrypted-attachments"] = nullptr;
  } else {
    message["encrypted-body"] = password_file["body"];
    // Erased so that the body is not sent a second time inside the attachment entry.
    // `password_file` is taken by value, so the change stays in this function.
    password_file.erase("body");
    message["encrypted-attachments"] = Json::array({password_file});
  }
  request["from"] = c.account.EmailAccountEmail;
  request["recipients"] = c.split.Recipients();
  request["message"] = std::move(message);
  // Names the parent by the service's serial number; Prepare has already made sure that the user
  // holds a copy of it.
  request["relationships"] = {
      {"reply-to", {{"data", {{"type", "encrypted-emails"}, {"serial_num", c.in.QvxMessageId}}}}}};
}

// The local copy stored with its service request and the upload job that sends it.
base::Result<store::QvxEmail> StoreCopy(const Context& c, const mime::Message& m, const Json& request) {
  sending::SendEmailRequest saved;
  saved.IsEncrypted = 1;
  saved.IsSigned = c.in.IsSigned;
  saved.Subject = c.in.Subject;
  saved.DraftEmailIdentifier = c.in.DraftEmailIdentifier;
  saved.ReplyToMessageId = c.in.ReplyToMessageId;
  // A reply is stored without a message type; its kind shows in the copy's type below.
  if (!IsReply(c.road)) saved.EncryptedEmailMessageType = c.in.MessageType;
  if (c.road == Road::kSymmetric) {
    log::Info("request_data.Message.Attachments.length", request["message"]["attachments"].size());
    log::Info("request_data.MessageType", c.in.MessageType);
  }
  sending::SaveOptions options;
  // The finished request is kept as text next to the copy, so the upload works from what was built
  // here and not from the form.
  options.service_request_json = request.dump();
  // The upload job is stored with the copy, so a copy never waits without one.
  options.follow_up = ScheduleSendQvxEncryptedEmailTask;
  // This type is what SendRelayed reads on "resume" to choose between the two retry functions.
  const char* type = IsReply(c.road) ? sending::kTypeQvxApiEncryptedReply : sending::kTypeQvxApiEncrypted;
  auto stored = sending::SaveEmailAsLocalDraft(c.account, type, m, saved, options);
  if (!stored) {
    log::Error(LogName(c.road), "SaveEmailAsLocalDraft error", stored.error().message);
    return Fail(ErrorKind::kMail, stored.error().message);
  }
  return stored;
}

// The draft replaced, when it is the user's, is removed through its own account.
void RemoveReplacedDraft(const Context& c, std::int64_t stored_id) {
  if (c.in.DraftEmailIdentifier.empty()) return;
  auto draft = store::GetQvxEmailByIdentifier(c.in.DraftEmailIdentifier);
  // A stored id equal to the draft's means that the save reused the draft's own row; removing it
  // would delete the copy just stored.
  if (!draft.ok() || draft->QvxUserId != c.user_id || draft->Id == stored_id) return;
  if (auto owner = store::GetEmailAccountById(draft->EmailAccountId);
      owner.ok() && owner->EmailAccountQvxUserId == c.user_id) {
    (void)actions::RemoveEmail(c.sync_services, *owner, *draft);
  }
}

base::Status Send(const sync::SyncServices& sync_services, Road road, const store::EmailAccount& account,
                  std::int64_t user_id, const SendQvxEncryptedEmailRequest& in) {
  const char* name = LogName(road);
  log::Info(name, in.MessageType, "started");
  // Checked before any lookup or login attempt, since on this road the passphrase is the
  // encryption password itself.
  if (road == Road::kSymmetric && in.MessagePassphrase.empty()) {
    return Fail(ErrorKind::kInvalid, "Secure message passphrase is required.");
  }
  Context c{sync_services, road, account, user_id, in, {}, {}, {}, {}, {}, {}};
  // The password-protected reply starts with an empty password, which ParentPassword fills in
  // later.
  if (road == Road::kSymmetric) c.password = in.MessagePassphrase;
  if (auto st = Prepare(c); !st) return st;

  Json request;
  // A new message has its request built before the encryption, because EncryptCopy adds the
  // password file to it. A reply's request is made of the encrypted copy and has to wait until
  // after it.
  if (!IsReply(road)) {
    if (auto st = BuildMessageRequest(c, request); !st) return st;
  }
  mime::Message m = CopyMessage(c);
  // Attachments must be in the message before EncryptCopy renders the inner text, or they would be
  // missing from the encrypted part.
  if (auto st = CopyAttachments(c, m); !st) return st;
  Json password_file;
  if (auto st = EncryptCopy(c, m, request, password_file); !st) return st;
  log::Info("msg.MessageId", m.MessageId);
  log::Info("emailData.ReplyToMessageId", in.ReplyToMessageId);
  if (c.split.HasVerified()) log::Info(name, "hasVerifiedRecipient", true);

  if (IsReply(road)) BuildReplyRequest(c, m, std::move(password_file), request);
  // Set only after the encryption, so the inner text is rendered without the recipients, Bcc among
  // them. Verified addresses come first: To "a,b" with only b verified becomes b, a.
  m.To = Concat(c.split.to.verified_addresses, c.split.to.others);
  m.Cc = Concat(c.split.cc.verified_addresses, c.split.cc.others);
  m.Bcc = Concat(c.split.bcc.verified_addresses, c.split.bcc.others);

  auto stored = StoreCopy(c, m, request);
  if (!stored) return stored.error();
  // From here on the copy is stored, and the remaining steps no longer change the result. The old
  // draft and the uploads are cleared only now, so a send that failed earlier leaves both in place
  // for another try.
  session::BroadcastEmailEncrypted(stored->Identifier, false);
  RemoveReplacedDraft(c, stored->Id);
  if (!in.Attachments.empty()) sending::CleanAttachmentsAfterSendingEmail(in.Attachments, user_id);
  log::Info(name, in.MessageType, "Completed");
  return {};
}

}  // namespace

base::Status SendRelayed(const sync::SyncServices& sync_services, const sending::RelayedSendForm& form) {
  // A resume encrypts nothing anew here: the stored copy and its meta row go to the retry function
  // for its type, and the form's request is not read.
  if (form.type == "resume") {
    auto copy = store::GetQvxEmailById(form.resume_copy_id);
    // Another user's copy is answered just like a missing one.
    if (!copy || copy->QvxUserId != form.user_id) return Fail(ErrorKind::kDb, "no row found");
    auto meta = store::GetQvxEmailMetaByEmailId(copy->Id);
    if (!meta) return Fail(ErrorKind::kDb, meta.error().message);
    if (meta->EmailType == sending::kTypeQvxApiEncryptedReply) {
      return RetryQvxApiEncryptedReplyEmailFromLocalDraft(*copy, *meta);
    }
    return RetryQvxApiEncryptedEmailFromLocalDraft(*copy, *meta);
  }
  const sending::SendEmailRequest& r = form.request;
  SendQvxEncryptedEmailRequest in;
  in.To = r.To;
  in.Cc = r.Cc;
  in.Bcc = r.Bcc;
  in.Subject = r.Subject;
  in.Content = r.Content;
  in.Attachments = r.Attachments;
  in.SignatureAttachments = r.SignatureAttachments;
  in.DraftEmailIdentifier = r.DraftEmailIdentifier;
  in.IsSigned = r.IsSigned;
  in.Passphrase = r.Passphrase;
  in.ReplyToMessageId = r.ReplyToMessageId;
  // Without a lookup the map stays empty, and SplitRole then treats all recipients as unverified
  // and without keys.
  if (r.RecipientsWithPublicKey) in.RecipientsWithPublicKey = *r.RecipientsWithPublicKey;
  in.MessagePassphrase = form.message_passphrase;
  in.PasswordHint = form.password_hint;
  in.ExpirationTime = form.expiration_time;
  in.MessageType = form.message_type;
  in.QvxMessageId = form.qvx_message_id;
  // The form's type is tested before the message type, so a reply stays a reply even if its
  // message type says "symmetric".
  if (form.type == "encrypted_replies") {
    return SendQvxEncryptedEmailReply(sync_services, form.account, form.user_id, in);
  }
  if (form.type == "symmetric_encrypted_replies") {
    return SendQvxSymmetricEncryptedEmailReply(sync_services, form.account, form.user_id, in);
  }
  if (in.MessageType == "symmetric") {
    return SendQvxSymmetricEncryptedEmail(sync_services, form.account, form.user_id, in);
  }
  // Any other form ends here, including message type "encrypted_plus", which only changes the
  // passphrase fields of the request.
  return SendQvxEncryptedEmail(sync_services, form.account, form.user_id, in);
}

// Like the three functions after it, this only picks the road; checks, building and storing all
// happen in Send.
base::Status SendQvxEncryptedEmail(const sync::SyncServices& sync_services, const store::EmailAccount& account,
                                   std::int64_t user_id, const SendQvxEncryptedEmailRequest& request) {
  return Send(sync_services, Road::kMessage, account, user_id, request);
}

base::Status SendQvxSymmetricEncryptedEmail(const sync::SyncServices& sync_services, const store::EmailAccount& account,
                                            std::int64_t user_id, const SendQvxEncryptedEmailRequest& request) {
  return Send(sync_services, Road::kSymmetric, account, user_id, request);
}

base::Status SendQvxEncryptedEmailReply(const sync::SyncServices& sync_services, const store::EmailAccount& account,
                                        std::int64_t user_id, const SendQvxEncryptedEmailReplyRequest& request) {
  return Send(sync_services, Road::kReply, account, user_id, request);
}

base::Status SendQvxSymmetricEncryptedEmailReply(const sync::SyncServices& sync_services, const store::EmailAccount& account,
                                                 std::int64_t user_id, const SendQvxEncryptedEmailReplyRequest& request) {
  return Send(sync_services, Road::kSymmetricReply, account, user_id, request);
}

}  // namespace qvx::relay
