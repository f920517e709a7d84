#pragma once
// The mirror of the system address book (table address_book_contacts) and each user's marks
// on its entries (table address_book_contact_tracks). Addresses compare exactly.
#include <cstdint>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct AddressBookContact {
  std::int64_t Id = 0;
  std::string FirstName;
  std::string LastName;      // middle name included
  std::string PrimaryEmail;
  std::string Avatar;        // full path of the picture file, or ""
  std::string Uid;           // the address book's id of the person last mirrored here

  static const Table<AddressBookContact>& Schema();
};

struct AddressBookContactTrack {
  std::int64_t Id = 0;
  std::string PrimaryEmail;
  std::int64_t QvxId = 0;    // service user id of the user the mark belongs to
  std::int64_t Invited = 0;  // 1: the user invited the address
  std::int64_t Deleted = 0;  // 1: the user removed the entry from the contact list

  static const Table<AddressBookContactTrack>& Schema();
};

Result<std::int64_t> AddAddressBookContact(AddressBookContact& row);
Result<AddressBookContact> GetAddressBookContactById(std::int64_t id);
Result<AddressBookContact> GetAddressBookContactByPrimaryEmail(const std::string& address);
Result<AddressBookContact> GetAddressBookContactByUid(const std::string& uid);
Result<std::vector<AddressBookContact>> GetAllAddressBookContact(const ListQuery& q);
Status UpdateAddressBookContactById(const AddressBookContact& row);
// The row goes, and with it its picture file when it has one.
Status DeleteAddressBookContact(std::int64_t id);

Result<std::int64_t> AddAddressBookContactTrack(AddressBookContactTrack& row);
// Any one user's mark on the address.
Result<AddressBookContactTrack> GetAddressBookContactTrackByPrimaryEmail(const std::string& address);
Result<std::vector<AddressBookContactTrack>> GetAllAddressBookContactTrack(const ListQuery& q);
Status UpdateAddressBookContactTrackById(const AddressBookContactTrack& row);
Status DeleteAddressBookContactTrack(std::int64_t id);

}  // namespace qvx::store
