/*
 * Wraps a contact change in a type-and-data object and publishes it on the web hub.
 */
#include "contacts/events.hpp"

#include "web/hub.hpp"

namespace qvx::contacts {

namespace {
constexpr web::EventType kEventMessage = 2;
}

void PublishContactEvent(const std::string& type, nlohmann::ordered_json data) {
  nlohmann::json content = nlohmann::json::object();
  content["type"] = type;
  // Converts ordered JSON to the plain kind; dump() throws on invalid UTF-8, before anything is
  // published.
  content["data"] = nlohmann::json::parse(data.dump());
  web::EventHub().Publish(web::NewEvent(kEventMessage, "", std::move(content)));
}

}  // namespace qvx::contacts
