#pragma once
// Contact pages, counts and address suggestions, read from the contact mirror and the
// imported address book. Every value is bound; search texts are matched literally (LIKE's own
// wildcards and its escape character in them match themselves).
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "store/db.hpp"
#include "store/value.hpp"

namespace qvx::store {

// The conditions, order and page of a contact list. An empty text adds no condition.
struct ContactListFilter {
  std::string search;                 // in the name, the primary address or any address of the contact
  std::string qvx_id;                 // the contact's service id
  std::string email;                  // one of the contact's addresses
  std::string primary_email_address;  // the contact's primary address (the relation pages only)
  std::string order_by;               // "first_name", "last_name", "name" or "email"; else unordered
  bool descending = false;
  std::int64_t offset = 0;
  std::int64_t count = 0;
};

// The columns of a contact row, in this order, on every page: id, qvx_id, first_name,
// last_name, primary_email_address, avatar_file_name, avatar_url, medium_avatar_url,
// is_qvx_user, primary_email_id, qvx_user_status, fully_trusted_by, partially_trusts,
// fully_trusts, user_id, friend_user_id, server_friend_id, invited_at, friendship_expires_at,
// accepted_at, ended_at, blocked_at, requested_at, trust_level, friendship_status,
// num_mutual_contacts, full_name.

// One page of the user's (local id) secure contacts of `relation`: any relation when none is
// given, every relation but "invited", "requested" and "blocked" when it is empty.
Result<QueryResult> GetUserContactRows(std::int64_t user_id, const std::optional<std::string>& relation,
                                       const ContactListFilter& filter);
// Their number (the page, the order and the primary address left out).
Result<std::int64_t> CountUserContacts(std::int64_t user_id, const std::string& relation,
                                       const ContactListFilter& filter);

// Secure contacts (not invited, requested or blocked) and the address-book entries of the
// user (local id `user_id`, service id `qvx_id`) that are neither a contact nor one of the
// user's addresses, in one page; an entry's "id" is "address_book_contact-N", a contact's
// the decimal local id. Ordered without regard to letter case.
Result<QueryResult> GetContactRowsWithAddressBook(std::int64_t user_id, std::int64_t qvx_id,
                                                  const ContactListFilter& filter);
// Their number (the "email" condition applies to the contacts only).
Result<std::int64_t> CountContactsWithAddressBook(std::int64_t user_id, std::int64_t qvx_id,
                                                  const ContactListFilter& filter);
// The address-book entries the user removed from the contact list.
Result<QueryResult> GetDeletedAddressBookContactRows(std::int64_t user_id, std::int64_t qvx_id,
                                                     const ContactListFilter& filter);
Result<std::int64_t> CountDeletedAddressBookContacts(std::int64_t user_id, std::int64_t qvx_id,
                                                     const ContactListFilter& filter);

// Address suggestions for `text` (as typed: the prefix match trims it, the contains match does
// not): the addresses of the user and of friends (and their relation status), the stored
// correspondents' addresses ("stored") and the address-book entries
// ("address_book_contact"); columns primary_email_address, qvx_user_status.
Result<QueryResult> LookUpContactAddresses(std::int64_t user_id, std::int64_t qvx_id, const std::string& text,
                                           std::int64_t offset, std::int64_t count);

// The secure contacts whose relation matches every condition given (texts as the request
// gave them; an empty one adds no condition).
struct TrustedContactFilter {
  std::string user_id;
  std::string friendship_status;
  std::string trust_level;
  std::string search;
};
Result<std::int64_t> CountTrustedContacts(const TrustedContactFilter& filter);

}  // namespace qvx::store
