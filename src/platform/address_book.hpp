#pragma once
// The system address book on Linux: a folder of vCard files (2.1, 3.0 and 4.0) named by the
// setting QVX_ADDRESS_BOOK_DIR. The reader answers with one compact JSON text:
//   {"status": "approved" | "declined", "contacts": [entry...], "exception": reason (only on a
//   folder that is set but cannot be read)}
// where each entry is {"first_name", "last_name", "primary_email", "uid", "image_base64"}.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::platform {

inline constexpr std::size_t kMaxVCardFileSize = 20u << 20;  // larger files are left out
inline constexpr std::size_t kMaxPhotoSize = 5u << 20;       // decoded bytes of one picture

// One person with an e-mail address, as the reply lists it.
struct AddressBookPerson {
  std::string FirstName;
  std::string LastName;      // the middle name, a blank and the last name
  std::string PrimaryEmail;
  std::string Uid;           // UID, else "<file name>#<index of the card in the file>"
  std::string ImageBase64;   // an inline PHOTO, standard Base64 with padding; "" otherwise
};

// The folder of the setting; "" when unset.
std::string AddressBookDir();

// The reply for the folder of the setting. Runs on the caller's thread.
std::string AddressBook();
// The reply for a given folder ("" means not set: declined).
std::string ReadAddressBookFolder(const std::string& folder);

// The people of one file's text, cards without an e-mail address left out.
std::vector<AddressBookPerson> ParseVCards(std::string_view text, const std::string& file_name);

}  // namespace qvx::platform
