#pragma once
// The OpenPGP layer: key pairs, user ids, encryption, decryption and detached signatures.
// Keys cross this boundary as armored text; key lists as JSON arrays of strings, each the
// standard Base64 of one armored key. Every operation is a pure function (its own OpenPGP
// context, nothing kept), safe from any thread; keys are unlocked only inside the operation.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace qvx::crypto {

// One user id: "Name (Comment) <Email>".
struct PGPKeyUid {
  std::string Name;
  std::string Comment;
  std::string Email;
};

struct PGPKeyPair {
  std::string KeyId;        // 16 upper-case hex digits
  std::string Fingerprint;  // 40 upper-case hex digits
  std::string PublicKey;    // armored, no header lines
  std::string PrivateKey;   // armored and locked, or "" where there is none
  std::string UidEmails;    // JSON array of the user ids' addresses, "null" when none
  bool IsSubKey = false;
};

struct EncryptMessage {
  std::string Message;  // armored "PGP MESSAGE"
};

struct DecryptedMessage {
  std::string Message;
  bool HasVerifiedSignature = false;
  bool IsSigned = false;
};

// Size of the user's key pairs.
inline constexpr int kDefaultKeyBits = 4096;
// Signatures made up to this far ahead of the verifier's clock are accepted.
inline constexpr std::int64_t kClockTolerance = 172800;

// Why a key cannot be imported, sign or be encrypted to (the signing and encryption errors
// add what was asked: "sealkit: cannot sign message, the key has expired").
inline constexpr std::string_view kKeyExpired = "the key has expired";
inline constexpr std::string_view kKeyRevoked = "the key has been revoked";

// Reads a JSON list of user ids ("null" is an empty list; missing keys count as empty).
base::Result<std::vector<PGPKeyUid>> ParseUids(std::string_view json);
// The user id text, or "openpgp: invalid argument: user id field contained invalid characters".
base::Result<std::string> UidText(const PGPKeyUid& uid);

// Keys. A wrong passphrase shows as "sealkit: error in unlocking key: <reason>".
base::Result<PGPKeyPair> GenerateKeyPairWithUids(std::string_view uids_json, std::string_view passphrase);
base::Result<PGPKeyPair> GenerateKey(std::string_view uids_json, std::string_view passphrase,
                                     std::string_view key_type, int bits);
base::Result<PGPKeyPair> ImportPrivateKey(std::string_view armored_key, std::string_view passphrase);
base::Result<PGPKeyPair> VerifyPublicKey(std::string_view armored_key);
// Fails with "sealkit: " and kKeyRevoked or kKeyExpired when the armored key (public or
// private) is revoked or expired, or can no longer sign or be encrypted to for that reason.
// ImportPrivateKey checks this itself, before the passphrase.
base::Status CheckKeyInForce(std::string_view armored_key);
base::Result<PGPKeyPair> ChangePassphrase(std::string_view armored_key, std::string_view old_passphrase,
                                          std::string_view new_passphrase);
base::Result<PGPKeyPair> AddUids(std::string_view armored_key, std::string_view passphrase,
                                 std::string_view uids_json);
base::Result<PGPKeyPair> RemoveUids(std::string_view armored_key, std::string_view passphrase,
                                    std::string_view uids_json);
base::Result<PGPKeyPair> SyncUids(std::string_view armored_key, std::string_view passphrase,
                                  std::string_view add_json, std::string_view remove_json);

// Messages.
base::Result<EncryptMessage> EncryptString(std::string_view plaintext, std::string_view public_keys_json);
base::Result<EncryptMessage> EncryptAndSignString(std::string_view plaintext, std::string_view public_keys_json,
                                                  std::string_view armored_private_key,
                                                  std::string_view passphrase);
base::Result<DecryptedMessage> DecryptString(std::string_view armored_message, std::string_view armored_private_key,
                                             std::string_view passphrase);
// Tries the private keys in list order; the first that opens the message wins, otherwise the
// last key's error. An empty public key text verifies nothing.
base::Result<DecryptedMessage> DecryptStringWithMultipleKeys(std::string_view armored_message,
                                                             std::string_view private_keys_json,
                                                             std::string_view public_keys_json,
                                                             std::string_view passphrase);

// Detached signatures over the canonical text (SHA-512, binary type), armored as
// "PGP SIGNATURE", or with clear_sign the whole clear-signed text.
base::Result<std::string> SignCleartextMessageArmored(std::string_view armored_private_key,
                                                      std::string_view passphrase, std::string_view text,
                                                      bool clear_sign);
// True when one of the keys signed the canonical text; verified at the current time.
base::Result<bool> VerifyCleartextMessageArmored(std::string_view public_keys_json, std::string_view text,
                                                 std::string_view armored_signature);
// The same at a given verify time (Unix seconds); returns the canonical text.
base::Result<std::string> VerifyCleartextMessageAt(std::string_view public_keys_json, std::string_view text,
                                                   std::string_view armored_signature, std::int64_t verify_time);

// The armored detached signature of outgoing signed mail (logs its call, never the key).
base::Result<std::string> SignMessage(std::string_view text, std::string_view armored_private_key,
                                      std::string_view passphrase);

// Blanks and tabs removed before each line end and at the end, every line end made CR LF.
std::string CanonicalizeAndTrim(std::string_view text);
std::string TrimNewlines(std::string_view text);

// The package clock in Unix seconds.
std::int64_t GetUnixTime();

}  // namespace qvx::crypto
