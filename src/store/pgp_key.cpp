// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2 (the moved
// std::variant inside Value); the code is sound.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/pgp_key.hpp"

#include <ctime>

#include "base/log.hpp"

namespace qvx::store {

// The table description is built on the first call and shared afterwards. The mapper look-ups
// below name fields (PgpKeyQvxUserId), while raw SQL and the index name columns
// (pgp_key_qvx_user_id), so renaming a field touches both forms.
const Table<PgpKey>& PgpKey::Schema() {
  using K = PgpKey;
  static const Table<K> table("pgp_key", {
      QVX_FIELD(K, Id).Auto(),
      QVX_FIELD(K, PgpKeyQvxUserId),
      QVX_FIELD(K, ServerKeyId),
      QVX_FIELD(K, PgpKeyEmail).Size(128),
      QVX_FIELD(K, Fingerprint).Size(128),
      QVX_FIELD(K, Content).Size(128),
      QVX_FIELD(K, KeyId).Size(128),
      QVX_FIELD(K, Algorithm).Size(128),
      QVX_FIELD(K, KeyType).Size(128),
      QVX_FIELD(K, TimeToLive),
      QVX_FIELD(K, UploadedAt),
      QVX_FIELD(K, ExportedAt),
      QVX_FIELD(K, PgpKeyExpiresAt),
      QVX_FIELD(K, RevokedAt),
      QVX_FIELD(K, IsActive),
      QVX_FIELD(K, IsSynced),
      QVX_FIELD(K, Purpose).Size(128),
      QVX_FIELD(K, Uids).Size(128),
  }, {Index({"pgp_key_qvx_user_id", "purpose", "key_type"})});
  return table;
}

Result<std::int64_t> AddPgpKey(PgpKey& key) { return Add(key); }
Result<PgpKey> GetPgpKeyById(std::int64_t id) { return GetById<PgpKey>(id); }

Result<PgpKey> GetPgpKeyByServerId(std::int64_t server_key_id) {
  return GetBy<PgpKey>({{"ServerKeyId", Value(server_key_id)}});
}

// A public key and its private half share one OpenPGP key id, so with both stored this may return
// either. The look-up that also takes the key type tells them apart.
Result<PgpKey> GetQvxUserPgpKeyByKeyId(std::int64_t owner, const std::string& key_id) {
  return GetBy<PgpKey>({{"PgpKeyQvxUserId", Value(owner)}, {"KeyId", Value(key_id)}});
}

Result<PgpKey> GetQvxUserPgpKeyByKeyIdAndType(std::int64_t owner, const std::string& key_id,
                                              const std::string& key_type) {
  return GetBy<PgpKey>({{"PgpKeyQvxUserId", Value(owner)}, {"KeyId", Value(key_id)}, {"KeyType", Value(key_type)}});
}

namespace {
// Without a limit (-1) the offset does not apply.
ListQuery Windowed(ListQuery q) {
  // For example, limit -1 with offset 20 becomes offset 0 and lists every row, while limit 10 with
  // offset 20 passes through unchanged.
  if (q.limit == -1) q.offset = 0;
  return q;
}
}  // namespace

Result<std::vector<PgpKey>> GetAllPgpKey(const ListQuery& q) { return List<PgpKey>(Windowed(q)); }
Result<std::vector<FieldMap>> GetAllPgpKeyFields(const ListQuery& q) { return ListFields<PgpKey>(Windowed(q)); }
Status UpdatePgpKeyById(const PgpKey& key) { return UpdateById(key); }

Status DisableAllActivePgpKeys(std::int64_t owner, const std::string& key_type) {
  // The update is raw SQL, so the table has to exist before it runs.
  if (auto s = EnsureTable(PgpKey::Schema().schema()); !s) return s;
  std::string sql = "UPDATE \"pgp_key\" SET \"is_active\" = 0, \"revoked_at\" = ? WHERE \"pgp_key_qvx_user_id\" = ?";
  // The arguments follow the order of the question marks: time, owner, then the type if it is
  // added. Rows already inactive match too, and their earlier revoked_at is replaced by this time.
  Values args{Value(static_cast<std::int64_t>(std::time(nullptr))), Value(owner)};
  // The comparison is exact: "Public" with a capital adds no filter and so retires both the public
  // and the private keys.
  if (key_type == kKeyTypePublic || key_type == kKeyTypePrivate) {
    sql += " AND \"key_type\" = ?";
    args.push_back(Value(key_type));
  }
  auto n = Exec(sql, args);
  // Logged before the error check, so a failed update also leaves a line, with count 0 and the
  // error's message.
  base::log::Info("Affected Num:", n.ok() ? *n : 0, n.ok() ? std::string("<nil>") : n.error().message);
  if (!n) return n.error();
  return {};
}

std::vector<PgpKey> GetAllPGPKeysByQvxUserId(std::int64_t owner, const std::string& key_type,
                                             const std::string& purpose) {
  ListQuery q;
  q.query.emplace_back("PgpKeyQvxUserId", Value(owner));
  q.query.emplace_back("KeyType", Value(key_type));
  if (!purpose.empty()) q.query.emplace_back("Purpose", Value(purpose));
  // Descending order puts 1 before 0. A caller that takes the first key must still look at
  // IsActive, since the list may hold retired keys alone.
  q.sortby = {"is_active"};
  q.order = {"desc"};
  q.limit = -1;
  auto rows = List<PgpKey>(q);
  return rows ? std::move(rows).value() : std::vector<PgpKey>{};
}

}  // namespace qvx::store
