#include "session/events.hpp"

#include "base/time.hpp"
#include "web/hub.hpp"

namespace qvx::session {

namespace {
constexpr web::EventType kEventMessage = 2;
}

void PublishTypeOnly(const std::string& type) {
  nlohmann::json content = nlohmann::json::object();
  content["type"] = type;
  web::EventHub().Publish(web::NewEvent(kEventMessage, "", std::move(content)));
}

void PublishEvent(const std::string& type, nlohmann::json data) {
  nlohmann::json content = nlohmann::json::object();
  content["data"] = std::move(data);
  content["type"] = type;
  web::EventHub().Publish(web::NewEvent(kEventMessage, "", std::move(content)));
}

}  // namespace qvx::session
