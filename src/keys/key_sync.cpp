// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "keys/key_sync.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/time.hpp"
#include "crypto/pgp.hpp"
#include "keys/key_store.hpp"
#include "keys/passphrase.hpp"
#include "session/events.hpp"
#include "session/locks.hpp"
#include "store/account_settings.hpp"
#include "store/email_account.hpp"

namespace qvx::keys {

namespace log = base::log;

namespace {

void SaveUser(const store::QvxUser& user) {
  // A failed save is only logged, so the caller's user object can then be ahead of the table.
  if (auto st = store::UpdateQvxUserById(user); !st) log::Error("qvx user update failed", st.error());
}

// An empty column or text that is not a list of texts counts as no user ids.
std::vector<std::string> UidList(const std::string& column) {
  std::vector<std::string> out;
  // With exceptions turned off, bad or empty text gives a discarded value, which is not an array
  // and so ends in the empty list.
  auto j = nlohmann::json::parse(column, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> Addresses(const store::QvxUser& user) {
  std::vector<std::string> out;
  for (const auto& a : store::GetAllEmailAccountWithDetails(user.QvxId, "")) out.push_back(a.EmailAccountEmail);
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string UidsJson(const store::QvxUser& user, const std::vector<std::string>& addresses) {
  // No addresses give the text "null", not "[]"; SyncUids gets it for a side that has nothing to
  // add or remove.
  if (addresses.empty()) return "null";
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : addresses) {
    // The name part always has its blank, even when a name is empty.
    list.push_back({{"Name", user.FirstName + " " + user.LastName}, {"Comment", ""}, {"Email", a}});
  }
  return list.dump();
}

std::optional<store::PgpKey> ActivePrivateKey(const store::QvxUser& user) {
  // An id of 0 or below means that no active key is set; a missing row gives the same result.
  if (user.ActivePrivateKeyId <= 0) return std::nullopt;
  auto key = store::GetPgpKeyById(user.ActivePrivateKeyId);
  if (!key) return std::nullopt;
  return *key;
}

// Stores the rewritten private key and uploads the new public key.
void StoreRewrite(const store::QvxUser& user, store::PgpKey key, const crypto::PGPKeyPair& pair) {
  key.Content = pair.PrivateKey;
  // CheckUidsNeedSync compares this column with the mail accounts, so it has to follow the key; a
  // stale list would start the same rewrite again.
  key.Uids = pair.UidEmails;
  if (auto st = store::UpdatePgpKeyById(key); !st) log::Error("private key update failed", st.error());
  // Without an active public key the private key is still stored, but nothing is sent to the
  // service.
  if (user.ActivePublicKeyId <= 0) return;
  auto pub = store::GetPgpKeyById(user.ActivePublicKeyId);
  if (!pub) return;
  pub->Content = pair.PublicKey;
  ExportContent(*pub);
}

}  // namespace

// Brings the service's key records into the store. A record is matched by service id, then by
// content, and only an unmatched one is verified and added. A bad record is skipped and the rest
// go on. The user is changed in place, and when several records are active the last one handled
// sets ActivePublicKeyId.
void SyncPGPKeys(store::QvxUser& user, const std::vector<service::PgpKey>& records) {
  for (const auto& record : records) {
    if (auto stored = store::GetPgpKeyByServerId(record.Id)) {
      // A known row is left as it is; only the user's pointer to the active key can change.
      if (record.Active) {
        user.ActivePublicKeyId = stored->Id;
        SaveUser(user);
      }
      continue;
    }
    // The time is parsed only as a check on the record and is not stored.
    if (!base::ParseRfc3339(record.UploadedAt)) {
      std::printf("uploaded_at does not parse: %s\n", record.UploadedAt.c_str());
      continue;
    }
    store::ListQuery q;
    // The same key text may already be stored without this service id; this keeps it from getting
    // a second row.
    q.query = {{"PgpKeyQvxUserId", user.QvxId}, {"Content", record.Content}, {"KeyType", "public"}};
    q.limit = 1;
    if (auto same = store::GetAllPgpKey(q); same && !same->empty()) {
      log::Info("key ", record.KeyId, "already exists in DB");
      if (record.Active) {
        user.ActivePublicKeyId = same->front().Id;
        SaveUser(user);
      }
      continue;
    }
    auto checked = crypto::VerifyPublicKey(record.Content);
    if (!checked) {
      log::Error("public key sync error", checked.error());
      continue;
    }
    store::PgpKey row;
    row.PgpKeyQvxUserId = user.QvxId;
    // The fingerprint is taken from the verified key itself, while the key id is the one the
    // record states.
    row.Fingerprint = checked->Fingerprint;
    row.KeyId = record.KeyId;
    row.ServerKeyId = record.Id;
    row.Content = record.Content;
    row.KeyType = record.KeyType;
    row.Purpose = record.Purpose;
    row.IsActive = record.Active ? 1 : 0;
    // AddPgpKey has to fill in row.Id, because the active key is set from it below. A row that
    // could not be added must not become the active key.
    if (!store::AddPgpKey(row)) continue;
    if (record.Active) {
      user.ActivePublicKeyId = row.Id;
      SaveUser(user);
    }
  }
}

base::Status SyncUidsToOpenPGPKey(const store::QvxUser& user, const store::PgpKey& key,
                                  const std::string& passphrase) {
  // Held until the result is stored, so two rewrites cannot overwrite each other.
  // CheckUidsNeedSync calls this with the lock already held, so the lock must let the same thread
  // take it twice.
  std::lock_guard lock(session::KeyRewriteLock());
  log::Info("SyncUidsToOpenPGPKey.Exec");
  const auto addresses = Addresses(user);
  // Without an address the key would be left with no user id at all.
  if (addresses.empty()) return {};
  const auto uids = UidList(key.Uids);
  std::vector<std::string> add, remove;
  // The mail accounts decide. With accounts a and b and user ids b and c, a is added, c is removed
  // and b stays.
  for (const auto& a : addresses) {
    if (!Contains(uids, a)) add.push_back(a);
  }
  for (const auto& u : uids) {
    if (!Contains(addresses, u)) remove.push_back(u);
  }
  auto pair = crypto::SyncUids(key.Content, passphrase, UidsJson(user, add), UidsJson(user, remove));
  // Returns before anything is stored, so a wrong passphrase leaves the old key in place.
  if (!pair) return pair.error();
  StoreRewrite(user, key, *pair);
  return {};
}

// The result tells whether the key's user ids and the mail accounts differed, not whether they
// were brought in line: it is true after a good sync, after a failed one and when no passphrase
// was at hand.
bool CheckUidsNeedSync(const store::QvxUser& user) {
  std::lock_guard lock(session::KeyRewriteLock());  // the key read here is the key rewritten
  log::Info("CheckUidsNeedSync.Exec");
  auto key = ActivePrivateKey(user);
  if (!key) return false;
  const auto addresses = Addresses(user);
  const auto uids = UidList(key->Uids);
  // Tested both ways, for an address the key lacks and for a user id whose account is gone. The
  // order of the lists does not matter.
  bool needs = std::any_of(addresses.begin(), addresses.end(), [&](const auto& a) { return !Contains(uids, a); }) ||
               std::any_of(uids.begin(), uids.end(), [&](const auto& u) { return !Contains(addresses, u); });
  log::Info("CheckUidsNeedSync :: needsSync", needs);
  if (!needs) return false;
  std::string passphrase;
  if (auto settings = store::GetAccountSettingsByQvxUserId(user.QvxId)) {
    passphrase = GetPassphraseValue(*settings);
    log::Info("CheckUidsNeedSync:: Reading passphrase from account settings");
  }
  // Also reached when there is no settings row. The key cannot be opened without a passphrase, so
  // an event goes to the interface instead, as it does after a failed sync.
  if (passphrase.empty()) {
    log::Error("CheckUidsNeedSync :: empty passphrase");
    session::BroadcastSyncUid();
  } else if (auto st = SyncUidsToOpenPGPKey(user, *key, passphrase); !st) {
    log::Error("SyncUidsToOpenPGPKey error", st.error());
    session::BroadcastSyncUid();
  }
  return true;
}

base::Status DeleteUserIdFromKey(const store::QvxUser& user, const std::string& address,
                                 const std::string& passphrase) {
  std::lock_guard lock(session::KeyRewriteLock());
  auto key = ActivePrivateKey(user);
  log::Info("DeleteUserIdFromKey.Exe");
  // No active private key counts as success, since there is nothing to remove from.
  if (!key) return {};
  const auto uids = UidList(key->Uids);
  // The key's last user id stays: a key without one cannot be used.
  if (std::all_of(uids.begin(), uids.end(), [&](const auto& u) { return u == address; })) return {};
  auto pair = crypto::RemoveUids(key->Content, passphrase, UidsJson(user, {address}));
  if (!pair) {
    log::Error("qvxpgp.RemoveUids error", pair.error());
    return pair.error();
  }
  log::Info("qvxpgp.RemoveUids success", pair->UidEmails);
  // Stores the remaining user ids with the key and passes the new public key on, as a full sync
  // does.
  StoreRewrite(user, *key, *pair);
  return {};
}

}  // namespace qvx::keys
