#pragma once
// Received encrypted mail is kept encrypted; each opening decrypts it with the owner's
// private keys, optionally checks the signature inside, re-extracts body and attachments
// (decrypted attachment copies go to a private temporary folder) and stores the flags.
// Clear-signed mail is checked against the sender's public key (keys::GetPublicKeyByEmail)
// in up to four text forms.
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "keys/signature_check.hpp"
#include "sync/part_files.hpp"
#include "store/email_data.hpp"
#include "store/qvx_user.hpp"

namespace qvx::reading {

// ---- Decryption ----

struct DecryptedText {
  std::string text;
  bool is_signed = false;
  bool has_verified_signature = false;
};

// Key lists are JSON arrays of the Base64 of armored keys; an empty verify list verifies nothing.
struct PGPEmailDecryptor {
  std::string armored_message;
  std::string private_keys;
  std::string verify_keys;
  std::string passphrase;
  base::Result<DecryptedText> Decrypt() const;
};

// A password message: the body in the password format, its password encrypted to the user.
// Never reported as signed or verified.
struct SymmetricEmailDecryptor {
  std::string armored_body;
  std::string armored_password;
  std::string private_keys;
  std::string verify_keys;
  std::string passphrase;
  base::Result<DecryptedText> Decrypt() const;
};

// Reads the record's encrypted part (and password part) and decrypts it.
base::Result<DecryptedText> DecryptEmail(const store::QvxEmailData& record, const std::string& private_keys,
                                         const std::string& verify_keys, const std::string& passphrase);

struct OpenedEmail {
  std::string content;  // the HTML body, else the plain body made HTML
  std::string subject;
};
// Decrypts the record, stores its flags and replaces the message's attachment rows (one
// transaction). With skip_verification no key is looked up and IsVerified keeps its value.
base::Result<OpenedEmail> DownloadEncryptedEmail(store::QvxEmailData& record, const std::string& passphrase,
                                                 bool skip_verification);

// Sets is_verified on every content record of that account, owner and Message-ID.
void MarkEmailGroupIsVerified(std::int64_t account_id, std::int64_t qvx_user_id, const std::string& message_id);

// ---- Clear signatures ----

// The check lives with the keys; reading's callers name it here.
using keys::DoRetryVerifySignedMessage;
using keys::RetryVerifySignedMessage;
using keys::SignatureCheck;
using keys::SingleVerification;
using keys::VerifySignedMessage;

}  // namespace qvx::reading
