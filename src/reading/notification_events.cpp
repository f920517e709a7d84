/*
 * Counts the user's notifications and publishes the new row together with both totals as one hub
 * event. The counts are queried here, at publish time, so they reflect the store at that moment.
 */
#include "reading/notification_events.hpp"

#include <string>

#include "base/log.hpp"
#include "web/hub.hpp"

namespace qvx::reading {

namespace {
constexpr web::EventType kEventMessage = 2;
}

void BroadcastVersionUpdateNotification(const store::QvxNotification& row) {
  base::log::Info("BroadcastVersionUpdateNotification.Exec");
  const store::Value user(std::to_string(row.QvxUserId));
  // Rows with a status of -1 or lower stay out of the total; status 0 alone counts as unread.
  const auto total = store::GetAllQvxNotificationTotal({{"Status__gt", store::Value(std::string("-1"))}, {"QvxUserId", user}});
  const auto unread = store::GetAllQvxNotificationTotal({{"Status", store::Value(std::string("0"))}, {"QvxUserId", user}});
  nlohmann::ordered_json data;
  data["notification"] = nlohmann::ordered_json::array({store::ToJson(row)});
  // A count that could not be had is sent as 0.
  data["meta"] = {{"total", total.value_or(0)}, {"unread_count", unread.value_or(0)}};
  nlohmann::json content = nlohmann::json::object();
  // Going through text turns the ordered value into the plain json type that the event content
  // uses.
  content["data"] = nlohmann::json::parse(data.dump());
  content["type"] = "NOTIFICATIONS";
  web::EventHub().Publish(web::NewEvent(kEventMessage, "", std::move(content)));
}

}  // namespace qvx::reading
