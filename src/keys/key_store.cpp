/*
 * Protects stored secrets with one RSA key pair per user and checks whether the service holds a
 * private key that the store lacks. Encryption uses the pair's public row and decryption its
 * private row, which is locked with an installation passphrase kept in a file; both first make
 * sure that the pair exists. Creating the pair or the passphrase happens under one mutex, while
 * plain reads take no lock. The service calls use the current sign-in's tokens.
 */
#include "keys/key_store.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "crypto/pgp.hpp"
#include "keys/service_call.hpp"
#include "service/contacts_api.hpp"
#include "service/signin_tokens.hpp"
#include "session/events.hpp"
#include "store/qvx_user.hpp"

namespace qvx::keys {

namespace log = base::log;
using store::PgpKey;

namespace {

// Atomic, because key generation may read it on one thread while another sets it.
std::atomic<int> g_key_bits{crypto::kDefaultKeyBits};

// Serialises the creation of password pairs and of the installation passphrase, so each
// owner gets exactly one pair and the installation one passphrase. Held only to create.
std::mutex g_password_pair_mu;

std::optional<PgpKey> PasswordRow(std::int64_t owner, const char* key_type) {
  store::ListQuery q;
  q.query = {{"PgpKeyQvxUserId", store::Value(owner)},
             {"Purpose", store::Value(std::string(store::kPurposePassword))},
             {"KeyType", store::Value(std::string(key_type))}};
  q.limit = 1;
  auto rows = store::GetAllPgpKey(q);
  // A failed query reads as no row.
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// The installation passphrase, or nothing when it was never made.
std::optional<std::string> ReadInstallationPassphrase() {
  const std::string path = InstallationPassphrasePath();
  if (!base::PathExists(path)) return std::nullopt;
  auto text = base::ReadFile(path);
  if (!text || text->empty()) return std::nullopt;
  // Trimmed, so a line end added by an editor does not become part of the passphrase.
  return std::string(base::TrimSpace(*text));
}

// Makes the installation passphrase when there is none. Caller holds g_password_pair_mu.
base::Result<std::string> EnsureInstallationPassphraseLocked() {
  if (auto existing = ReadInstallationPassphrase()) return *existing;
  if (base::GetRuntimeKey("AppUserConfigDir").empty()) {
    return base::MakeError("no configuration folder for the installation passphrase");
  }
  if (auto st = base::MakeDirs(InstallationSecretsFolder()); !st) return st.error();
  // Base64url text holds no blanks, so the trim on reading gives back exactly what was written.
  const std::string secret = base::Base64UrlEncodeRaw(base::SecureRandomBytes(32));
  // The passphrase reaches the disk before any key is locked with it. The other order could leave
  // a key that nothing can open.
  if (auto st = base::WriteNewFile(InstallationPassphrasePath(), secret); !st) return st.error();
  return secret;
}

std::string KeyList(const std::string& armored) {
  // EncryptString takes its recipients as a JSON array of Base64 texts; this is a list of one.
  return nlohmann::json::array({base::Base64Encode(armored)}).dump();
}

// A password private key that opens only with the empty passphrase (made before this
// installation had a passphrase) is locked with the installation passphrase from now on.
void Relock(std::int64_t owner) {
  std::lock_guard lock(g_password_pair_mu);
  // Read again under the lock, because another thread may have changed the row since the caller
  // read it.
  auto row = PasswordRow(owner, store::kKeyTypePrivate);
  if (!row) return;
  auto passphrase = EnsureInstallationPassphraseLocked();
  if (!passphrase) {
    log::Error("password key relock:", passphrase.error().message);
    return;
  }
  auto changed = crypto::ChangePassphrase(row->Content, "", *passphrase);
  if (!changed) return;  // it was re-locked meanwhile, or is no empty-passphrase key
  row->Content = changed->PrivateKey;
  if (auto st = store::UpdatePgpKeyById(*row); !st) log::Error("password key relock:", st.error().message);
}

}  // namespace

void SetKeyBitsForTesting(int bits) { g_key_bits = bits; }
int KeyBits() { return g_key_bits; }

std::string InstallationSecretsFolder() {
  return base::JoinPath(base::GetRuntimeKey("AppUserConfigDir"), "secrets");
}
std::string InstallationPassphrasePath() {
  return base::JoinPath(InstallationSecretsFolder(), "installation_passphrase");
}

base::Status GeneratePgpKeyForPassword(std::int64_t owner) {
  // The common case (the pair exists) takes no lock: one indexed read.
  if (PasswordRow(owner, store::kKeyTypePublic)) return {};
  std::lock_guard lock(g_password_pair_mu);
  // Second look under the lock: a thread that had to wait finds the pair the first one made and
  // leaves. Without it both would generate a pair.
  if (PasswordRow(owner, store::kKeyTypePublic)) return {};
  auto user = store::GetQvxUserByQvxId(owner);
  if (!user) return base::MakeError("user not found in DB.");
  // This function expects the mutex to be held already; taking the mutex inside it would deadlock
  // here.
  auto passphrase = EnsureInstallationPassphraseLocked();
  if (!passphrase) {
    log::Error("installation passphrase:", passphrase.error().message);
    return base::MakeError("Password generation failed.");
  }
  nlohmann::json uid = {{"Name", user->FirstName + " " + user->LastName},
                        {"Comment", ""},
                        {"Email", user->PrimaryEmailAddress}};
  auto pair = crypto::GenerateKey(nlohmann::json::array({uid}).dump(), *passphrase, "rsa", KeyBits());
  if (!pair) {
    log::Error("openpgp keypair generation failed for password.");
    return base::MakeError("Password generation failed.");
  }
  // Holds what both halves share; the two copies below differ only in KeyType and Content.
  PgpKey row;
  row.PgpKeyQvxUserId = owner;
  row.Fingerprint = pair->Fingerprint;
  row.KeyId = pair->KeyId;
  row.Purpose = store::kPurposePassword;
  row.IsActive = 1;
  // Both rows or none: a half pair would be found by the check above and never completed.
  return store::InTransaction([&]() -> base::Status {
    PgpKey pub = row;
    pub.KeyType = store::kKeyTypePublic;
    pub.Content = pair->PublicKey;
    if (auto id = store::AddPgpKey(pub); !id) return id.error();
    PgpKey priv = row;
    priv.KeyType = store::kKeyTypePrivate;
    priv.Content = pair->PrivateKey;
    if (auto id = store::AddPgpKey(priv); !id) return id.error();
    return {};
  });
}

base::Result<std::string> EncryptEmailPassword(std::int64_t owner, const std::string& secret) {
  // Makes the pair on first use, so callers need no setup step. Its error comes back unchanged,
  // for example for an owner who is not in the user table.
  if (auto st = GeneratePgpKeyForPassword(owner); !st) return st.error();
  auto row = PasswordRow(owner, store::kKeyTypePublic);
  if (!row) return base::MakeError("No pgp key found");
  auto message = crypto::EncryptString(secret, KeyList(row->Content));
  if (!message) return message.error();
  return message->Message;
}

base::Result<std::string> DecryptEmailPassword(std::int64_t owner, const std::string& armored) {
  if (auto st = GeneratePgpKeyForPassword(owner); !st) return st.error();
  auto row = PasswordRow(owner, store::kKeyTypePrivate);
  if (!row) return base::MakeError("No pgp key found");
  // The installation passphrase is tried first and the empty one second. A key made before the
  // passphrase existed opens only at the second try; Relock then locks it, so the next call
  // succeeds at the first. Without a passphrase file the first try is skipped.
  if (auto passphrase = ReadInstallationPassphrase()) {
    auto plain = crypto::DecryptString(armored, row->Content, *passphrase);
    if (plain) return plain->Message;
  }
  auto plain = crypto::DecryptString(armored, row->Content, "");
  // When both tries fail, the caller sees the error of the empty passphrase.
  if (!plain) return plain.error();
  // A failed relock is only logged, so the secret is still returned and the next decryption tries
  // again.
  Relock(owner);
  return plain->Message;
}

void ExportContent(const PgpKey& key) {
  (void)store::UpdatePgpKeyById(key);
  service::TokenPair tokens = service::CurrentTokens();
  int status = 0;
  // The service finds the record by its own id, not by the local row's Id, and gets only the
  // content.
  auto reply = service::UpdatePgpKeyNew(tokens, key.ServerKeyId, {{"content", key.Content}}, status);
  Conclude(reply, "PUT", "/keys/" + std::to_string(key.ServerKeyId), status);
}

std::pair<std::optional<service::PgpKey>, bool> CheckPrivateKeySync() {
  int status = 0;
  auto reply = service::GetPrivatePGPKeys(service::CurrentTokens(), status);
  Conclude(reply, "GET", "/keys/private_key", status);
  // Both tests are needed: a 200 alone does not prove that the reply holds a record, and the next
  // line reads its Id.
  if (status != 200 || !reply.ok()) return {std::nullopt, false};
  // The match is by service id alone, so the same key text stored under another id still counts as
  // missing.
  const bool stored = store::GetPgpKeyByServerId(reply.Value->Id).ok();
  return {*reply.Value, !stored};
}

PrivateKeySyncStatus CheckPrivateKeySyncStatus() {
  int status = 0;
  auto reply = service::GetPrivatePGPKeys(service::CurrentTokens(), status);
  // Renewed tokens are kept before the status is judged, so a failed call does not lose them.
  service::KeepRenewed(reply.Renewed);
  // A 204 is a proper answer: the user has no private key at the service. Other failures leave all
  // three flags false.
  if (status != 200 && status != 204) {
    LogCall(false, "GET", "/keys/private_key", reply.Error ? ErrorJson(*reply.Error).dump() : "", status);
    return {};
  }
  LogCall(true, "GET", "/keys/private_key", "", status);
  // A 204 gives true, false, false. A 200 gives true, true, and then synched depends on whether a
  // row carries the key's id.
  PrivateKeySyncStatus out{true, status == 200, false};
  if (status == 200 && reply.ok()) out.synched = store::GetPgpKeyByServerId(reply.Value->Id).ok();
  return out;
}

namespace {

// The private key check of both callers; `opening` is the caller's own first log line.
void AnnounceMissingPrivateKey(const char* opening) {
  log::Info(opening);
  auto [record, needed] = CheckPrivateKeySync();
  // A failed service call has no record, so it ends here just like a key already stored: same log
  // line, no event.
  if (!record || !needed) {
    log::Info("don't need private key sync ");
    return;
  }
  log::Info("need private key sync");
  session::BroadcastSyncPrivateKey();
}

}  // namespace

void NotifyNewPrivateKey(std::int64_t owner) {
  (void)owner;  // the check reads the signed-in user's record
  AnnounceMissingPrivateKey("NotifyNewPrivateKey");
}

void RunPrivateKeyCheck() { AnnounceMissingPrivateKey("Fetching private key sync required"); }

}  // namespace qvx::keys
