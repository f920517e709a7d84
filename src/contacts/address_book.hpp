#pragma once
// The local mirror of the system address book: the permission, the import that brings the
// table address_book_contacts and the picture files in step with the reader, the events that
// tell the interface, the picture route, and the provider tokens of an OAuth contact grant.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/address_book.hpp"
#include "store/address_book_contact.hpp"
#include "store/qvx_user.hpp"
#include "web/http.hpp"

namespace qvx::contacts {

struct AddressBookContactData {
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmail;
  std::string ImageBase64;
  std::string Uid;
};

// The reader's answer, decoded.
struct AddressBookContactResponse {
  std::string Status;
  std::vector<AddressBookContactData> Contacts;
  std::string Exception;
  // 1 only for exactly "approved".
  int NumericStatus() const { return Status == "approved" ? 1 : 0; }
};

// A reader of the address book: its reply text, in the form of the platform's reader (the
// folder of the setting QVX_ADDRESS_BOOK_DIR).
using AddressBookRead = std::string (*)();

// Runs the reader and decodes its text; the error is the decoding error, with whatever was
// decoded in the record.
struct ReadResult {
  AddressBookContactResponse response;
  std::string error;  // "" when the text decoded
};
ReadResult GetContacts(const AddressBookRead& read = platform::AddressBook);

// 1: read with permission and mirrored; 0: permission refused; -1: never decided and no force,
// a store failure, or a reader answer that does not decode (then nothing changes). A second
// import waits for the one that runs. The book is read (once) only when the permission allows.
int TriggerContactPermission(bool force, const AddressBookRead& read = platform::AddressBook);

// The provider token of a contact grant.
struct ProviderGrant {
  std::string AccessToken;
  std::string RefreshToken;
  std::int64_t ExpiresAt = 0;  // Unix seconds
};
// Sets the permission flag and stores the tokens encrypted for the user; always 1.
int SaveOauthContactPermissionSettings(const store::QvxUser& user, const std::string& provider,
                                       const ProviderGrant& token);

// The combined-list row of an entry.
nlohmann::ordered_json UserContactCombined(const store::AddressBookContact& entry);
// Same names, address and picture path (ids are not compared).
bool Equal(const store::AddressBookContact& a, const store::AddressBookContact& b);
// One CONTACTS event for the entry, as the signed-in user's list shows it.
void BroadcastAddressBookContactResponse(const store::AddressBookContact& entry);

// GET /address_book_avatar/preview/:id
void DisplayAvatar(web::Request& req, web::Response& res);

}  // namespace qvx::contacts
