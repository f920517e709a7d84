// Encryption, decryption and detached signatures.
#include <chrono>
#include <optional>
#include <set>

#include "base/log.hpp"
#include "crypto/armor.hpp"
#include "crypto/pgp.hpp"
#include "crypto/rnp_support.hpp"

namespace qvx::crypto {
namespace {

using detail::Ffi;
using detail::Key;

// Encrypts, decrypts, signs and verifies over memory streams with RNP. Each public operation opens
// its own context and loads the keys it needs before the RNP operation starts, because RNP looks
// up recipients, secret keys and signers there. Key lists become a Ring, private keys are unlocked
// in the same context, and the binary result is armored or returned as text. Signing and
// verification both pass the text through CanonicalizeAndTrim, so a change to that function
// affects whether existing signatures still verify.
constexpr std::string_view kExtraData = "sealkit: extra data after modulus";

// Lets the early returns after creation release the operation without a destroy call on each path.
struct VerifyOpDeleter {
  void operator()(rnp_op_verify_st* op) const { rnp_op_verify_destroy(op); }
};
using VerifyOp = std::unique_ptr<rnp_op_verify_st, VerifyOpDeleter>;

// A key ring: keys of a list, in order, in one context.
struct Ring {
  // The handles belong to the context given to ReadRing, so a ring must be gone before that
  // context is.
  std::vector<Key> keys;
  // Compared as text with the key id RNP reports for a signature, so a signature made by a subkey
  // matches too.
  std::set<std::string> key_ids;  // primary and subkey ids of every key
};

// Reads a key list into the context. Locked private keys cannot join a ring.
base::Result<Ring> ReadRing(Ffi& ffi, std::string_view json) {
  auto list = detail::ParseKeyList(json);
  if (!list) return list.error();
  if (list->empty()) return base::MakeError("No keys found");
  Ring ring;
  for (const auto& element : *list) {
    auto key = detail::ReadBase64ArmoredKey(ffi, element);
    if (!key) return key.error();
    if (detail::HasSecret(key->get())) {
      // A state that cannot be determined is treated like a locked key.
      auto unlocked = detail::IsUnlocked(key->get());
      if (!unlocked || !*unlocked) return base::MakeError("sealkit: unable to add locked key to a keyring");
    }
    auto ids = detail::KeyIds(key->get());
    ring.key_ids.insert(ids.begin(), ids.end());
    // A key listed twice stays in twice; Encrypt drops the repeat by fingerprint.
    ring.keys.push_back(std::move(*key));
  }
  return ring;
}

// Reads an armored private key and unlocks it in this context.
base::Result<Key> ReadUnlocked(Ffi& ffi, std::string_view armored, std::string_view passphrase) {
  auto key = detail::ReadArmoredKey(ffi, armored);
  if (!key) return key.error();
  if (auto st = detail::Unlock(key->get(), passphrase); !st) return st.error();
  return std::move(*key);
}

// The same for a signer: a revoked or expired key is refused for that cause before its
// passphrase is tried (decryption still opens old mail with such a key).
base::Result<Key> ReadSigner(Ffi& ffi, std::string_view armored, std::string_view passphrase) {
  auto key = detail::ReadArmoredKey(ffi, armored);
  if (!key) return key.error();
  if (auto cause = detail::UnusableCause(key->get(), "sign"))
    return base::MakeError("sealkit: cannot sign message, " + std::string(*cause));
  if (auto st = detail::Unlock(key->get(), passphrase); !st) return st.error();
  return std::move(*key);
}

// A null signer gives an unsigned message. Otherwise the signer must already be unlocked in this
// same context, and its signature goes inside the encrypted data.
base::Result<std::string> Encrypt(Ffi& ffi, const Ring& recipients, rnp_key_handle_t signer,
                                  std::string_view plaintext) {
  detail::Input in = detail::MemoryInput(plaintext);
  detail::Output out = detail::MemoryOutput();
  if (!in || !out) return base::MakeError("openpgp: cannot create streams");
  rnp_op_encrypt_t op = nullptr;
  if (rnp_result_t rc = rnp_op_encrypt_create(&op, ffi.get(), in.get(), out.get()); rc != RNP_SUCCESS)
    return base::MakeError("openpgp: " + detail::RnpText(rc));
  // Declared after the streams, so the operation is destroyed before the input and output it works
  // on.
  std::unique_ptr<rnp_op_encrypt_st, decltype(&rnp_op_encrypt_destroy)> guard(op, rnp_op_encrypt_destroy);
  std::set<std::string> added;
  for (const auto& key : recipients.keys) {
    // insert reports false for a fingerprint already seen, so a key listed twice becomes one
    // recipient.
    if (!added.insert(detail::FingerprintOf(key.get())).second) continue;
    // Asked before RNP is, so that an expired or revoked key is reported with its cause and key
    // id. One such recipient stops the whole message.
    if (auto cause = detail::UnusableCause(key.get(), "encrypt"))
      return base::MakeError("sealkit: cannot encrypt to key " + detail::KeyIdOf(key.get()) + ", " +
                             std::string(*cause));
    if (rnp_result_t rc = rnp_op_encrypt_add_recipient(op, key.get()); rc != RNP_SUCCESS)
      return base::MakeError("openpgp: cannot encrypt to key " + detail::KeyIdOf(key.get()) + ": " +
                             detail::RnpText(rc));
  }
  rnp_result_t rc = rnp_op_encrypt_set_cipher(op, "AES256");
  // Without AEAD, RNP writes CFB data with a modification detection code, the form that
  // DecryptAndVerify accepts as integrity protected.
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_aead(op, "None");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_compression(op, "Uncompressed", 0);
  // An empty name and a zero time keep file details out of the message.
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_file_name(op, "");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_file_mtime(op, 0);
  if (rc == RNP_SUCCESS && signer) {
    rc = rnp_op_encrypt_set_hash(op, "SHA256");
    if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_add_signature(op, signer, nullptr);
  }
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_execute(op);
  if (rc != RNP_SUCCESS) return base::MakeError("openpgp: " + detail::RnpText(rc));
  return ArmorWithType(detail::OutputBytes(out.get()), "PGP MESSAGE");
}

// Gives RNP the binary body. Unlike SignatureBytes, it does not compare the block type or look at
// what follows the block.
base::Result<std::string> MessageBytes(std::string_view armored) {
  auto block = Unarmor(armored);
  if (!block) return block.error();
  return std::move(block->body);
}

// Decrypts with the unlocked private keys of the context. With a verify ring, the first
// signature counts as verified when one of the ring's keys made it and it checks out; an
// expired signature counts (decryption verifies with verify time 0).
base::Result<DecryptedMessage> DecryptAndVerify(Ffi& ffi, std::string_view message, const Ring* verify) {
  detail::Input in = detail::MemoryInput(message);
  detail::Output out = detail::MemoryOutput();
  if (!in || !out) return base::MakeError("openpgp: cannot create streams");
  rnp_op_verify_t raw = nullptr;
  if (rnp_result_t rc = rnp_op_verify_create(&raw, ffi.get(), in.get(), out.get()); rc != RNP_SUCCESS)
    return base::MakeError("openpgp: " + detail::RnpText(rc));
  VerifyOp op(raw);
  // Without this flag, a bad signature or an unknown signer would make execute fail and the
  // decrypted text would be lost. The signature is judged separately below.
  rnp_op_verify_set_flags(raw, RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT);
  if (rnp_result_t rc = rnp_op_verify_execute(raw); rc != RNP_SUCCESS)
    return base::MakeError("openpgp: " + detail::RnpText(rc));

  // Only integrity-protected data is accepted: unprotected CFB data can be altered unseen.
  char* mode = nullptr;
  // Starts as false, so a message gets through only when RNP positively reports valid protection.
  bool valid = false;
  rnp_op_verify_get_protection_info(raw, &mode, nullptr, &valid);
  const std::string protection = detail::TakeBuffer(mode);
  // Tested first to give data that was never encrypted, such as a message that is only signed, its
  // own error.
  if (protection == "none") return base::MakeError("openpgp: message is not encrypted");
  if (!valid) return base::MakeError("openpgp: message is not integrity protected");

  DecryptedMessage result;
  result.Message = detail::OutputBytes(out.get());
  size_t count = 0;
  rnp_op_verify_get_signature_count(raw, &count);
  // Says only that a signature is present. It is set without a ring too, and for signatures that
  // do not check out.
  result.IsSigned = count > 0;
  if (verify && count > 0) {
    rnp_op_verify_signature_t sig = nullptr;
    // Only the signature at index 0 is judged, even when the message carries several.
    if (rnp_op_verify_get_signature_at(raw, 0, &sig) == RNP_SUCCESS) {
      const rnp_result_t status = rnp_op_verify_signature_get_status(sig);
      rnp_signature_handle_t handle = nullptr;
      std::string signer;
      if (rnp_op_verify_signature_get_handle(sig, &handle) == RNP_SUCCESS) {
        char* id = nullptr;
        if (rnp_signature_get_keyid(handle, &id) == RNP_SUCCESS) signer = detail::TakeBuffer(id);
        // The id has been copied into signer by now, so the handle is no longer needed.
        rnp_signature_handle_destroy(handle);
      }
      // A good status alone is not enough: the context also holds the private key used for
      // decryption, and a signature by that key could check out without the key being in the ring.
      result.HasVerifiedSignature = verify->key_ids.contains(signer) &&
                                    (status == RNP_SUCCESS || status == RNP_ERROR_SIGNATURE_EXPIRED);
    }
  }
  return result;
}

struct DetachedCheck {
  // Starts as a failure, so each early return in CheckDetached already means an invalid signature
  // with no signer.
  rnp_result_t status = RNP_ERROR_SIGNATURE_INVALID;
  bool signer_found = false;
};

DetachedCheck CheckDetached(Ffi& ffi, std::string_view data, std::string_view signature, std::int64_t clock) {
  DetachedCheck check;
  // RNP takes a timestamp of 0 as a return to the system clock, so values of 0 or less become 1.
  // The setting stays in the context until the next call replaces it.
  rnp_set_timestamp(ffi.get(), static_cast<uint64_t>(clock > 0 ? clock : 1));
  detail::Input in = detail::MemoryInput(data);
  detail::Input sig_in = detail::MemoryInput(signature);
  rnp_op_verify_t raw = nullptr;
  if (!in || !sig_in || rnp_op_verify_detached_create(&raw, ffi.get(), in.get(), sig_in.get()) != RNP_SUCCESS)
    return check;
  VerifyOp op(raw);
  rnp_op_verify_execute(raw);  // the outcome is read from the signature below
  size_t count = 0;
  // No signature leaves the failing defaults in place; with several, only the first one counts.
  if (rnp_op_verify_get_signature_count(raw, &count) != RNP_SUCCESS || count == 0) return check;
  rnp_op_verify_signature_t sig = nullptr;
  if (rnp_op_verify_get_signature_at(raw, 0, &sig) != RNP_SUCCESS) return check;
  check.status = rnp_op_verify_signature_get_status(sig);
  rnp_key_handle_t key = nullptr;
  // Only whether the signer's key is in the context matters, which here means that it came from
  // the ring. The handle is released at once.
  if (rnp_op_verify_signature_get_key(sig, &key) == RNP_SUCCESS && key) {
    check.signer_found = true;
    rnp_key_handle_destroy(key);
  }
  return check;
}

// Checks at t + 2 days so that a signature made ahead of the verifier's clock passes; a
// signature that only counts as expired is checked again at t.
base::Status VerifyDetached(Ffi& ffi, std::string_view data, std::string_view signature, std::int64_t t) {
  // With t = 1000000 the first check runs at 1172800, so a signature made at 1100000 passes. One
  // that expires at 1100000 looks expired there and is checked again at 1000000, where it is still
  // good.
  DetachedCheck check = CheckDetached(ffi, data, signature, t + kClockTolerance);
  if (check.status == RNP_ERROR_SIGNATURE_EXPIRED && check.signer_found && t > 0) {
    const DetachedCheck again = CheckDetached(ffi, data, signature, t);
    if (again.status == RNP_ERROR_SIGNATURE_EXPIRED) return base::MakeError("openpgp: signature expired");
    // Reached, for example, by a signature made after t that expires before t + 2 days: too old
    // for the first check and too new for the second.
    if (again.status != RNP_SUCCESS) return base::MakeError("Invalid signature");
    return {};
  }
  // An expired status gets here with a known signer only when t is 0 or less; no second check is
  // made then and the signature counts as verified.
  const bool verified = check.status == RNP_SUCCESS || check.status == RNP_ERROR_SIGNATURE_EXPIRED;
  if (!check.signer_found || !verified) return base::MakeError("Invalid signature");
  return {};
}

// The detached signature block must be one complete block followed by line ends only.
base::Result<std::string> SignatureBytes(std::string_view armored) {
  auto block = Unarmor(armored);
  // Broken armor, another block type and trailing text all give the same error, so callers cannot
  // tell them apart.
  if (!block || block->type != "PGP SIGNATURE") return base::MakeError(std::string(kExtraData));
  // A trailing CR LF passes, but even a single blank after the block is refused.
  for (char c : armored.substr(block->end))
    if (c != '\r' && c != '\n') return base::MakeError(std::string(kExtraData));
  return std::move(block->body);
}

}  // namespace

std::int64_t GetUnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TrimNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pending = 0;  // blanks and tabs not yet known to end a line
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      // Blanks are written straight away and cut off later if a line end follows; another
      // character resets the count and so keeps them. "a \t\nb " becomes "a\nb".
      ++pending;
      out.push_back(c);
      continue;
    }
    // pending counts characters at the very end of out, so the subtraction cannot go below zero.
    if (c == '\n') out.resize(out.size() - pending);
    pending = 0;
    out.push_back(c);
  }
  out.resize(out.size() - pending);
  return out;
}

std::string CanonicalizeAndTrim(std::string_view text) {
  const std::string trimmed = TrimNewlines(text);
  std::string out;
  // Leaves room for one added CR per 32 characters. Text with shorter lines still works, as the
  // string grows when needed.
  out.reserve(trimmed.size() + trimmed.size() / 32);
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // The CR is dropped here and written again with the LF that follows, so CR LF does not become
    // CR CR LF. "a\nb\r\nc" gives "a\r\nb\r\nc", and a CR without LF is kept as it is.
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;  // CR LF -> LF
    if (trimmed[i] == '\n') out.push_back('\r');
    out.push_back(trimmed[i]);
  }
  return out;
}

base::Result<EncryptMessage> EncryptString(std::string_view plaintext, std::string_view public_keys_json) {
  Ffi ffi;
  auto ring = ReadRing(ffi, public_keys_json);
  if (!ring) return ring.error();
  auto armored = Encrypt(ffi, *ring, nullptr, plaintext);
  if (!armored) return armored.error();
  return EncryptMessage{std::move(*armored)};
}

base::Result<EncryptMessage> EncryptAndSignString(std::string_view plaintext, std::string_view public_keys_json,
                                                  std::string_view armored_private_key,
                                                  std::string_view passphrase) {
  Ffi ffi;
  // Recipients are read before the signer, so their errors come first. The signer is not added to
  // them: the sender can open the message later only if a key of theirs is in the list.
  auto ring = ReadRing(ffi, public_keys_json);
  if (!ring) return ring.error();
  auto signer = ReadSigner(ffi, armored_private_key, passphrase);
  if (!signer) return signer.error();
  auto armored = Encrypt(ffi, *ring, signer->get(), plaintext);
  if (!armored) return armored.error();
  return EncryptMessage{std::move(*armored)};
}

base::Result<DecryptedMessage> DecryptString(std::string_view armored_message, std::string_view armored_private_key,
                                             std::string_view passphrase) {
  Ffi ffi;
  auto key = ReadUnlocked(ffi, armored_private_key, passphrase);
  if (!key) return key.error();
  auto message = MessageBytes(armored_message);
  if (!message) return message.error();
  // With no ring to check against, HasVerifiedSignature stays false even for a signed message,
  // while IsSigned is still filled in.
  return DecryptAndVerify(ffi, *message, nullptr);
}

base::Result<DecryptedMessage> DecryptStringWithMultipleKeys(std::string_view armored_message,
                                                             std::string_view private_keys_json,
                                                             std::string_view public_keys_json,
                                                             std::string_view passphrase) {
  auto list = detail::ParseKeyList(private_keys_json);
  if (!list) return list.error();
  if (list->empty()) return base::MakeError("sealkit: no private key to decrypt with");
  // The list is not empty, and each pass either returns or stores an error here, so the final
  // return has the last key's error to give.
  base::Error last;
  for (const auto& element : *list) {
    // Each key gets a context of its own, so one key's failure leaves nothing behind.
    Ffi ffi;
    auto key = detail::ReadBase64ArmoredKey(ffi, element);
    if (!key) {
      last = key.error();
      continue;
    }
    if (auto st = detail::Unlock(key->get(), passphrase); !st) {
      last = st.error();
      continue;
    }
    auto message = MessageBytes(armored_message);
    // Damaged armor would fail with the other keys too, so it ends the search at once. It is
    // noticed only after a key has been unlocked; until then, key errors are what the caller sees.
    if (!message) return message.error();
    std::optional<Ring> verify;
    if (!public_keys_json.empty()) {
      // Read again for each private key, because handles from one context cannot serve in another.
      // An error in the public list also ends the search.
      auto ring = ReadRing(ffi, public_keys_json);
      if (!ring) return ring.error();
      verify = std::move(*ring);
    }
    auto result = DecryptAndVerify(ffi, *message, verify ? &*verify : nullptr);
    if (result) return result;
    last = result.error();
  }
  return last;
}

base::Result<std::string> SignCleartextMessageArmored(std::string_view armored_private_key,
                                                      std::string_view passphrase, std::string_view text,
                                                      bool clear_sign) {
  Ffi ffi;
  auto key = ReadSigner(ffi, armored_private_key, passphrase);
  if (!key) return key.error();
  // This form is what gets signed and, with clear_sign, also what is printed, so the text shown is
  // the text the signature covers.
  const std::string canonical = CanonicalizeAndTrim(text);

  detail::Input in = detail::MemoryInput(canonical);
  detail::Output out = detail::MemoryOutput();
  if (!in || !out) return base::MakeError("openpgp: cannot create streams");
  rnp_op_sign_t op = nullptr;
  if (rnp_result_t rc = rnp_op_sign_detached_create(&op, ffi.get(), in.get(), out.get()); rc != RNP_SUCCESS)
    return base::MakeError("openpgp: " + detail::RnpText(rc));
  std::unique_ptr<rnp_op_sign_st, decltype(&rnp_op_sign_destroy)> guard(op, rnp_op_sign_destroy);
  rnp_result_t rc = rnp_op_sign_set_hash(op, "SHA512");
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_add_signature(op, key->get(), nullptr);
  // Given its own message, before the general check below would turn it into a plain RNP error
  // text.
  if (rc == RNP_ERROR_NO_SUITABLE_KEY) return base::MakeError("sealkit: cannot sign message, unable to unlock signer key");
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_execute(op);
  if (rc != RNP_SUCCESS) return base::MakeError("openpgp: " + detail::RnpText(rc));
  std::string armored = ArmorWithType(detail::OutputBytes(out.get()), "PGP SIGNATURE");
  if (!clear_sign) return armored;
  // The CR LF between the text and the signature block only separates them; it is not part of the
  // signed data.
  return "-----BEGIN PGP SIGNED MESSAGE-----\r\nHash:SHA512\r\n\r\n" + canonical + "\r\n" + armored;
}

base::Result<std::string> VerifyCleartextMessageAt(std::string_view public_keys_json, std::string_view text,
                                                   std::string_view armored_signature, std::int64_t verify_time) {
  Ffi ffi;
  auto ring = ReadRing(ffi, public_keys_json);
  if (!ring) return ring.error();
  auto signature = SignatureBytes(armored_signature);
  if (!signature) return signature.error();
  std::string canonical = CanonicalizeAndTrim(text);
  if (auto st = VerifyDetached(ffi, canonical, *signature, verify_time); !st) return st.error();
  // Returns the bytes that were actually checked, which can differ from the caller's text in line
  // ends and trailing blanks.
  return canonical;
}

// A signature that does not verify comes back as an error, not as false, so callers must test the
// result itself and not just its value.
base::Result<bool> VerifyCleartextMessageArmored(std::string_view public_keys_json, std::string_view text,
                                                 std::string_view armored_signature) {
  auto verified = VerifyCleartextMessageAt(public_keys_json, text, armored_signature, GetUnixTime());
  if (!verified) return verified.error();
  return true;
}

base::Result<std::string> SignMessage(std::string_view text, std::string_view armored_private_key,
                                      std::string_view passphrase) {
  base::log::Info("SignMessage.Exec");
  // Logs the length only; the text itself stays out of the log.
  base::log::Info("len(rawMessageBody)", text.size());
  auto signature = SignCleartextMessageArmored(armored_private_key, passphrase, text, false);
  if (!signature) return signature.error();
  base::log::Info("SignMessage successful.");
  return signature;
}

}  // namespace qvx::crypto
