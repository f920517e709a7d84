#pragma once
// What stands in a sender's avatar: a branded picture for well-known mail domains, the
// sender's initials, and the contact record of the sender.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/email_data.hpp"

namespace qvx::reading {

// The fields of a contact that the list items read; the row of the sender-details query.
struct SenderContact {
  std::int64_t Id = 0;
  std::int64_t QvxId = 0;
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmailAddress;
  std::string AvatarFileName;
  std::string AvatarUrl;
  std::string MediumAvatarUrl;
  std::string QvxUserStatus;
  std::int64_t UserId = 0;
  std::int64_t FriendUserId = 0;
  std::int64_t ServerFriendUserId = 0;
  std::string TrustLevel;
  std::string FriendshipStatus;
  std::int64_t NumMutualContacts = 0;
};

// "/static/assets/images/branded_avatars/<brand>.svg" for a sender of a known domain, else "".
std::string GetSenderAvatarByDomain(const std::string& address);
// The sender's initials: "", one or two characters.
std::string FormatQvxEmailSenderAvatarText(const store::QvxEmailData& content);
// The contact of user `user_id` (local qvx_user.id) who owns `address` (exact match).
std::optional<SenderContact> GetEmailSenderDetails(std::int64_t user_id, const std::string& address);
// The same for many addresses with one statement: address -> first contact found.
std::map<std::string, SenderContact> GetEmailSendersDetails(std::int64_t user_id,
                                                            const std::vector<std::string>& addresses);

// The branded-avatar table (domain -> image name), for checks of the shipped images.
const std::map<std::string, std::string>& BrandedAvatarTable();

}  // namespace qvx::reading
