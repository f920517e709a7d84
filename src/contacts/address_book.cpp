/*
 * Keeps a table of address-book entries in step with the system's reader and serves their saved
 * pictures. TriggerContactPermission checks the stored permission flag; Import then reads the book
 * under one mutex, records and announces the status, passes entries to MirrorEntry and, only when
 * none failed to insert, lets RemoveVanished delete rows whose address was not seen. The row id
 * names both the picture file and the id in events, so a row must exist before its picture is
 * written. DisplayAvatar later reaches the file through the path in the row.
 * SaveOauthContactPermissionSettings sets the same flag for a provider grant without reading the
 * book.
 */
#include "contacts/address_book.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "contacts/contacts.hpp"
#include "keys/key_store.hpp"
#include "mime/media_types.hpp"
#include "platform/address_book.hpp"
#include "session/download_links.hpp"
#include "session/events.hpp"
#include "store/contact_permission_oauth.hpp"
#include "store/current_signin.hpp"
#include "store/installation.hpp"

namespace qvx::contacts {

namespace log = base::log;
using Json = nlohmann::ordered_json;

namespace {

// Shared by the combined rows and the deletion event, so the interface can match a removal to the
// row it shows: entry 12 is "address_book_contact-12" in both.
constexpr const char* kEntryPrefix = "address_book_contact-";

// Held by an import from the read of the address book to its end, so two imports never
// interleave (the table declares no uniqueness, and a removal pass could drop fresh rows).
std::mutex& ImportMutex() {
  // A function-local static is constructed once, on first use, even when two threads arrive
  // together.
  static std::mutex mu;
  return mu;
}

void PermissionEvent(int status) {
  session::BroadcastAddressBookPermissionStatus(status);
}

// Reads an optional text field. Absent and null both give "", while any other non-string clears
// `ok`. It never sets `ok` back to true, so one flag can collect the outcome of many calls.
std::string Text(const nlohmann::json& j, const char* key, bool& ok) {
  if (!j.contains(key) || j[key].is_null()) return "";
  if (!j[key].is_string()) {
    ok = false;
    return "";
  }
  return j[key].get<std::string>();
}

std::string AvatarDir() { return base::GetRuntimeKey("address_book_avatar_dir"); }

// The picture file of an entry: its id, so outside text never shapes the name.
std::string AvatarPath(std::int64_t id) { return base::JoinPath(AvatarDir(), std::to_string(id) + ".jpg"); }

// Compares the sizes first, so a picture of another length is never read. A missing or unreadable
// file counts as different, which makes the caller write it.
bool SameFileContent(const std::string& path, const std::string& bytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size != bytes.size()) return false;
  auto current = base::ReadFile(path);
  return current && *current == bytes;
}

// Decides whether a database write is needed. It is stricter than Equal, which decides about
// events: a changed Uid alone is stored but not announced.
bool SameRow(const store::AddressBookContact& a, const store::AddressBookContact& b) {
  return Equal(a, b) && a.Uid == b.Uid;
}

// Brings one entry into the table; false on a failed insert (which ends the import).
bool MirrorEntry(const AddressBookContactData& entry, std::set<std::string>& broadcast) {
  // The Uid is tried first, so an entry whose address changed keeps its row, id and picture file.
  // The address is the second key, for a person who comes back under a new Uid; that row then
  // takes over the new Uid.
  std::optional<store::AddressBookContact> found;
  if (auto r = store::GetAddressBookContactByUid(entry.Uid)) {
    found = *r;
  } else if (auto r2 = store::GetAddressBookContactByPrimaryEmail(entry.PrimaryEmail)) {
    found = *r2;
  }
  bool inserted = false;
  if (!found) {
    // The row goes in without a picture, because the file name needs the id that the insert
    // returns. The path follows with the update further down.
    store::AddressBookContact row;
    row.FirstName = entry.FirstName;
    row.LastName = entry.LastName;
    row.PrimaryEmail = entry.PrimaryEmail;
    row.Uid = entry.Uid;
    auto id = store::AddAddressBookContact(row);
    if (!id) {
      log::Error("Address book contact", entry.PrimaryEmail, "addition failed due to", id.error());
      return false;
    }
    row.Id = *id;
    log::Info("new address book contact created", entry.PrimaryEmail, *id);
    found = row;
    inserted = true;
  }
  // The wanted state of the row, built from the entry alone. Avatar starts empty, so an entry that
  // arrives without a picture also clears the path stored before.
  store::AddressBookContact work;
  work.Id = found->Id;
  work.FirstName = entry.FirstName;
  work.LastName = entry.LastName;
  work.PrimaryEmail = entry.PrimaryEmail;
  work.Uid = entry.Uid;
  // Turns false when the picture cannot be decoded or saved. The whole update is then skipped, so
  // a known row keeps its old names and path rather than pointing at a file that was not written.
  bool write = true;
  if (!entry.ImageBase64.empty()) {
    auto bytes = base::Base64Decode(entry.ImageBase64);
    const std::string path = AvatarPath(work.Id);
    if (!bytes) {
      log::Error("Address book contacts avatar base64 image decode error", "invalid Base64");
      write = false;
    } else if (AvatarDir().empty()) {
      log::Error("Address book contacts avatar write error", "no avatar folder");
      write = false;
    } else {
      log::Info("avatar path", path);
      // Pictures that have not changed are not rewritten, so repeated imports cost a read and no
      // write.
      if (!SameFileContent(path, *bytes)) {
        if (auto st = base::WriteFileAtomic(path, *bytes); !st) {
          log::Error("Address book contacts avatar write error", st.error());
          write = false;
        }
      }
      if (write) {
        work.Avatar = path;
        log::Info("addressBookContact Updated", entry.PrimaryEmail);
      }
    }
  }
  // A picture failure is not an import failure. A row inserted above still exists, so it is
  // announced here without a picture, and true lets the import go on with the next entry.
  if (!write) {
    if (inserted) BroadcastAddressBookContactResponse(work);
    return true;
  }
  // Stored before the events below, since with a signed-in user the event is built from a query
  // and not from `work`.
  if (!SameRow(work, *found)) (void)store::UpdateAddressBookContactById(work);
  if (inserted) {
    BroadcastAddressBookContactResponse(work);
  } else if (!Equal(work, *found) && broadcast.insert(work.PrimaryEmail).second) {
    BroadcastAddressBookContactResponse(work);
  }
  return true;
}

// Deletes the rows whose address is not in `seen`. Addresses are compared, not Uids, so a row that
// MirrorEntry moved to a new address is kept under that new address. False means only that the
// rows could not be listed; a single failed deletion is logged and passed over.
bool RemoveVanished(const std::set<std::string>& seen) {
  store::ListQuery q;
  q.limit = -1;
  auto rows = store::GetAllAddressBookContact(q);
  if (!rows) {
    log::Error("GetAllAddressBookContact error", rows.error());
    return false;
  }
  for (const auto& row : *rows) {
    if (seen.count(row.PrimaryEmail)) continue;
    if (auto st = store::DeleteAddressBookContact(row.Id); !st) {
      log::Error("DeleteAddressBookContact error", st.error());
      continue;
    }
    // Reached only once the row is gone, so a failed deletion keeps its picture. The error code is
    // ignored because many entries have no file.
    if (!AvatarDir().empty()) {
      std::error_code ec;
      std::filesystem::remove(AvatarPath(row.Id), ec);
    }
    session::BroadcastContactDeleted(kEntryPrefix + std::to_string(row.Id));
  }
  return true;
}

// Steps after the permission check, under the import lock.
int Import(const std::optional<store::GeneralSettings>& settings, const AddressBookRead& reader) {
  // Taken before the read: an import that waited then works from a fresh answer and not from one
  // older than the rows just written.
  std::lock_guard lock(ImportMutex());
  log::Info("triggering contact permission to os");
  auto read = GetContacts(reader);
  if (!read.error.empty()) {
    // A failure is not a refusal: the flag, the rows and the files stay as they are.
    log::Error("Get address book contacts error.", read.error);
    return -1;
  }
  const int status = read.response.NumericStatus();
  // Written only when there is no row yet or the answer differs from the stored flag. The copy
  // starts from the existing settings, so the other columns keep their values.
  if (!settings || settings->ContactPermissionAllowed != status) {
    store::GeneralSettings row = settings.value_or(store::GeneralSettings{});
    row.ContactPermissionAllowed = status;
    if (auto st = store::CreateOrUpdateGeneralSettings(row); !st) log::Error("CreateOrUpdateGeneralSettings", st.error());
  }
  PermissionEvent(status);
  log::Info("address book status", read.response.Status, "total", read.response.Contacts.size());
  // A refusal is recorded and announced above but removes nothing: mirrored rows and pictures
  // stay.
  if (status == 0) {
    log::Error("User denied the permission");
    return 0;
  }
  std::set<std::string> seen, broadcast;
  for (const auto& entry : read.response.Contacts) {
    seen.insert(entry.PrimaryEmail);
    // Leaving here skips RemoveVanished. `seen` is incomplete at this point, and rows of entries
    // not yet reached would be deleted as vanished.
    if (!MirrorEntry(entry, broadcast)) return -1;
  }
  return RemoveVanished(seen) ? 1 : -1;
}

}  // namespace

// Never throws on bad text: the parser runs with exceptions off, and text that is not JSON yields
// a value that is no object. An object without "status" does decode, and its empty Status counts
// as 0, a refusal.
ReadResult GetContacts(const AddressBookRead& read) {
  ReadResult out;
  const std::string text = read();
  log::Info("AddressBookContacts:");
  const auto j = nlohmann::json::parse(text, nullptr, false);
  bool ok = j.is_object();
  if (ok) {
    out.response.Status = Text(j, "status", ok);
    out.response.Exception = Text(j, "exception", ok);
    if (j.contains("contacts") && !j["contacts"].is_null()) {
      if (!j["contacts"].is_array()) ok = false;
      // When "contacts" is not an array the loop runs over an empty one. A field of the wrong type
      // marks the reply invalid but decoding goes on; an element that is no object ends it.
      for (const auto& e : ok ? j["contacts"] : nlohmann::json::array()) {
        if (!e.is_object()) {
          ok = false;
          break;
        }
        AddressBookContactData d;
        d.FirstName = Text(e, "first_name", ok);
        d.LastName = Text(e, "last_name", ok);
        d.PrimaryEmail = Text(e, "primary_email", ok);
        d.ImageBase64 = Text(e, "image_base64", ok);
        d.Uid = Text(e, "uid", ok);
        out.response.Contacts.push_back(std::move(d));
      }
    }
  }
  if (!ok) out.error = "the address book's answer is not a valid reply";
  log::Error("contactResponse.status", out.response.Status);
  log::Error("contactResponse.Exception", out.response.Exception);
  return out;
}

// Decides whether the book may be read. With a stored 1 it is read with or without `force`; with a
// stored 0 or no row, only with `force`.
int TriggerContactPermission(bool force, const AddressBookRead& read) {
  log::Info("TriggerContactPermission..., force", force);
  auto settings = store::GetGeneralSettings();
  if (!settings) {
    log::Error("general settings fetch error", settings.error());
    return -1;
  }
  // The outer result tells whether the query worked, the inner optional whether a settings row
  // exists. No row means the user was never asked, which is kept apart from a refusal.
  if (!*settings && !force) {
    log::Info("user hasn't allowed or denied the contact permission.");
    return -1;
  }
  if (*settings && (*settings)->ContactPermissionAllowed == 0 && !force) {
    // The stored refusal is announced again, so the interface learns the state although the reader
    // is not called.
    PermissionEvent(0);
    log::Info("contact permission status is denied.");
    return 0;
  }
  return Import(*settings, read);
}

int SaveOauthContactPermissionSettings(const store::QvxUser& user, const std::string& provider,
                                       const ProviderGrant& token) {
  auto settings = store::GetGeneralSettings();
  store::GeneralSettings row = settings && *settings ? **settings : store::GeneralSettings{};
  row.ContactPermissionAllowed = 1;
  (void)store::CreateOrUpdateGeneralSettings(row);

  // A token that cannot be encrypted is stored empty, never in the clear.
  const auto encrypt = [&](const std::string& secret) -> std::string {
    // An absent token stays "" instead of becoming the ciphertext of an empty text.
    if (secret.empty()) return "";
    auto sealed = keys::EncryptEmailPassword(user.QvxId, secret);
    if (!sealed) {
      log::Error("SaveOauthContactPermissionSettings encryption error", sealed.error());
      return "";
    }
    return *sealed;
  };
  store::ContactPermissionOauthSettings record;
  record.QvxId = user.QvxId;
  record.OauthServiceProvider = provider;
  record.AccessToken = encrypt(token.AccessToken);
  record.RefreshToken = encrypt(token.RefreshToken);
  record.TokenExpiresAt = token.ExpiresAt;
  record.IsAuthenticated = 1;
  // There is one record for a user and provider: a repeated grant takes over the existing Id and
  // replaces the tokens, otherwise a row is added.
  if (auto existing = store::GetContactPermissionOauthSettingsByQvxIdAndOauthServiceProvider(user.QvxId, provider)) {
    record.Id = existing->Id;
    (void)store::UpdateContactPermissionOauthSettingsById(record);
  } else {
    (void)store::AddContactPermissionOauthSettings(record);
  }
  return 1;
}

// Gives an entry the fields of a contact row, with zero or empty values for what an address-book
// entry cannot have, such as trust and friendship dates.
nlohmann::ordered_json UserContactCombined(const store::AddressBookContact& entry) {
  Json j;
  j["id"] = kEntryPrefix + std::to_string(entry.Id);
  j["qvx_id"] = 0;
  j["first_name"] = entry.FirstName;
  j["last_name"] = entry.LastName;
  j["primary_email_address"] = entry.PrimaryEmail;
  j["avatar_file_name"] = "";
  j["avatar_url"] = "";
  // The link carries the entry's id, never the local file path.
  j["medium_avatar_url"] = entry.Avatar.empty() ? "" : "/" + std::string(session::kAvatarPreview) + std::to_string(entry.Id);
  j["is_qvx_user"] = 0;
  j["primary_email_id"] = 0;
  j["qvx_user_status"] = "address_book_contact";
  for (const char* key : {"fully_trusted_by", "partially_trusts", "fully_trusts", "user_id", "friend_user_id",
                          "server_friend_id", "invited_at", "friendship_expires_at", "accepted_at", "ended_at",
                          "blocked_at", "requested_at"}) {
    j[key] = 0;
  }
  j["trust_level"] = "";
  j["friendship_status"] = "not-invited";
  j["num_mutual_contacts"] = 0;
  j["emails"] = Json::array();
  j["social_medias"] = Json::array();
  return j;
}

bool Equal(const store::AddressBookContact& a, const store::AddressBookContact& b) {
  return a.FirstName == b.FirstName && a.LastName == b.LastName && a.PrimaryEmail == b.PrimaryEmail &&
         a.Avatar == b.Avatar;
}

// Without a signed-in user the event is built from `entry` itself. With one, only its address is
// used, to fetch the matching row of that user's list; if the user's own row cannot be read, no
// event is sent.
void BroadcastAddressBookContactResponse(const store::AddressBookContact& entry) {
  Json contacts = Json::array();
  auto token = store::CurrentOauthAccessToken();
  if (!token || token->ResourceOwnerId <= 0) {
    log::Info("building from AddressBookContact object");
    contacts.push_back(UserContactCombined(entry));
  } else {
    auto user = store::GetQvxUserByQvxId(token->ResourceOwnerId);
    if (!user) {
      log::Error("GetQvxUserByQvxId retrieve error", user.error());
      return;
    }
    log::Info("building from query");
    contacts = GetContactsIncludingAddressBook(user->Id, user->QvxId, {{"limit", "1"}, {"email", entry.PrimaryEmail}});
  }
  session::BroadcastContacts(std::move(contacts), 0, 0, 0);
}

namespace {

// The download name: CR, LF, quotes and backslashes dropped; non-ASCII text goes in filename*
// (RFC 5987) with an ASCII stand-in in filename.
std::string DispositionFor(const std::string& address) {
  std::string clean;
  for (char c : address + ".jpg") {
    if (c == '\r' || c == '\n' || c == '"' || c == '\\' || c == '\0') continue;
    clean.push_back(c);
  }
  bool ascii = true;
  std::string fallback;
  // Works byte by byte, so "é" (C3 A9) becomes "__". Control characters are replaced too and also
  // lead to the filename* form.
  for (unsigned char c : clean) {
    const bool plain = c >= 0x20 && c < 0x7f;
    ascii = ascii && plain;
    fallback.push_back(plain ? static_cast<char>(c) : '_');
  }
  std::string out = "attachment; filename=\"" + fallback + "\"";
  if (!ascii) {
    static const char* hex = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : clean) {
      if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
        encoded.push_back(static_cast<char>(c));
      } else {
        encoded += '%';
        encoded += hex[c >> 4];
        encoded += hex[c & 15];
      }
    }
    out += "; filename*=UTF-8''" + encoded;
  }
  return out;
}

// Only image types are served as what they sniff as; anything else is a plain download.
std::string AvatarContentType(const std::string& bytes) {
  std::string type = mime::SniffContentType(bytes);
  // SVG has the image prefix but can carry script, so it is sent as a plain download.
  if (type.rfind("image/", 0) == 0 && type.find("svg") == std::string::npos) return type;
  return "application/octet-stream";
}

void AvatarNotFound(web::Response& res) {
  nlohmann::json j;
  j["error"] = "not_found";
  res.SendJson(404, j);
}

}  // namespace

void DisplayAvatar(web::Request& req, web::Response& res) {
  const std::string text = req.Param("id");
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be a number that fits: "12x" and an overflowing value both become 0 and go
  // through the same lookup.
  if (ec != std::errc{} || end != text.data() + text.size()) id = 0;
  auto row = store::GetAddressBookContactById(id);
  if (!row || row->Avatar.empty()) return AvatarNotFound(res);
  // The path comes from the row; the request only selects which row, so its text never forms a
  // file name.
  auto bytes = base::ReadFile(row->Avatar);
  if (!bytes) {
    log::Info("address book avatar not readable", row->Id);
    return AvatarNotFound(res);
  }
  const std::string type = AvatarContentType(*bytes);
  log::Info("http type", type);
  res.SetHeader("Content-Description", "File Transfer");
  res.SetHeader("Content-Disposition", DispositionFor(row->PrimaryEmail));
  res.SetHeader("Expires", "0");
  res.SetHeader("Cache-Control", "must-revalidate");
  res.SetHeader("Pragma", "public");
  // Keeps the browser to the type chosen above instead of guessing its own from the bytes.
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.Send(200, type, std::move(*bytes));
}

}  // namespace qvx::contacts
