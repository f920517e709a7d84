// Key pairs and user ids.
#include <map>

#include <nlohmann/json.hpp>

#include "crypto/armor.hpp"
#include "crypto/pgp.hpp"
#include "crypto/rnp_support.hpp"
#include "crypto/self_signature.hpp"

namespace qvx::crypto {
namespace {

using detail::Ffi;
using detail::Key;

// Turns JSON lists of user ids and armored keys into edited, re-locked key pairs with RNP. The
// editing calls share one path: parse the lists, read a private key into a context of its own,
// unlock it, change its user ids, then let Finish lock and export it. User ids added on the way
// are noted in a Resign map, which decides whether Finish must rebuild their self-signatures.
// Generation ends in the same Finish, while import and public key checks only read and describe
// the key. Nothing outlives a call except the strings in the returned pair.
constexpr std::string_view kInvalidUidChars = std::string_view("\0()<>", 5);
constexpr uint8_t kCertifyAndSign = 0x01 | 0x02;

// The address of a user id text: what stands between its angle brackets.
std::string EmailOfUid(std::string_view uid) {
  // Works on positions: in "Ann <a@b>" the last '<' is at 4 and the '>' at 8, so substr(5, 3)
  // gives "a@b". A text without both brackets gives an empty address.
  const std::size_t open = uid.rfind('<');
  if (open == std::string_view::npos) return {};
  const std::size_t close = uid.find('>', open);
  if (close == std::string_view::npos) return {};
  return std::string(uid.substr(open + 1, close - open - 1));
}

// A snapshot of one user id. The index is its position in the key at the time of reading and goes
// stale once an earlier user id is removed.
struct UidEntry {
  std::string text;
  std::size_t index;
};

std::vector<UidEntry> Uids(rnp_key_handle_t key) {
  std::vector<UidEntry> out;
  size_t count = 0;
  // A failed count yields an empty list and a failed read skips that entry, so the stored index
  // can differ from the position in the vector.
  if (rnp_key_get_uid_count(key, &count) != RNP_SUCCESS) return out;
  for (size_t i = 0; i < count; ++i) {
    char* text = nullptr;
    if (rnp_key_get_uid_at(key, i, &text) == RNP_SUCCESS) out.push_back({detail::TakeBuffer(text), i});
  }
  return out;
}

base::Status RemoveUidAt(rnp_key_handle_t key, std::size_t index) {
  rnp_uid_handle_t uid = nullptr;
  if (rnp_result_t rc = rnp_key_get_uid_handle_at(key, index, &uid); rc != RNP_SUCCESS)
    return base::MakeError("openpgp: " + detail::RnpText(rc));
  // The handle is destroyed before the result is tested, so it is released on failure too.
  const rnp_result_t rc = rnp_uid_remove(key, uid);
  rnp_uid_handle_destroy(uid);
  if (rc != RNP_SUCCESS) return base::MakeError("openpgp: " + detail::RnpText(rc));
  return {};
}

// Removes every user id whose address equals one of the entries' (byte for byte).
base::Status RemoveByEmail(rnp_key_handle_t key, const std::vector<PGPKeyUid>& uids) {
  for (const auto& entry : uids) {
    // Read anew for each entry, because removals made for the previous one shift the indexes. With
    // matches at 0 and 2, index 2 goes first and 0 still points at the right user id.
    auto current = Uids(key);
    // Back to front so the remaining indexes stay valid.
    for (auto it = current.rbegin(); it != current.rend(); ++it) {
      // An entry with an empty address matches the user ids that have no address.
      if (EmailOfUid(it->text) != entry.Email) continue;
      if (auto st = RemoveUidAt(key, it->index); !st) return st;
    }
  }
  return {};
}

// Adds one self-certified, non-primary user id per entry; an equal text is replaced. The
// texts added are noted for their final self-signatures.
using Resign = std::map<std::string, bool>;  // user id text -> marked primary
base::Status AddAll(rnp_key_handle_t key, const std::vector<PGPKeyUid>& uids, Resign& added) {
  for (const auto& entry : uids) {
    auto text = UidText(entry);
    if (!text) return text.error();
    for (const auto& existing : Uids(key)) {
      if (existing.text != *text) continue;
      if (auto st = RemoveUidAt(key, existing.index); !st) return st;
      // The removal has made the remaining indexes of this snapshot stale, so the loop must not go
      // on.
      break;
    }
    // The 0 means the certification does not expire, and the flags come to 0x03, certify and sign.
    // The key must be unlocked by now, since RNP makes a signature here.
    if (rnp_result_t rc = rnp_key_add_uid(key, text->c_str(), "SHA256", 0, kCertifyAndSign, false);
        rc != RNP_SUCCESS)
      return base::MakeError("openpgp: cannot add user id: " + detail::RnpText(rc));
    added[*text] = false;
  }
  return {};
}

base::Result<PGPKeyPair> KeyPairOf(rnp_key_handle_t key) {
  PGPKeyPair pair;
  pair.KeyId = detail::KeyIdOf(key);
  pair.Fingerprint = detail::FingerprintOf(key);
  auto pub = detail::ExportKey(key, false);
  if (!pub) return pub.error();
  pair.PublicKey = ArmorWithHeaders(*pub, "PGP PUBLIC KEY BLOCK", {});
  // A public key leaves PrivateKey as "", so callers can tell the two kinds apart by that field.
  if (detail::HasSecret(key)) {
    auto sec = detail::ExportKey(key, true);
    if (!sec) return sec.error();
    pair.PrivateKey = ArmorWithType(*sec, "PGP PRIVATE KEY BLOCK");
  }
  nlohmann::json emails = nlohmann::json::array();
  // A user id without an address still adds an empty string, so "null" appears only when no user
  // id could be listed.
  for (const auto& uid : Uids(key)) emails.push_back(EmailOfUid(uid.text));
  pair.UidEmails = emails.empty() ? "null" : emails.dump();
  return pair;
}

// Locks the unlocked key with the passphrase and describes it. User ids named in `resign` first
// get the self-signatures of our profile; the key then moves to a fresh context.
base::Result<PGPKeyPair> Finish(rnp_key_handle_t key, const Resign& resign, std::string_view passphrase) {
  // With no user id added, the existing self-signatures stand and the key only needs locking in
  // the context it already has.
  if (resign.empty()) {
    if (auto st = detail::Lock(key, passphrase); !st) return st.error();
    return KeyPairOf(key);
  }
  // Exported before locking, because the new self-signatures are made from the secret key in these
  // bytes. Locking has to wait for the rebuilt key.
  auto secret = detail::ExportKey(key, true);
  if (!secret) return secret.error();
  auto rebuilt = detail::ResignUserIds(*secret, resign, GetUnixTime());
  if (!rebuilt) return rebuilt.error();
  // A new context keeps the rebuilt key from being merged with the copy already loaded. It is
  // declared before the key handle, so the handle is released first.
  Ffi ffi;
  auto fresh = detail::ReadKey(ffi, *rebuilt);
  if (!fresh) return fresh.error();
  if (auto st = detail::Lock(fresh->get(), passphrase); !st) return st.error();
  return KeyPairOf(fresh->get());
}

// Reads a key that must be private (for the operations that edit or re-lock it).
base::Result<Key> ReadPrivate(Ffi& ffi, std::string_view armored) {
  auto key = detail::ReadArmoredKey(ffi, armored);
  if (!key) return key.error();
  if (!detail::HasSecret(key->get())) return base::MakeError("Not a private key");
  return std::move(*key);
}

// A key that is revoked or expired, or can no longer sign or be encrypted to for that reason.
base::Status InForce(rnp_key_handle_t key) {
  for (const char* usage : {"sign", "encrypt"}) {
    if (auto cause = detail::UnusableCause(key, usage)) return base::MakeError("sealkit: " + std::string(*cause));
  }
  return {};
}

// Unlock, edit, lock with the same passphrase: the user-id operations.
template <class Edit>
base::Result<PGPKeyPair> EditUids(std::string_view armored, std::string_view passphrase, Edit edit) {
  // An error at any step returns before Finish, so a half-edited key is dropped with its context
  // and the caller's armored text stays the valid one.
  Ffi ffi;
  auto key = ReadPrivate(ffi, armored);
  if (!key) return key.error();
  if (auto st = detail::Unlock(key->get(), passphrase); !st) return st.error();
  Resign added;
  if (auto st = edit(key->get(), added); !st) return st.error();
  return Finish(key->get(), added, passphrase);
}

}  // namespace

base::Result<std::vector<PGPKeyUid>> ParseUids(std::string_view json) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::MakeError(e.what());
  }
  std::vector<PGPKeyUid> out;
  if (parsed.is_null()) return out;
  if (!parsed.is_array()) return base::MakeError("json: cannot read user ids: not an array");
  for (const auto& item : parsed) {
    // A null element counts as a user id with all fields empty and is not skipped, so the list
    // keeps its length.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) return base::MakeError("json: cannot read user ids: not an array of objects");
    PGPKeyUid uid;
    for (auto [field, name] : {std::pair{&uid.Name, "Name"}, {&uid.Comment, "Comment"}, {&uid.Email, "Email"}}) {
      // The element is const, and nlohmann's const operator[] must not be used with a missing key,
      // so contains has to be asked first.
      if (!item.contains(name) || item[name].is_null()) continue;
      if (!item[name].is_string()) return base::MakeError(std::string("json: cannot read user ids: ") + name + " is not a string");
      *field = item[name].get<std::string>();
    }
    out.push_back(std::move(uid));
  }
  return out;
}

base::Result<std::string> UidText(const PGPKeyUid& uid) {
  // NUL would end the text early where it is handed to RNP as a C string, and the brackets are the
  // separators EmailOfUid relies on. The set is built with a length of 5 because it begins with
  // NUL and would otherwise be empty.
  for (const std::string* part : {&uid.Name, &uid.Comment, &uid.Email})
    if (part->find_first_of(kInvalidUidChars) != std::string::npos)
      return base::MakeError("openpgp: invalid argument: user id field contained invalid characters");
  // Blanks go only between parts that are present: "Ann", "work", "a@b" give "Ann (work) <a@b>",
  // while an address alone gives "<a@b>".
  std::string text = uid.Name;
  if (!uid.Comment.empty()) {
    if (!text.empty()) text.push_back(' ');
    text.append("(").append(uid.Comment).append(")");
  }
  if (!uid.Email.empty()) {
    if (!text.empty()) text.push_back(' ');
    text.append("<").append(uid.Email).append(">");
  }
  return text;
}

base::Result<PGPKeyPair> GenerateKeyPairWithUids(std::string_view uids_json, std::string_view passphrase) {
  return GenerateKey(uids_json, passphrase, "rsa", kDefaultKeyBits);
}

base::Result<PGPKeyPair> GenerateKey(std::string_view uids_json, std::string_view passphrase,
                                     std::string_view key_type, int bits) {
  auto uids = ParseUids(uids_json);
  if (!uids) return uids.error();
  // Reached for "null" as well as "[]", since ParseUids turns both into an empty list.
  if (uids->empty()) return base::MakeError("sealkit: invalid uid format");
  if (key_type != "rsa") return base::MakeError("sealkit: unsupported key type");
  // The first user id is made from the name and address only.
  auto first = UidText({uids->front().Name, "", uids->front().Email});
  if (!first) return first.error();

  Ffi ffi;
  if (!ffi.ok()) return base::MakeError("openpgp: cannot create context");
  const auto fail = [](std::string_view what, rnp_result_t rc) {
    return base::MakeError("sealkit: error in generating " + std::string(what) + ": " + detail::RnpText(rc));
  };

  rnp_op_generate_t op = nullptr;
  if (rnp_result_t rc = rnp_op_generate_create(&op, ffi.get(), "RSA"); rc != RNP_SUCCESS) return fail("key", rc);
  // Each step runs only if the ones before it succeeded, so rc keeps the first error and the
  // operation is destroyed in one place before rc is examined.
  rnp_result_t rc = RNP_SUCCESS;
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_bits(op, static_cast<uint32_t>(bits));
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_hash(op, "SHA256");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_userid(op, first->c_str());
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_expiration(op, 0);
  // Usages and preferences are cleared before being added, so that just the listed ones apply and
  // none of RNP's defaults remain.
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_clear_usage(op);
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_add_usage(op, "certify");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_add_usage(op, "sign");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_clear_pref_hashes(op);
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_add_pref_hash(op, "SHA256");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_clear_pref_ciphers(op);
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_add_pref_cipher(op, "AES256");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_clear_pref_compression(op);
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_execute(op);
  rnp_key_handle_t primary_handle = nullptr;
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_get_key(op, &primary_handle);
  rnp_op_generate_destroy(op);
  if (rc != RNP_SUCCESS) return fail("key", rc);
  Key primary(primary_handle);

  // The old pointer is already destroyed. Resetting it lets the test before the second destroy
  // tell whether a subkey operation was created at all.
  op = nullptr;
  rc = rnp_op_generate_subkey_create(&op, ffi.get(), primary.get(), "RSA");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_bits(op, static_cast<uint32_t>(bits));
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_hash(op, "SHA256");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_set_expiration(op, 0);
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_clear_usage(op);
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_add_usage(op, "encrypt");
  if (rc == RNP_SUCCESS) rc = rnp_op_generate_execute(op);
  if (op) rnp_op_generate_destroy(op);
  if (rc != RNP_SUCCESS) return fail("subkey", rc);
  if (!detail::HasSecret(primary.get())) return base::MakeError("sealkit: error in generating private key");

  Resign resign;
  if (uids->size() > 1) {
    const std::vector<PGPKeyUid> rest(uids->begin() + 1, uids->end());
    if (auto st = AddAll(primary.get(), rest, resign); !st) return st.error();
  }
  // Set after AddAll on purpose: if a later entry has the same text as the first, AddAll replaces
  // it and notes it as false, and this line makes it primary again.
  resign[*first] = true;
  // The unprotected secret material dies with the contexts.
  return Finish(primary.get(), resign, passphrase);
}

base::Result<PGPKeyPair> ImportPrivateKey(std::string_view armored_key, std::string_view passphrase) {
  Ffi ffi;
  auto key = ReadPrivate(ffi, armored_key);
  if (!key) return key.error();
  // A key that can no longer serve is refused for that cause, whatever the passphrase.
  if (auto st = InForce(key->get()); !st) return st.error();
  // The result carries the key as read, still locked; unlocking only proves the passphrase.
  auto pair = KeyPairOf(key->get());
  if (!pair) return pair.error();
  if (auto st = detail::Unlock(key->get(), passphrase); !st) return st.error();
  return pair;
}

// Describes revoked and expired keys as well, because InForce is not consulted here;
// CheckKeyInForce answers that question separately.
base::Result<PGPKeyPair> VerifyPublicKey(std::string_view armored_key) {
  Ffi ffi;
  auto key = detail::ReadArmoredKey(ffi, armored_key);
  if (!key) return key.error();
  if (detail::HasSecret(key->get())) return base::MakeError("Not a public key");
  return KeyPairOf(key->get());
}

base::Status CheckKeyInForce(std::string_view armored_key) {
  Ffi ffi;
  auto key = detail::ReadArmoredKey(ffi, armored_key);
  if (!key) return key.error();
  return InForce(key->get());
}

// Needs no Finish, since no user id changes and the signatures stay as they are. Key id and
// fingerprint are unaffected by the new passphrase.
base::Result<PGPKeyPair> ChangePassphrase(std::string_view armored_key, std::string_view old_passphrase,
                                          std::string_view new_passphrase) {
  Ffi ffi;
  auto key = ReadPrivate(ffi, armored_key);
  if (!key) return key.error();
  if (auto st = detail::Unlock(key->get(), old_passphrase); !st) return st.error();
  if (auto st = detail::Lock(key->get(), new_passphrase); !st) return st.error();
  return KeyPairOf(key->get());
}

base::Result<PGPKeyPair> AddUids(std::string_view armored_key, std::string_view passphrase,
                                 std::string_view uids_json) {
  // Parsed before the key is touched, so malformed JSON is reported ahead of a bad key or a wrong
  // passphrase. An empty list merely locks the key again.
  auto uids = ParseUids(uids_json);
  if (!uids) return uids.error();
  return EditUids(armored_key, passphrase,
                  [&](rnp_key_handle_t key, Resign& added) { return AddAll(key, *uids, added); });
}

base::Result<PGPKeyPair> RemoveUids(std::string_view armored_key, std::string_view passphrase,
                                    std::string_view uids_json) {
  auto uids = ParseUids(uids_json);
  if (!uids) return uids.error();
  // The Resign map is left empty, so Finish takes its short path and the remaining user ids keep
  // their signatures. An address that matches nothing is no error.
  return EditUids(armored_key, passphrase,
                  [&](rnp_key_handle_t key, Resign&) { return RemoveByEmail(key, *uids); });
}

base::Result<PGPKeyPair> SyncUids(std::string_view armored_key, std::string_view passphrase,
                                  std::string_view add_json, std::string_view remove_json) {
  auto add = ParseUids(add_json);
  if (!add) return add.error();
  auto remove = ParseUids(remove_json);
  if (!remove) return remove.error();
  return EditUids(armored_key, passphrase, [&](rnp_key_handle_t key, Resign& added) -> base::Status {
    // Removal comes first so that an address in both lists ends up present: removing "a@b" and
    // adding "Ann <a@b>" leaves the new user id. The other order would delete it again.
    if (auto st = RemoveByEmail(key, *remove); !st) return st;
    return AddAll(key, *add, added);
  });
}

}  // namespace qvx::crypto
