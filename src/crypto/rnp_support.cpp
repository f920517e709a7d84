/*
 * Wraps librnp for work on OpenPGP keys: it opens a context with a log, reads a key into it,
 * inspects, locks and unlocks the key and exports it as bytes. The readers stack: Base64 text
 * decodes to armor, armor to binary, and ReadKey imports the binary and picks out its one primary
 * key. Key handles belong to the context they were read into, so an Ffi must outlive each Key
 * taken from it. Locking and unlocking change the primary key and its secret subkeys together, and
 * only in that context.
 */
#include "crypto/rnp_support.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "crypto/armor.hpp"

namespace qvx::crypto::detail {

// Lower-cases by ASCII arithmetic, so the locale has no influence and other bytes pass through.
std::string RnpText(rnp_result_t rc) {
  std::string text = rnp_result_to_string(rc);
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

Ffi::Ffi() {
  // A failed creation leaves ffi_ null, which ok() reports; test that before using get().
  if (rnp_ffi_create(&ffi_, "GPG", "GPG") != RNP_SUCCESS) {
    ffi_ = nullptr;
    return;
  }
  // librnp writes its diagnostics to a descriptor; keep them for our debug log. librnp closes
  // the descriptor it is given when the context goes, so it gets a duplicate of ours: ours is
  // read and closed here, after it.
  log_fd_ = memfd_create("rnp-log", MFD_CLOEXEC);
  // The log is optional: without a descriptor the context still works, and the destructor has
  // nothing to read.
  if (log_fd_ < 0) return;
  const int given = fcntl(log_fd_, F_DUPFD_CLOEXEC, 0);
  if (given < 0 || rnp_ffi_set_log_fd(ffi_, given) != RNP_SUCCESS) {
    // librnp owns the duplicate only once it has accepted it, so a refused one is closed here.
    // Setting log_fd_ back to -1 keeps the destructor from closing ours a second time.
    if (given >= 0) close(given);
    close(log_fd_);
    log_fd_ = -1;
  }
}

Ffi::~Ffi() {
  if (ffi_) rnp_ffi_destroy(ffi_);
  if (log_fd_ >= 0) {
    const off_t size = lseek(log_fd_, 0, SEEK_END);
    if (size > 0) {
      // Only the first 64 KiB are logged: 70000 bytes of diagnostics give 65536 and the rest is
      // dropped.
      std::string text(static_cast<std::size_t>(std::min<off_t>(size, 64 * 1024)), '\0');
      const ssize_t n = pread(log_fd_, text.data(), text.size(), 0);
      if (n > 0) {
        // pread may return less than asked for; cutting to n keeps the zero filler out of the log.
        text.resize(static_cast<std::size_t>(n));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        base::log::Debug("rnp:", text);
      }
    }
    close(log_fd_);
  }
}

// Copies up to the first NUL, then frees the buffer, so buf must not be used afterwards. This
// suits text such as ids and JSON, not binary output. Null gives an empty string.
std::string TakeBuffer(char* buf) {
  if (!buf) return {};
  std::string s(buf);
  rnp_buffer_destroy(buf);
  return s;
}

Input MemoryInput(std::string_view data) {
  rnp_input_t in = nullptr;
  if (data.empty()) {
    // librnp refuses a memory input of no bytes, yet empty data is a valid thing to sign,
    // verify or encrypt: a stream that is at its end from the start stands in for it.
    auto at_end = [](void*, void*, size_t, size_t* read) {
      *read = 0;
      // True with zero bytes read means end of stream; false would report a read error.
      return true;
    };
    auto nothing_to_close = [](void*) {};
    if (rnp_input_from_callback(&in, at_end, nothing_to_close, nullptr) != RNP_SUCCESS) return nullptr;
    return Input(in);
  }
  // With false, librnp reads the caller's bytes in place, so data must stay alive as long as the
  // returned Input.
  if (rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(data.data()), data.size(), false) != RNP_SUCCESS)
    return nullptr;
  return Input(in);
}

Output MemoryOutput() {
  rnp_output_t out = nullptr;
  if (rnp_output_to_memory(&out, 0) != RNP_SUCCESS) return nullptr;
  return Output(out);
}

std::string OutputBytes(rnp_output_t out) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  // With false, the buffer stays the property of the output, so it is copied and not freed here. A
  // failure and an output without bytes both give an empty string.
  if (rnp_output_memory_get_buf(out, &buf, &len, false) != RNP_SUCCESS || !buf) return {};
  return std::string(reinterpret_cast<const char*>(buf), len);
}

// Imports all the data holds, then looks up the reported fingerprints to get handles and keeps the
// primaries. Exactly one must remain: two separate keys are refused, while subkeys come along with
// their primary.
base::Result<Key> ReadKey(Ffi& ffi, std::string_view binary) {
  if (!ffi.ok()) return base::MakeError("openpgp: cannot create context");
  Input in = MemoryInput(binary);
  if (!in) return base::MakeError("openpgp: cannot read key data");
  char* results = nullptr;
  const rnp_result_t rc =
      rnp_import_keys(ffi.get(), in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, &results);
  // Taken before the result code is tested, so the buffer is freed on the error paths too.
  const std::string json_text = TakeBuffer(results);
  if (rc == RNP_ERROR_EOF || rc == RNP_ERROR_BAD_FORMAT || rc == RNP_ERROR_NOT_ENOUGH_DATA) {
    return base::MakeError("sealkit: the key does not contain any entity");
  }
  if (rc != RNP_SUCCESS) return base::MakeError("openpgp: " + RnpText(rc));
  std::vector<Key> primaries;
  std::set<std::string> seen;
  // Without exceptions, bad JSON yields a discarded value, which is not an object and so ends in
  // the no-entity error below.
  const auto parsed = nlohmann::json::parse(json_text, nullptr, false);
  if (parsed.is_object() && parsed.contains("keys") && parsed["keys"].is_array()) {
    for (const auto& k : parsed["keys"]) {
      if (!k.contains("fingerprint") || !k["fingerprint"].is_string()) continue;
      const std::string fp = k["fingerprint"].get<std::string>();
      rnp_key_handle_t handle = nullptr;
      if (rnp_locate_key(ffi.get(), "fingerprint", fp.c_str(), &handle) != RNP_SUCCESS || !handle) continue;
      // Takes ownership at once, so the handle of a subkey or a repeated key is destroyed at the
      // end of this pass.
      Key key(handle);
      bool primary = false;
      rnp_key_is_primary(handle, &primary);
      // If the results name one fingerprint twice, the set lets only the first through, so a
      // repeated key does not count as too many entities.
      if (primary && seen.insert(fp).second) primaries.push_back(std::move(key));
    }
  }
  if (primaries.empty()) return base::MakeError("sealkit: the key does not contain any entity");
  if (primaries.size() > 1) return base::MakeError("sealkit: the key contains too many entities");
  return std::move(primaries.front());
}

base::Result<Key> ReadArmoredKey(Ffi& ffi, std::string_view armored) {
  // Valid armor is read as it is, whatever its header lines (other tools write several
  // Comment lines); only text that does not read as armor goes through the repair.
  auto block = Unarmor(armored);
  // This result replaces the first one, so the error returned below is that of the repaired text.
  if (!block) block = Unarmor(FormatInvalidArmoredKey(armored));
  if (!block) return block.error();
  return ReadKey(ffi, block->body);
}

base::Result<Key> ReadBase64ArmoredKey(Ffi& ffi, std::string_view element) {
  auto armored = base::Base64Decode(element);
  if (!armored) return base::MakeError("illegal base64 data in key list");
  return ReadArmoredKey(ffi, *armored);
}

// ["a","b"] gives two entries and null gives none, but ["a",1] fails as a whole instead of
// returning the first entry.
base::Result<std::vector<std::string>> ParseKeyList(std::string_view json) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::MakeError(e.what());
  }
  std::vector<std::string> out;
  if (parsed.is_null()) return out;
  if (!parsed.is_array()) return base::MakeError("json: cannot read key list: not an array of strings");
  for (const auto& item : parsed) {
    if (!item.is_string()) return base::MakeError("json: cannot read key list: not an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool HasSecret(rnp_key_handle_t key) {
  bool secret = false;
  // A failed query counts as no secret, so callers treat the key as public.
  return rnp_key_have_secret(key, &secret) == RNP_SUCCESS && secret;
}

std::vector<Key> Subkeys(rnp_key_handle_t key) {
  std::vector<Key> out;
  size_t count = 0;
  if (rnp_key_get_subkey_count(key, &count) != RNP_SUCCESS) return out;
  for (size_t i = 0; i < count; ++i) {
    rnp_key_handle_t sub = nullptr;
    // A subkey that cannot be fetched is left out, so the list may be shorter than count.
    if (rnp_key_get_subkey_at(key, i, &sub) == RNP_SUCCESS && sub) out.emplace_back(sub);
  }
  return out;
}

std::string KeyIdOf(rnp_key_handle_t key) {
  char* id = nullptr;
  if (rnp_key_get_keyid(key, &id) != RNP_SUCCESS) return {};
  return TakeBuffer(id);
}

std::string FingerprintOf(rnp_key_handle_t key) {
  char* fp = nullptr;
  if (rnp_key_get_fprint(key, &fp) != RNP_SUCCESS) return {};
  return TakeBuffer(fp);
}

std::set<std::string> KeyIds(rnp_key_handle_t key) {
  std::set<std::string> ids{KeyIdOf(key)};
  for (const auto& sub : Subkeys(key)) ids.insert(KeyIdOf(sub.get()));
  return ids;
}

namespace {

// A passphrase copy with a terminating NUL for librnp, wiped when it goes.
struct Secret {
  std::string text;
  explicit Secret(std::string_view s) : text(s) {}
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
  const char* c_str() const { return text.c_str(); }
};

bool Protected(rnp_key_handle_t key) {
  bool p = false;
  return rnp_key_is_protected(key, &p) == RNP_SUCCESS && p;
}

}  // namespace

// True only if the primary and every subkey with a secret part are protected. A mixed key, say a
// protected primary with one open subkey, is false here and in IsUnlocked too, so both Lock and
// Unlock refuse it.
base::Result<bool> IsLocked(rnp_key_handle_t key) {
  if (!HasSecret(key)) return base::MakeError("sealkit: a public key cannot be locked");
  if (!Protected(key)) return false;
  for (const auto& sub : Subkeys(key))
    if (HasSecret(sub.get()) && !Protected(sub.get())) return false;
  return true;
}

// Not the negation of IsLocked: a single protected secret part is enough for false.
base::Result<bool> IsUnlocked(rnp_key_handle_t key) {
  if (!HasSecret(key)) return base::MakeError("sealkit: a public key cannot be unlocked");
  if (Protected(key)) return false;
  for (const auto& sub : Subkeys(key))
    if (HasSecret(sub.get()) && Protected(sub.get())) return false;
  return true;
}

base::Status Unlock(rnp_key_handle_t key, std::string_view passphrase) {
  auto locked = IsLocked(key);
  if (!locked) return locked.error();
  if (!*locked) return base::MakeError("sealkit: key is not locked");
  const Secret pass(passphrase);
  if (rnp_result_t rc = rnp_key_unprotect(key, pass.c_str()); rc != RNP_SUCCESS)
    return base::MakeError("sealkit: error in unlocking key: " + RnpText(rc));
  // The subkeys carry their own protection, so opening the primary does not open them. An error
  // here returns at once, with the parts handled before it already open in this context.
  for (const auto& sub : Subkeys(key)) {
    if (!HasSecret(sub.get()) || !Protected(sub.get())) continue;
    if (rnp_result_t rc = rnp_key_unprotect(sub.get(), pass.c_str()); rc != RNP_SUCCESS)
      return base::MakeError("sealkit: error in unlocking sub key: " + RnpText(rc));
  }
  auto unlocked = IsUnlocked(key);
  if (!unlocked) return unlocked.error();
  if (!*unlocked) return base::MakeError("sealkit: unable to unlock key");
  return {};
}

base::Status Lock(rnp_key_handle_t key, std::string_view passphrase) {
  auto unlocked = IsUnlocked(key);
  if (!unlocked) return unlocked.error();
  if (!*unlocked) return base::MakeError("sealkit: key is not unlocked");
  // One passphrase goes to the primary and its secret subkeys, since Unlock tries a single one on
  // them all.
  const Secret pass(passphrase);
  constexpr size_t kS2kCount = 65536;
  if (rnp_result_t rc = rnp_key_protect(key, pass.c_str(), "AES256", "CFB", "SHA256", kS2kCount); rc != RNP_SUCCESS)
    return base::MakeError("sealkit: error in locking key: " + RnpText(rc));
  for (const auto& sub : Subkeys(key)) {
    if (!HasSecret(sub.get())) continue;
    if (rnp_result_t rc = rnp_key_protect(sub.get(), pass.c_str(), "AES256", "CFB", "SHA256", kS2kCount);
        rc != RNP_SUCCESS)
      return base::MakeError("sealkit: error in locking sub key: " + RnpText(rc));
  }
  // Reads the state back from librnp, so success means that the secret parts really show as
  // protected.
  auto locked = IsLocked(key);
  if (!locked) return locked.error();
  if (!*locked) return base::MakeError("sealkit: unable to lock key");
  return {};
}

namespace {

// Takes a librnp yes/no query such as rnp_key_is_revoked; a query that fails counts as no.
bool Flag(rnp_result_t (*ask)(rnp_key_handle_t, bool*), rnp_key_handle_t key) {
  bool value = false;
  return ask(key, &value) == RNP_SUCCESS && value;
}

bool Allows(rnp_key_handle_t key, const char* usage) {
  bool value = false;
  return rnp_key_allows_usage(key, usage, &value) == RNP_SUCCESS && value;
}

}  // namespace

std::optional<std::string_view> UnusableCause(rnp_key_handle_t key, const char* usage) {
  // The primary's own state comes first, because its subkeys depend on it. A null usage ends after
  // these two checks.
  if (Flag(rnp_key_is_revoked, key)) return kKeyRevoked;
  if (Flag(rnp_key_is_expired, key)) return kKeyExpired;
  if (!usage || Allows(key, usage)) return std::nullopt;
  // The primary key leaves the usage to its subkeys: the cause is theirs when none is left.
  bool revoked = false;
  bool expired = false;
  for (const auto& sub : Subkeys(key)) {
    if (!Allows(sub.get(), usage)) continue;
    if (Flag(rnp_key_is_revoked, sub.get())) {
      revoked = true;
    } else if (Flag(rnp_key_is_expired, sub.get())) {
      expired = true;
    } else {
      // One usable subkey is enough, whatever state the others are in.
      return std::nullopt;
    }
  }
  // Revocation wins over expiry: one revoked and one expired encryption subkey give kKeyRevoked.
  if (revoked) return kKeyRevoked;
  if (expired) return kKeyExpired;
  // Reached when no subkey has the usage either, so nullopt does not prove that the key can serve
  // it.
  return std::nullopt;
}

base::Result<std::string> ExportKey(rnp_key_handle_t key, bool secret) {
  Output out = MemoryOutput();
  if (!out) return base::MakeError("openpgp: cannot create output");
  // No armor flag is set, so the export is binary.
  const uint32_t flags = (secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC) | RNP_KEY_EXPORT_SUBKEYS;
  if (rnp_result_t rc = rnp_key_export(key, out.get(), flags); rc != RNP_SUCCESS)
    return base::MakeError("openpgp: cannot serialise key: " + RnpText(rc));
  return OutputBytes(out.get());
}

}  // namespace qvx::crypto::detail
