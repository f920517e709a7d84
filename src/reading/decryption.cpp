/*
 * Decrypts a stored message, splits it into its mail parts and saves the result.
 * DownloadEncryptedEmail drives the work: it gathers the owner's private keys and, unless told to
 * skip it, the sender's verify keys, then DecryptEmail picks a decryptor by whether the record
 * names a password file. The parsed parts update the record and replace its attachment rows, and
 * the body and subject go back to the caller.
 */
#include "reading/decryption.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "crypto/password_format.hpp"
#include "crypto/pgp.hpp"
#include "keys/public_key_lookup.hpp"
#include "sync/intake.hpp"
#include "store/db.hpp"
#include "store/email_attachment.hpp"
#include "store/pgp_key.hpp"
#include "store/recipient.hpp"

namespace qvx::reading {

namespace log = base::log;
using Clock = std::chrono::steady_clock;

namespace {

// The characters are taken as unsigned char because tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// JSON array of the Base64 of each text.
std::string KeyList(const std::vector<std::string>& armored) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& k : armored) list.push_back(base::Base64Encode(k));
  return list.dump();
}

bool UidNamesAddress(const crypto::PGPKeyPair& key, const std::string& address) {
  auto uids = nlohmann::json::parse(key.UidEmails, nullptr, false);
  if (!uids.is_array()) return false;
  const std::string want = Lower(std::string(base::TrimSpace(address)));
  for (const auto& u : uids) {
    if (u.is_string() && Lower(std::string(base::TrimSpace(u.get<std::string>()))) == want) return true;
  }
  return false;
}

// The verify keys for the record's sender: the known user's email keys, else the key the
// lookup finds and the participants' keys whose user ids name the sender.
std::string CollectVerifyKeys(const store::QvxUser& owner, const store::QvxEmailData& record) {
  std::vector<std::string> keys;
  auto sender = store::LookupQvxUserByEmail(owner, record.FromEmailAddress);
  // The first test covers a failed lookup and the second an unknown sender; both lead to the else
  // branch.
  if (sender && *sender) {
    for (const auto& k : store::GetAllPGPKeysByQvxUserId((*sender)->QvxId, "public", "email")) {
      if (k.Content.empty()) {
        log::Info("support keyid is missing.");
        continue;
      }
      auto imported = crypto::VerifyPublicKey(k.Content);
      // A key that cannot be imported is logged and left out, so that one bad key does not cost
      // the others.
      if (!imported) {
        log::Error("public key import error for", k.KeyId, imported.error());
        continue;
      }
      keys.push_back(imported->PublicKey);
      log::Info("importedPublicKey.KeyId = ", imported->KeyId);
    }
  } else {
    log::Info("senderUser not found in db..");
    auto add = [&](const std::string& armored, bool must_name_sender) {
      if (armored.empty()) return;
      auto imported = crypto::VerifyPublicKey(armored);
      if (!imported) {
        log::Error("recipient public key import error for", imported.error());
        return;
      }
      // Any participant may carry a key; only one made for the From address can vouch for it.
      if (must_name_sender && !UidNamesAddress(*imported, record.FromEmailAddress)) return;
      keys.push_back(imported->PublicKey);
      log::Info("recipient importedPublicKey.KeyId = ", imported->KeyId);
    };
    // This key was asked for by the From address itself, so its user ids are not compared. When
    // nothing is found, add drops the empty text.
    add(keys::GetPublicKeyByEmail(&owner, record.FromEmailAddress).key, false);
    for (const auto& r : store::GetEmailRecipientsWithPublicKey(record.MessageId)) add(r.PublicKeyContent, true);
  }
  // Without a usable key the result is "" and not "[]", the same value a skipped verification
  // passes on.
  return keys.empty() ? std::string() : KeyList(keys);
}

}  // namespace

base::Result<DecryptedText> PGPEmailDecryptor::Decrypt() const {
  auto out = crypto::DecryptStringWithMultipleKeys(armored_message, private_keys, verify_keys, passphrase);
  if (!out) return out.error();
  return DecryptedText{out->Message, out->IsSigned, out->HasVerifiedSignature};
}

base::Result<DecryptedText> SymmetricEmailDecryptor::Decrypt() const {
  // Two stages: the private keys open the armored password, and the password then opens the body.
  // Verify keys are used only in the first stage.
  auto password = crypto::DecryptStringWithMultipleKeys(armored_password, private_keys, verify_keys, passphrase);
  if (!password) {
    log::Error("symmetric password decryption failed by pgp", password.error());
    return password.error();
  }
  auto body = crypto::DecryptArmorToBinary(armored_body, password->Message);
  if (!body) return body.error();
  // Both flags are false whatever the password message carried, so with verification on,
  // DownloadEncryptedEmail stores IsVerified as 0 for such a message.
  return DecryptedText{*body, false, false};
}

base::Result<DecryptedText> DecryptEmail(const store::QvxEmailData& record, const std::string& private_keys,
                                         const std::string& verify_keys, const std::string& passphrase) {
  auto message = base::ReadFile(record.EncryptedDataFileName);
  if (!message) {
    log::Error("encrypted file read error", message.error());
    return message.error();
  }
  if (record.PasswordDataFileName.empty()) {
    log::Info("using pgp decryptor");
    return PGPEmailDecryptor{*message, private_keys, verify_keys, passphrase}.Decrypt();
  }
  auto password = base::ReadFile(record.PasswordDataFileName);
  if (!password) {
    log::Error("password file read error", password.error());
    return password.error();
  }
  log::Info("using symmetric decryptor");
  return SymmetricEmailDecryptor{*message, *password, private_keys, verify_keys, passphrase}.Decrypt();
}

void MarkEmailGroupIsVerified(std::int64_t account_id, std::int64_t qvx_user_id, const std::string& message_id) {
  // A failure here is only logged, so it does not keep the message from being opened.
  if (auto done = store::MarkQvxEmailDataVerified(account_id, qvx_user_id, message_id); !done) {
    log::Error("MarkEmailGroupIsVerified", done.error());
  }
}

base::Result<OpenedEmail> DownloadEncryptedEmail(store::QvxEmailData& record, const std::string& passphrase,
                                                 bool skip_verification) {
  log::Info("DownloadEncryptedEmail with skipVerification", skip_verification, "subject", record.Subject);
  log::Info(record.EncryptedDataFileName);
  // The first span runs from here to the log line after decryption, so it includes collecting keys
  // and reading files; the timer is then reset for the second span.
  auto start = Clock::now();
  auto owner = store::GetQvxUserByQvxId(record.QvxUserId);
  store::QvxUser owner_row = owner ? *owner : store::QvxUser{};
  // When the owner's row cannot be loaded, a blank one carrying just the id is used, so that the
  // key lookups can still go ahead.
  if (!owner) owner_row.QvxId = record.QvxUserId;

  std::vector<std::string> private_keys;
  for (const auto& k : store::GetAllPGPKeysByQvxUserId(record.QvxUserId, "private", "email")) {
    private_keys.push_back(k.Content);
  }
  // Ends before any sender lookup or file read, as neither form of message can be opened without a
  // private key.
  if (private_keys.empty()) return base::MakeError("No private key exist");

  const std::string verify_keys = skip_verification ? std::string() : CollectVerifyKeys(owner_row, record);
  auto decrypted = DecryptEmail(record, KeyList(private_keys), verify_keys, passphrase);
  if (!decrypted) {
    log::Error("DecryptEmail error", decrypted.error());
    return decrypted.error();
  }
  // Changes are made on a copy, and record receives them only after the database has taken them. A
  // failed parse or update therefore leaves the caller's record as it was.
  store::QvxEmailData updated = record;
  // Skipping verification keeps the earlier verdict: a stored 1 stays 1, whereas a checked message
  // without a verified signature goes back to 0. IsSigned is only ever raised here, not cleared.
  if (!skip_verification) updated.IsVerified = decrypted->has_verified_signature ? 1 : 0;
  if (decrypted->is_signed) updated.IsSigned = 1;
  log::Info("Decrypt :: netpgp decrypt took", std::chrono::duration<double>(Clock::now() - start).count());
  start = Clock::now();

  sync::QvxEmailParts parts;
  if (auto st = sync::ExtractNestedMailPartsByParser(parts, decrypted->text); !st) return st.error();
  updated.HasAttachments = parts.Attachments.empty() ? 0 : 1;
  updated.IsDownloaded = 1;
  if (auto st = store::UpdateQvxEmailDataById(updated); !st) return st.error();
  record = updated;
  // Runs after the record's own update, and also when verification was skipped but an earlier
  // verdict of 1 was kept.
  if (record.IsVerified == 1) MarkEmailGroupIsVerified(record.EmailAccountId, record.QvxUserId, record.MessageId);

  // Replace this content record's attachment rows in one go (its account and owner only:
  // another account holding the same message keeps its own); the copies the old rows name
  // go once the new rows are in.
  auto copies_dir = sync::DecryptedCopiesDir();
  auto replaced = store::ReplaceEmailAttachments(record.EmailAccountId, record.QvxUserId, record.Id, record.MessageId,
                                                 parts.Attachments, copies_dir ? *copies_dir : std::string());
  // A failed replacement does not fail the opening; the decrypted text is still returned below.
  if (!replaced) {
    // The old rows stay; the copies just written would be named by nothing.
    for (const auto& a : parts.Attachments) (void)base::RemoveAll(a.AttachmentPath);
  }
  log::Info("Email id", record.Id);
  log::Info("Decrypt :: processing decrypted content took",
            std::chrono::duration<double>(Clock::now() - start).count());
  // HTML is preferred, with the plain text used when there is none; if both are empty the body is
  // empty, not an error.
  return OpenedEmail{parts.HtmlMessage.empty() ? parts.PlainTextMessage : parts.HtmlMessage, parts.Subject};
}

}  // namespace qvx::reading
