#pragma once
// The one place this room puts interface events on the hub, so their delivery can be
// repointed without touching the mirror or the lists.
#include <string>

#include <nlohmann/json.hpp>

namespace qvx::contacts {

// {"type": type, "data": data} on the event hub.
void PublishContactEvent(const std::string& type, nlohmann::ordered_json data);

}  // namespace qvx::contacts
