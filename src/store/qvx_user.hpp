#pragma once
// Cached users of the Quorvex service (table qvx_user): the signed-in user and every contact
// the service knows. One row per service id, kept so by looking the row up by qvx_id before
// inserting (no unique column).
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "store/mapper.hpp"

namespace qvx::store {

struct QvxUser {
  std::int64_t Id = 0;
  std::int64_t QvxId = 0;                // the user's id at the service
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmailAddress;
  std::string AvatarFileName;            // never written
  std::string AvatarUrl;                 // original-size picture
  std::string MediumAvatarUrl;
  std::int64_t IsQvxUser = 0;            // 1 when the person uses the service
  std::int64_t PrimaryEmailId = 0;       // never written
  std::int64_t ActivePublicKeyId = 0;    // local pgp_key id, 0 when none
  std::int64_t ActivePrivateKeyId = 0;   // local pgp_key id, 0 when none
  std::int64_t FullyTrustedBy = 0;
  std::int64_t PartiallyTrusts = 0;
  std::int64_t FullyTrusts = 0;
  std::string QvxUserStatus;
  bool Otp = false;                      // two-factor sign-in (the signed-in user only)

  static const Table<QvxUser>& Schema();
};

base::Result<std::int64_t> AddQvxUser(QvxUser& record);
base::Result<QvxUser> GetQvxUserById(std::int64_t id);
base::Result<QvxUser> GetQvxUserByQvxId(std::int64_t qvx_id);
base::Status UpdateQvxUserById(const QvxUser& record);
// The row alone; the rows that belong to the user go with the user clean-up.
base::Status DeleteQvxUser(std::int64_t id);

// The service user that owns a mail account with the address (blanks trimmed), limited to
// the asking user and the users its friendships point to; nullopt when none.
base::Result<std::optional<QvxUser>> LookupQvxUserByEmail(const QvxUser& asking, const std::string& address);

// Removes every row that belonged to a deleted user (local row id, service id): settings,
// links, keys, friendships, mail accounts with their server settings, attachments,
// participants, messages, folders and the notifications about the user. Each statement
// logs its own failure and the next one still runs; message files stay.
void AfterDeleteQvxUser(std::int64_t local_id, std::int64_t qvx_id);

}  // namespace qvx::store
