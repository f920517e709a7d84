/*
 * Keeps the per-user marks on address-book addresses and carries out the removal of an entry from
 * a user's contact list. A mark is a row found by the user's service id and the address, and a
 * lookup decides between updating that row and adding one. Removal turns the entry into its
 * address, looks for a contact with that address, deletes it on the service, drops it from the
 * mirror only after a 204, and writes the mark last. A refused deletion therefore leaves both the
 * mirror and the mark as they were.
 */
#include "contacts/marks.hpp"

#include "base/log.hpp"
#include "contacts/contacts.hpp"
#include "contacts/service_calls.hpp"
#include "service/contacts_api.hpp"
#include "service/signin_tokens.hpp"
#include "store/address_book_contact.hpp"
#include "store/contact_rows.hpp"

namespace qvx::contacts {

namespace log = base::log;

namespace {

std::optional<store::AddressBookContactTrack> UserTrack(std::int64_t qvx_id, const std::string& address) {
  store::ListQuery q;
  q.query = {{"QvxId", store::Value(qvx_id)}, {"PrimaryEmail", store::Value(address)}};
  q.limit = 1;
  auto rows = store::GetAllAddressBookContactTrack(q);
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

}  // namespace

base::Status DeleteAddressBookContactTrackByPrimaryEmail(std::int64_t qvx_id, const std::string& address) {
  auto n = store::MarkAddressBookContactTrackDeleted(qvx_id, address);
  // Matching no row is not an error but a count of 0, which is why the Force variant looks for the
  // row first.
  if (!n) {
    log::Error(n.error());
    return n.error();
  }
  log::Info("DeleteAddressBookContactTrackByPrimaryEmail affected rows", *n);
  return {};
}

base::Status DeleteAddressBookContactTrackByPrimaryEmailForce(std::int64_t qvx_id, const std::string& address) {
  log::Info("DeleteAddressBookContactTrackByPrimaryEmailForce");
  if (UserTrack(qvx_id, address)) return DeleteAddressBookContactTrackByPrimaryEmail(qvx_id, address);
  store::AddressBookContactTrack row;
  row.PrimaryEmail = address;
  row.QvxId = qvx_id;
  row.Deleted = 1;
  if (auto id = store::AddAddressBookContactTrack(row); !id) log::Error("AddAddressBookContactTrack error", id.error());
  return {};
}

base::Status MarkAddressBookContactTrackNotInvitedByPrimaryEmail(std::int64_t qvx_id, const std::string& address) {
  log::Info("UPDATE address_book_contact_tracks SET invited = 0", "qvxId", qvx_id, "primaryEmail", address);
  auto n = store::MarkAddressBookContactTrackNotInvited(qvx_id, address);
  if (!n) {
    log::Error(n.error());
    return n.error();
  }
  log::Info("MarkAddressBookContactTrackNotInvitedByPrimaryEmail affected rows", *n);
  return {};
}

void MarkAddressBookContactTrackInvited(std::int64_t qvx_id, const std::string& address) {
  if (auto row = UserTrack(qvx_id, address)) {
    // Just this field changes; an existing removal mark on the row is written back as it was.
    row->Invited = 1;
    if (auto st = store::UpdateAddressBookContactTrackById(*row); !st) {
      log::Error("UpdateAddressBookContactTrackById error", st.error());
    }
    return;
  }
  store::AddressBookContactTrack row;
  row.PrimaryEmail = address;
  row.QvxId = qvx_id;
  row.Invited = 1;
  if (auto id = store::AddAddressBookContactTrack(row); !id) log::Error("AddAddressBookContactTrack error", id.error());
}

RemovalResult DeleteAddressBookContactForQvxUser(const store::QvxUser& user, std::int64_t entry_id) {
  log::Info("DeleteAddressBookContactForQvxUser cQvxUser", user.Id);
  auto entry = store::GetAddressBookContactById(entry_id);
  if (!entry) return {404, entry.error().message};
  // ignore_contact_type makes GetUserContactsByType drop the relation, so the empty relation
  // passed below is no condition and a contact in whatever relation is found by the address.
  const Filter query = {{"user_id", std::to_string(user.Id)},
                        {"ignore_contact_type", "yes"},
                        {"primary_email_address", entry->PrimaryEmail}};
  const auto rows = GetUserContactsByType(user.Id, "", query);
  log::Info("addressBookContact details", entry->PrimaryEmail, "contactsResult", rows.dump());
  // With no contact at this address the service is not asked; the mark alone takes the entry off
  // the list, and the caller still gets 204.
  if (rows.empty()) {
    (void)DeleteAddressBookContactTrackByPrimaryEmailForce(user.QvxId, entry->PrimaryEmail);
    return {204, ""};
  }
  // The local row id serves the mirror, the qvx_id the service; the two must not be swapped.
  const std::int64_t contact_id = rows.front().value("id", std::int64_t{0});
  const std::int64_t service_id = rows.front().value("qvx_id", std::int64_t{0});
  int status = 0;
  const auto reply = service::DeleteContact(service::CurrentTokens(), service_id, status);
  // Comes before the status check, so renewed tokens are kept even when the deletion is refused.
  service::KeepRenewed(reply.Renewed);
  const std::string path = "contacts/" + std::to_string(service_id);
  if (status != 204) {
    base::log::LogApiResponse("error", "DELETE", path, "", status);
    return {status, "Qvx user contact deletion failed"};
  }
  // Through the mirror, so a contact who is also a local user keeps everything but this
  // user's relation.
  if (auto contact = store::GetQvxUserById(contact_id)) RemoveContactForUser(user, *contact);
  base::log::LogApiResponse("success", "DELETE", path, "", status);
  (void)DeleteAddressBookContactTrackByPrimaryEmailForce(user.QvxId, entry->PrimaryEmail);
  return {204, ""};
}

}  // namespace qvx::contacts
