#pragma once
// The local key store (table pgp_key): every armored OpenPGP key the program keeps, named by
// its owner's service user id: the user's main keys (purpose "email"), the ones they
// replaced, the password pair that protects stored secrets (purpose "password") and the
// public keys of contacts.
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "store/mapper.hpp"

namespace qvx::store {

struct PgpKey {
  std::int64_t Id = 0;
  std::int64_t PgpKeyQvxUserId = 0;   // service user id of the owner
  std::int64_t ServerKeyId = 0;       // the service's record id, 0 when never exchanged
  std::string PgpKeyEmail;            // never written
  std::string Fingerprint;            // 40 upper-case hex digits
  std::string Content;                // the armored key
  std::string KeyId;                  // 16 upper-case hex digits
  std::string Algorithm;              // never written
  std::string KeyType;                // "public" or "private"
  std::int64_t TimeToLive = 0;        // never written
  std::int64_t UploadedAt = 0;        // Unix seconds of the upload, 0 when not uploaded
  std::int64_t ExportedAt = 0;        // never written
  std::int64_t PgpKeyExpiresAt = 0;   // never written
  std::int64_t RevokedAt = 0;         // Unix seconds of the last disabling
  std::int64_t IsActive = 0;
  std::int64_t IsSynced = 0;          // 1 on a private key taken from the service
  std::string Purpose;                // "email" or "password"
  std::string Uids;                   // JSON array of the key's user-id addresses (main private keys)

  static const Table<PgpKey>& Schema();
};

inline constexpr const char* kKeyTypePublic = "public";
inline constexpr const char* kKeyTypePrivate = "private";
inline constexpr const char* kPurposeEmail = "email";
inline constexpr const char* kPurposePassword = "password";

Result<std::int64_t> AddPgpKey(PgpKey& key);
Result<PgpKey> GetPgpKeyById(std::int64_t id);
Result<PgpKey> GetPgpKeyByServerId(std::int64_t server_key_id);
Result<PgpKey> GetQvxUserPgpKeyByKeyId(std::int64_t owner, const std::string& key_id);
Result<PgpKey> GetQvxUserPgpKeyByKeyIdAndType(std::int64_t owner, const std::string& key_id,
                                              const std::string& key_type);
// The generic list query on this table (filters, sort, window; limit -1: every row, no
// offset); records, or field maps with q.fields (GetAllPgpKeyFields).
Result<std::vector<PgpKey>> GetAllPgpKey(const ListQuery& q);
Result<std::vector<FieldMap>> GetAllPgpKeyFields(const ListQuery& q);
// Reads the row by id first (its error when missing, nothing written), then rewrites it.
Status UpdatePgpKeyById(const PgpKey& key);

// Retires the owner's keys: rows of the type when it is exactly "public" or "private",
// otherwise every row of the owner of both purposes, already inactive ones included. Logs
// "Affected Num:" with the count.
Status DisableAllActivePgpKeys(std::int64_t owner, const std::string& key_type);
// The owner's keys of one type (and purpose, when not empty), active ones first; empty on
// any failure.
std::vector<PgpKey> GetAllPGPKeysByQvxUserId(std::int64_t owner, const std::string& key_type,
                                             const std::string& purpose);

}  // namespace qvx::store
