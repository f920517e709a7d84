#pragma once
// The trust totals of the user's secure contacts.
#include <cstdint>
#include <map>
#include <string>

namespace qvx::contacts {

// Sets filter["trust_level"] to the level (left in the caller's filter) and counts the
// contacts (qvx_user rows joined with their friendship rows) that match every non-empty
// filter of "user_id" (the owner's local row id), "friendship_status", "trust_level" and "q"
// (a search in the name, the primary address and the contact's addresses). Other keys are
// ignored; a failed query counts 0.
std::int64_t GetTrustedContactsTotal(std::map<std::string, std::string>& filter, const std::string& trust_level);

}  // namespace qvx::contacts
