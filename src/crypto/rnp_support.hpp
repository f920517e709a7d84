#pragma once
// Internal to the crypto room: thin RAII over librnp. Never include from a public header.
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "crypto/pgp.hpp"

namespace qvx::crypto::detail {

std::string RnpText(rnp_result_t rc);

// One librnp context per operation; its diagnostics go to our debug log when it ends.
class Ffi {
 public:
  Ffi();
  ~Ffi();
  Ffi(const Ffi&) = delete;
  Ffi& operator=(const Ffi&) = delete;
  rnp_ffi_t get() const { return ffi_; }
  bool ok() const { return ffi_ != nullptr; }

 private:
  rnp_ffi_t ffi_ = nullptr;
  int log_fd_ = -1;
};

struct KeyDeleter {
  void operator()(rnp_key_handle_st* k) const { rnp_key_handle_destroy(k); }
};
using Key = std::unique_ptr<rnp_key_handle_st, KeyDeleter>;

struct InputDeleter {
  void operator()(rnp_input_st* i) const { rnp_input_destroy(i); }
};
using Input = std::unique_ptr<rnp_input_st, InputDeleter>;

struct OutputDeleter {
  void operator()(rnp_output_st* o) const { rnp_output_destroy(o); }
};
using Output = std::unique_ptr<rnp_output_st, OutputDeleter>;

// A string owned by librnp.
std::string TakeBuffer(char* buf);

Input MemoryInput(std::string_view data);
Output MemoryOutput();
std::string OutputBytes(rnp_output_t out);

// Reads exactly one key (primary with its subkeys) from binary OpenPGP data.
base::Result<Key> ReadKey(Ffi& ffi, std::string_view binary);
// De-armors a key and reads it: valid armor as it is (any header lines), other text after
// the repair of pasted keys.
base::Result<Key> ReadArmoredKey(Ffi& ffi, std::string_view armored);
// Decodes a key-list element (standard Base64 of an armored key) and reads it.
base::Result<Key> ReadBase64ArmoredKey(Ffi& ffi, std::string_view element);
// Reads a JSON list of strings ("null" counts as empty).
base::Result<std::vector<std::string>> ParseKeyList(std::string_view json);

bool HasSecret(rnp_key_handle_t key);
std::vector<Key> Subkeys(rnp_key_handle_t key);
std::string KeyIdOf(rnp_key_handle_t key);
std::string FingerprintOf(rnp_key_handle_t key);
// The key ids of the primary key and its subkeys.
std::set<std::string> KeyIds(rnp_key_handle_t key);

// Lock state of a private key; errors for a public key.
base::Result<bool> IsLocked(rnp_key_handle_t key);
base::Result<bool> IsUnlocked(rnp_key_handle_t key);
// Removes the passphrase protection of the primary key and every subkey (this context only).
base::Status Unlock(rnp_key_handle_t key, std::string_view passphrase);
// Protects the primary key and every subkey: AES-256, iterated and salted SHA-256 S2K.
base::Status Lock(rnp_key_handle_t key, std::string_view passphrase);

// Why the key cannot serve now: "revoked" or "expired" (kKeyRevoked, kKeyExpired) for the
// primary key, or, with a usage ("sign", "encrypt") that the primary key leaves to its
// subkeys, for every subkey that has it. nullopt when neither stands in the way.
std::optional<std::string_view> UnusableCause(rnp_key_handle_t key, const char* usage);

base::Result<std::string> ExportKey(rnp_key_handle_t key, bool secret);

}  // namespace qvx::crypto::detail
