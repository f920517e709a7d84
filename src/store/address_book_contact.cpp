// GCC 12 reports a false maybe-uninitialized in the mapper's UpdateById at -O2.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "store/address_book_contact.hpp"

#include <filesystem>
#include <system_error>

namespace qvx::store {

const Table<AddressBookContact>& AddressBookContact::Schema() {
  using S = AddressBookContact;
  // One index for each of the two text lookups below: primary_email for
  // GetAddressBookContactByPrimaryEmail and uid for GetAddressBookContactByUid.
  static const Table<S> table("address_book_contacts", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, FirstName).Size(128),
      QVX_FIELD(S, LastName).Size(128),
      QVX_FIELD(S, PrimaryEmail).Size(128),
      QVX_FIELD(S, Avatar).Size(128),
      QVX_FIELD(S, Uid).Size(128),
  }, {Index({"primary_email"}), Index({"uid"})});
  return table;
}

const Table<AddressBookContactTrack>& AddressBookContactTrack::Schema() {
  using S = AddressBookContactTrack;
  // The first index serves conditions on a user together with an address. It starts with qvx_id,
  // so a search by address alone cannot seek in it; that is why primary_email has a second index
  // of its own.
  static const Table<S> table("address_book_contact_tracks", {
      QVX_FIELD(S, Id).Auto(),
      QVX_FIELD(S, PrimaryEmail).Size(128),
      QVX_FIELD(S, QvxId),
      QVX_FIELD(S, Invited),
      QVX_FIELD(S, Deleted),
  }, {Index({"qvx_id", "primary_email"}), Index({"primary_email"})});
  return table;
}

Result<std::int64_t> AddAddressBookContact(AddressBookContact& row) { return Add(row); }
Result<AddressBookContact> GetAddressBookContactById(std::int64_t id) { return GetById<AddressBookContact>(id); }
Result<AddressBookContact> GetAddressBookContactByPrimaryEmail(const std::string& address) {
  return GetBy<AddressBookContact>({{"PrimaryEmail", Value(address)}});
}
Result<AddressBookContact> GetAddressBookContactByUid(const std::string& uid) {
  return GetBy<AddressBookContact>({{"Uid", Value(uid)}});
}
Result<std::vector<AddressBookContact>> GetAllAddressBookContact(const ListQuery& q) {
  return List<AddressBookContact>(q);
}
Status UpdateAddressBookContactById(const AddressBookContact& row) { return UpdateById(row); }

Status DeleteAddressBookContact(std::int64_t id) {
  // The row is read before it is deleted because it holds the only path to the picture used below.
  // An id that cannot be read ends here with the lookup's error, and nothing is deleted.
  auto row = GetAddressBookContactById(id);
  if (!row) return row.error();
  // The row goes first: if this delete fails, the picture is still on disk for the row that still
  // names it.
  if (auto s = DeleteById<AddressBookContact>(id); !s) return s;
  if (!row->Avatar.empty()) {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing. A file that is
    // already gone does not set ec, so it is not logged. A real failure is only logged, and the
    // call still succeeds because the row has been deleted.
    std::filesystem::remove(row->Avatar, ec);
    if (ec) base::log::Error("DeleteAddressBookContact: picture not removed:", ec.message());
  }
  return {};
}

Result<std::int64_t> AddAddressBookContactTrack(AddressBookContactTrack& row) { return Add(row); }
Result<AddressBookContactTrack> GetAddressBookContactTrackByPrimaryEmail(const std::string& address) {
  return GetBy<AddressBookContactTrack>({{"PrimaryEmail", Value(address)}});
}
Result<std::vector<AddressBookContactTrack>> GetAllAddressBookContactTrack(const ListQuery& q) {
  return List<AddressBookContactTrack>(q);
}
Status UpdateAddressBookContactTrackById(const AddressBookContactTrack& row) { return UpdateById(row); }
Status DeleteAddressBookContactTrack(std::int64_t id) { return DeleteById<AddressBookContactTrack>(id); }

}  // namespace qvx::store
