#pragma once
// What each user did with an address-book entry (table address_book_contact_tracks): invited
// the address, or removed the entry from the contact list. At most one row per user and
// address; no row means neither.
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "store/qvx_user.hpp"

namespace qvx::contacts {

// Sets deleted 1 and invited 0 on the user's rows of the address.
base::Status DeleteAddressBookContactTrackByPrimaryEmail(std::int64_t qvx_id, const std::string& address);
// The same, creating the row when there is none.
base::Status DeleteAddressBookContactTrackByPrimaryEmailForce(std::int64_t qvx_id, const std::string& address);
// Sets invited 0 on the user's rows of the address; the removal mark stays.
base::Status MarkAddressBookContactTrackNotInvitedByPrimaryEmail(std::int64_t qvx_id, const std::string& address);
// Sets invited 1 on the user's row of the address, creating it when there is none.
void MarkAddressBookContactTrackInvited(std::int64_t qvx_id, const std::string& address);

struct RemovalResult {
  int status = 0;     // 204 removed, 404 no such entry, else the service's status
  std::string error;  // "" on success
};
// Removes the entry from the user's contact list: the user's service contact with the
// entry's address goes first (on the service, then locally), then the entry is marked removed.
RemovalResult DeleteAddressBookContactForQvxUser(const store::QvxUser& user, std::int64_t entry_id);

}  // namespace qvx::contacts
