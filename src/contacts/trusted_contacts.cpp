/*
 * Copies the caller's string filters into the store's filter struct and returns the store's count.
 */
#include "contacts/trusted_contacts.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "contacts/contacts.hpp"
#include "store/contact_lists.hpp"

namespace qvx::contacts {

std::int64_t GetTrustedContactsTotal(std::map<std::string, std::string>& filter, const std::string& trust_level) {
  // Set before the fields are read, so the argument replaces any level the caller had put there.
  filter["trust_level"] = trust_level;
  store::TrustedContactFilter f;
  f.user_id = FilterValue(filter, "user_id");
  f.friendship_status = FilterValue(filter, "friendship_status");
  f.trust_level = FilterValue(filter, "trust_level");
  // Trimmed, so a search of blanks filters nothing.
  f.search = std::string(base::TrimSpace(FilterValue(filter, "q")));
  auto total = store::CountTrustedContacts(f);
  if (!total) {
    base::log::Error("GetTrustedContactsTotal", total.error());
    return 0;
  }
  return *total;
}

}  // namespace qvx::contacts
