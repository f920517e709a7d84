#pragma once
// The password-based message format "QVX MESSAGE": Argon2id stretches the sender's password
// into a ChaCha20-Poly1305 key; the payload is
//   version line (domain, "/v1", LF) | salt (unpadded Base64) | LF | nonce(12) | ciphertext | tag(16)
// armored without headers. Pure functions, safe from any thread.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvx::crypto {

inline constexpr std::string_view kQvxMessageBlockType = "QVX MESSAGE";
inline constexpr std::string_view kErrInvalidDataOrPassword = "invalid data or password";

// The product's 17-byte domain (QVX_MESSAGE_DOMAIN) followed by "/v1" and LF.
const std::string& QvxVersionLine();

// Argon2id, time cost 1, 64 MiB, 4 lanes, 32-byte output.
base::Result<std::string> DeriveMessageKey(std::string_view password, std::string_view salt);

class ChaCha20Poly1305 {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  ChaCha20Poly1305(const ChaCha20Poly1305&) = default;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = default;
  ~ChaCha20Poly1305();

  // A fresh random nonce followed by the ciphertext and tag.
  base::Result<std::string> Encrypt(std::string_view plaintext) const;
  // Nonce, ciphertext and tag in; "invalid data or password" when the tag does not match.
  base::Result<std::string> Decrypt(std::string_view sealed) const;

  // RFC 8439 AEAD with an explicit nonce and associated data: ciphertext followed by tag.
  static base::Result<std::string> Seal(std::string_view key, std::string_view nonce, std::string_view aad,
                                        std::string_view plaintext);
  static base::Result<std::string> Open(std::string_view key, std::string_view nonce, std::string_view aad,
                                        std::string_view sealed);

 private:
  friend base::Result<ChaCha20Poly1305> NewChaCha20Poly1305(std::string_view key);
  explicit ChaCha20Poly1305(std::string_view key) : key_(key) {}
  std::string key_;
};

// "chacha20poly1305: bad key length" unless the key has 32 bytes.
base::Result<ChaCha20Poly1305> NewChaCha20Poly1305(std::string_view key);

// The armored message ("QVX MESSAGE") of the plaintext under the password.
base::Result<std::string> EncryptStringToArmor(std::string_view plaintext, std::string_view password);
// The plaintext of an armored message; the block type is not checked.
base::Result<std::string> DecryptArmorToBinary(std::string_view armored, std::string_view password);

// The unarmored forms: payload of a plaintext, and plaintext of a payload.
base::Result<std::string> EncryptPayload(std::string_view password, std::string_view plaintext);
base::Result<std::string> DecryptPayload(std::string_view password, std::string_view payload);

}  // namespace qvx::crypto
