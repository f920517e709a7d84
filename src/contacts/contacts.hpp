#pragma once
// The contacts room: the user's secure contacts mirrored from the service, the contact
// lists and lookups, and the public keys of correspondents.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "service/records.hpp"

#include "contacts/trusted_contacts.hpp"
#include "keys/public_key_lookup.hpp"
#include "sending/recipient_keys.hpp"
#include "store/qvx_user.hpp"

namespace qvx::contacts {

// Request parameters of the lists; a key counts only when its value is not empty.
using Filter = std::map<std::string, std::string>;

// A filter's value for `key`; "" when the caller gave none.
inline std::string FilterValue(const Filter& filter, const char* key) {
  auto it = filter.find(key);
  return it == filter.end() ? std::string() : it->second;
}

// ---- lists, counts and suggestions ----
// Filter keys: "q" (search), "qvx_id", "email", "primary_email_address", "ignore_contact_type",
// "order_by" ("first_name", "last_name", "name", "email"), "order_dir" ("desc"), "limitstart",
// "limit" (ContactPageSize when absent, an empty page when not a number).

// One page of the user's (local id) secure contacts of the relation; an empty relation means
// every relation but "invited", "requested" and "blocked". Rows carry "emails" and
// "social_medias"; a failed query gives an empty page.
nlohmann::ordered_json GetUserContactsByType(std::int64_t user_id, const std::string& relation, const Filter& filter);
std::int64_t GetTotalUserContactsByType(std::int64_t user_id, const std::string& relation, const Filter& filter);
// Leaves "trust_level" empty and "friendship_status" "requested" in the caller's filter.
std::int64_t GetRequestedContactsTotal(std::int64_t unused, Filter& filter);
// Secure contacts (not invited, requested or blocked) and address-book entries in one page;
// an entry's "id" is "address_book_contact-N", a contact's the decimal local id.
nlohmann::ordered_json GetContactsIncludingAddressBook(std::int64_t user_id, std::int64_t qvx_id, const Filter& filter);
std::int64_t GetTotalContactsIncludingAddressBook(std::int64_t user_id, std::int64_t qvx_id, const Filter& filter);
// The address-book entries the user removed from the contact list.
nlohmann::ordered_json GetDeletedAddressBookContacts(std::int64_t user_id, std::int64_t qvx_id, const Filter& filter);
std::int64_t GetTotalDeletedAddressBookContacts(std::int64_t user_id, std::int64_t qvx_id, const Filter& filter);

// One address suggestion and where it comes from: the owner's relation, "stored",
// "address_book_contact" or "friend" (the user's own address).
struct EmailAddressLookUp {
  std::string PrimaryEmailAddress;
  std::string QvxUserStatus;
};
std::vector<EmailAddressLookUp> LookupEmails(const store::QvxUser& user, const Filter& filter);

// Publishes one CONTACTS event for the contact with fresh trust totals; nothing when nobody
// is signed in.
void BroadcastContactResponse(const store::QvxUser& contact);

// ---- public keys of correspondents ----

// The key for one address, from the keys room: the stored key while it can still encrypt,
// otherwise the service's.
using keys::GetPublicKeyByEmail;
using keys::PublicKeyAnswer;

// Keys for many addresses, with one service call for every address the store cannot answer
// (the sending room's batch lookup, which the choice of protection uses too).
using sending::GetPublicKeysByEmails;
using sending::PublicKeysAnswer;

// ---- the contact mirror ----
// Imports and fetches read the service without a lock and then hold MirrorLock() for their
// whole write phase (removal and storing); writers of the mirror elsewhere take it too.

struct ImportResult {
  std::vector<service::GenericContact> records;
  int status = 0;  // of the last list call; 500 without a signed-in user, 503 unreachable
};
// Reads the five lists ("friends" from `first_page`) and stores them. A contact missing from
// a complete import is removed once the service answers 404 for it; nothing is removed when a
// list failed, and nothing changes at all when the service cannot be reached.
ImportResult ImportAllContacts(std::int64_t first_page);
// The same for one relation ("requested"): removal limited to contacts of that relation.
ImportResult ImportAllContactsByType(const std::string& relation);

struct FetchResult {
  std::string error;  // "" on success, "Contact fetch failed" or "Current user not found."
  int status = 0;
};
FetchResult FetchSingleContact(std::int64_t qvx_id);

// Stores service contact records for the owner (and the mutual-contact rows of friends).
void InsertOrUpdateGenericContacts(const store::QvxUser& owner, const std::vector<service::GenericContact>& records);
base::Status InsertOrUpdateContact(const store::QvxUser& owner, const service::QvxUser& record);
struct FriendshipWrite {
  bool inserted = false;
  std::optional<base::Error> error;
};
FriendshipWrite InsertOrUpdateFriendship(const store::QvxUser& owner, std::int64_t friend_id,
                                         const service::QvxUser& record);

// Drops the contact from the user's contacts and sends CONTACT_DELETED. A contact who signs
// in here (or the user's own row, or one another local user relates to) loses only this
// user's relation; anyone else goes with everything stored about them.
void RemoveContactForUser(const store::QvxUser& user, const store::QvxUser& contact);

struct MutualContact {
  std::int64_t Id = 0;
  std::int64_t QvxId = 0;
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmailAddress;
};
// Friends of the first user (local id) who are also friends of the second.
std::vector<MutualContact> GetMutualContacts(std::int64_t user_id, std::int64_t contact_id);

// Local writes after the service accepted a change; nothing when there is no relation row.
void TrustContact(const store::QvxUser& owner, const store::QvxUser& contact, const std::string& level);
void UpdateContactStatusDirectly(const store::QvxUser& owner, const store::QvxUser& contact,
                                 const std::string& relation);

std::mutex& MirrorLock();
// The same with MirrorLock() already held.
void RemoveContactForUserLocked(const store::QvxUser& user, const store::QvxUser& contact);
void InsertOrUpdateGenericContactsLocked(const store::QvxUser& owner,
                                         const std::vector<service::GenericContact>& records);

}  // namespace qvx::contacts
