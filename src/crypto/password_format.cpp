/*
 * Encrypts text under a password and opens it again. Encryption draws a salt, derives the key,
 * seals the text under a random nonce, and puts the version line and salt in front; the armor
 * functions wrap that payload. Decryption peels off the same parts in order and derives the key
 * from the salt it finds. Both directions share one version line, fixed at first use, so a payload
 * opens only where the same domain is set. Failures travel back as error results.
 */
#include "crypto/password_format.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "crypto/armor.hpp"

namespace qvx::crypto {
namespace {

constexpr std::string_view kDefaultDomain = "m.quorvex.example";
constexpr std::size_t kDomainSize = 17;
constexpr std::size_t kSaltSize = 16;

// Reports the oldest queued error and empties the rest of the queue, so a later failure is not
// described by a stale entry.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// RAND_bytes signals success with 1 alone; zero and negative values both count as failure.
base::Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return base::MakeError(OpenSslError());
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Wipes a derived key when it leaves scope.
struct Wipe {
  // A reference, so the guard must be declared after the string it wipes and is then destroyed
  // before it. The cipher object holds its own copy of the key, which its destructor wipes.
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

const std::string& QvxVersionLine() {
  static const std::string line = [] {
    std::string domain = base::Setting("QVX_MESSAGE_DOMAIN", kDefaultDomain);
    // A line break inside the domain would end the version line early, since DecryptPayload cuts
    // at the first LF. With 17 bytes of domain and "/v1" plus LF the line has 21 bytes.
    if (domain.size() != kDomainSize || domain.find_first_of("\r\n") != std::string::npos) {
      base::log::Warning("QVX_MESSAGE_DOMAIN must be 17 bytes on one line; using", kDefaultDomain);
      domain = kDefaultDomain;
    }
    return domain + "/v1\n";
  }();
  return line;
}

base::Result<std::string> DeriveMessageKey(std::string_view password, std::string_view salt) {
  std::string key(32, '\0');
  // The memory cost is in KiB: 65536 is 64 MiB. The payload does not record these parameters, so
  // changing one yields other keys and existing messages no longer open.
  const int rc = argon2id_hash_raw(/*t_cost=*/1, /*m_cost=*/65536, /*parallelism=*/4, password.data(),
                                   password.size(), salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return base::MakeError(std::string("argon2: ") + argon2_error_message(rc));
  return key;
}

ChaCha20Poly1305::~ChaCha20Poly1305() { OPENSSL_cleanse(key_.data(), key_.size()); }

// The constructor is private, so a new cipher object starts here with its key length checked.
base::Result<ChaCha20Poly1305> NewChaCha20Poly1305(std::string_view key) {
  if (key.size() != ChaCha20Poly1305::kKeySize) return base::MakeError("chacha20poly1305: bad key length");
  return ChaCha20Poly1305(key);
}

base::Result<std::string> ChaCha20Poly1305::Seal(std::string_view key, std::string_view nonce, std::string_view aad,
                                                 std::string_view plaintext) {
  if (key.size() != kKeySize) return base::MakeError("chacha20poly1305: bad key length");
  if (nonce.size() != kNonceSize) return base::MakeError("chacha20poly1305: bad nonce length");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The ciphertext is as long as the plaintext and the tag follows it: 100 bytes in, 116 out.
  std::string out(plaintext.size() + kTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int fin = 0;
  // The chain stops at the first failing step, and the order is fixed: key and nonce, associated
  // data, text, final, then the tag, which exists only after the final call. A null output pointer
  // marks the bytes as associated data.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, U(key), U(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, o + plaintext.size()) != 1)
    return base::MakeError("chacha20poly1305: " + OpenSslError());
  return out;
}

base::Result<std::string> ChaCha20Poly1305::Open(std::string_view key, std::string_view nonce, std::string_view aad,
                                                 std::string_view sealed) {
  if (key.size() != kKeySize) return base::MakeError("chacha20poly1305: bad key length");
  if (nonce.size() != kNonceSize) return base::MakeError("chacha20poly1305: bad nonce length");
  // Input too short to hold a tag gives the same error as a wrong password.
  if (sealed.size() < kTagSize) return base::MakeError(std::string(kErrInvalidDataOrPassword));
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  // A copy, because the control call takes a pointer to non-const data.
  std::string tag(sealed.substr(ciphertext.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(ciphertext.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int fin = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, U(key), U(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), o, &len, U(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1)
    return base::MakeError("chacha20poly1305: " + OpenSslError());
  // The tag is compared here, after out has already been filled. On a mismatch those unverified
  // bytes are wiped and not returned, and the OpenSSL queue is cleared because the fixed message
  // replaces its text.
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return base::MakeError(std::string(kErrInvalidDataOrPassword));
  }
  return out;
}

base::Result<std::string> ChaCha20Poly1305::Encrypt(std::string_view plaintext) const {
  // A nonce must not repeat under one key, so each call draws a new one. Five bytes of plaintext
  // become 12 + 5 + 16 = 33.
  auto nonce = RandomBytes(kNonceSize);
  if (!nonce) return base::MakeError("couldn't read nonce: " + nonce.error().message);
  auto sealed = Seal(key_, *nonce, {}, plaintext);
  if (!sealed) return sealed.error();
  return *nonce + *sealed;
}

base::Result<std::string> ChaCha20Poly1305::Decrypt(std::string_view sealed) const {
  // Covers just a missing nonce; 12 to 27 bytes pass here and fail in Open for lack of a full tag.
  if (sealed.size() < kNonceSize) return base::MakeError("cipher text is too short");
  return Open(key_, sealed.substr(0, kNonceSize), {}, sealed.substr(kNonceSize));
}

base::Result<std::string> EncryptPayload(std::string_view password, std::string_view plaintext) {
  // A new salt for each message gives the same password a different key each time.
  auto salt = RandomBytes(kSaltSize);
  if (!salt) return salt.error();
  auto key = DeriveMessageKey(password, *salt);
  if (!key) return key.error();
  Wipe wipe{*key};
  auto cipher = NewChaCha20Poly1305(*key);
  if (!cipher) return cipher.error();
  auto sealed = cipher->Encrypt(plaintext);
  if (!sealed) return sealed.error();
  std::string payload;
  // 23 is the salt line: 16 bytes make 22 unpadded Base64 characters, plus the LF.
  payload.reserve(QvxVersionLine().size() + 23 + sealed->size());
  payload.append(QvxVersionLine()).append(base::Base64EncodeRaw(*salt)).append("\n").append(*sealed);
  return payload;
}

// The password comes first here and second in the armor functions; both are string views, so
// swapped arguments still compile.
base::Result<std::string> DecryptPayload(std::string_view password, std::string_view payload) {
  const std::size_t first = payload.find('\n');
  if (first == std::string_view::npos) return base::MakeError("EOF");
  if (payload.substr(0, first + 1) != QvxVersionLine()) return base::MakeError("expected qvx version string");
  payload.remove_prefix(first + 1);

  // Only the first two LFs separate parts. The sealed bytes after them are binary and may contain
  // LF themselves.
  const std::size_t second = payload.find('\n');
  if (second == std::string_view::npos) return base::MakeError("malformed binary data");
  std::string salt_text;
  // Dropping CR lets a salt line that ends in CR LF decode under the strict decoder.
  for (char c : payload.substr(0, second))
    if (c != '\r' && c != '\n') salt_text.push_back(c);
  payload.remove_prefix(second + 1);
  auto salt = base::Base64DecodeRawStrict(salt_text);
  if (!salt) return base::MakeError("illegal base64 data in salt");
  if (salt->size() != kSaltSize) return base::MakeError("malformed binary data");

  auto key = DeriveMessageKey(password, *salt);
  if (!key) return key.error();
  Wipe wipe{*key};
  auto cipher = NewChaCha20Poly1305(*key);
  if (!cipher) return cipher.error();
  return cipher->Decrypt(payload);
}

base::Result<std::string> EncryptStringToArmor(std::string_view plaintext, std::string_view password) {
  auto payload = EncryptPayload(password, plaintext);
  if (!payload) return payload.error();
  // With no headers the blank line directly follows the BEGIN line.
  return ArmorWithHeaders(*payload, kQvxMessageBlockType, {});
}

base::Result<std::string> DecryptArmorToBinary(std::string_view armored, std::string_view password) {
  auto block = Unarmor(armored);
  if (!block) return block.error();
  // Damage that the armor's CRC does not report, like a wrong password, is left to the tag check
  // in Open.
  return DecryptPayload(password, block->body);
}

}  // namespace qvx::crypto
