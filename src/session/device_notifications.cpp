/*
 * Passes the service's notification feed through stored rows. ImportAllNotifications fetches items
 * since the cursor in the account settings and stores them with Status 0,
 * ProcessPendingNotifications hands those rows to the request queues, and the two workers act on
 * them and set Status 1. InitializeLastNotificationSyncTime has to set the cursor first, as the
 * import does nothing while it is empty. A row whose contact or key fetch fails stays at Status 0,
 * so a later run sends it again.
 */
#include "session/device_notifications.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "jobs/request_queues.hpp"
#include "service/contacts_api.hpp"
#include "service/mail_api.hpp"
#include "service/signin_tokens.hpp"
#include "session/answers.hpp"
#include "session/services.hpp"
#include "store/account_settings.hpp"
#include "store/current_signin.hpp"
#include "store/device_notification.hpp"
#include "store/installation.hpp"
#include "store/qvx_user.hpp"

namespace qvx::session {

namespace log = base::log;

namespace {

// The defaults stand for absent members; the dispatcher treats friend_id 0 as no contact.
struct FeedData {
  std::string type;
  std::string name;
  std::int64_t friend_id = 0;
};

// The item data as stored; nullopt when it is not such an object.
std::optional<FeedData> DecodeData(const std::string& text) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  FeedData d;
  // A missing or null member is accepted and keeps its default, but a wrong type rejects the whole
  // item. {"type":"invited","friend_id":7} decodes with an empty name, while "friend_id":"7" gives
  // nullopt.
  auto text_field = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_field("type", d.type) || !text_field("name", d.name)) return std::nullopt;
  if (auto it = j.find("friend_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    d.friend_id = it->get<std::int64_t>();
  }
  return d;
}

std::string EncodeData(const service::NotificationData& d) {
  nlohmann::ordered_json j;
  j["type"] = d.NotificationType;
  j["name"] = d.Name;
  j["friend_id"] = d.FriendId;
  return j.dump();
}

bool WorkedChannel(const std::string& channel) {
  return channel == "invited" || channel == "accepted" || channel == "keys";
}

bool KeyUpdate(const std::string& type) { return type == "public_key_update" || type == "private_key_update"; }

std::string RowText(const store::DeviceNotification& row) { return store::ToJson(row).dump(); }

// Works on a copy, so the caller's row keeps its old Status. A failed update is only logged; the
// row then stays pending and is worked again.
void MarkProcessed(store::DeviceNotification row) {
  row.Status = 1;
  if (auto st = store::UpdateDeviceNotificationById(row); !st) {
    log::Error("device_notification update error", row.Id, st.error().message);
  }
}

// What one feed request needs. MoveCursor changes the settings copy held here and passes it back
// to the store.
struct FeedContext {
  std::int64_t user = 0;
  store::AccountSettings settings;
  std::string device_id;
};

// The signed-in user's settings row and device, or nullopt when any is missing.
std::optional<FeedContext> Context() {
  FeedContext c;
  c.user = store::CurrentQvxUserId();
  if (c.user <= 0 || !store::GetQvxUserByQvxId(c.user)) return std::nullopt;
  auto settings = store::GetAccountSettingsByQvxUserId(c.user);
  if (!settings) return std::nullopt;
  c.settings = *settings;
  auto installation = store::GetInstallationByQvxId(c.user);
  if (!installation) return std::nullopt;
  c.device_id = installation->DeviceId;
  return c;
}

// Asks the feed since the cursor. Returns the answer on 200; nullopt otherwise (304 and
// failures are logged here).
std::optional<service::NotificationResponse> Fetch(const FeedContext& c) {
  int status = 0;
  auto reply = service::GetNotifications(service::CurrentTokens(), c.settings.LastNotificationSyncTime, c.device_id, status);
  // Done before the status is examined, so that renewed tokens are kept even when the request
  // itself failed.
  service::KeepRenewed(reply.Renewed);
  const std::string path = "/notifications/" + c.device_id + "?last_sync_time=" + c.settings.LastNotificationSyncTime;
  if (status == 200 || status == 304) {
    log::LogApiResponse("success", "GET", path, "", status);
    // A 200 without a value falls through to nullopt, so the callers leave the cursor where it is.
    if (status == 200 && reply.Value) return std::move(*reply.Value);
    return std::nullopt;
  }
  log::LogApiResponse("fail", "GET", path, ResultText(reply), status);
  return std::nullopt;
}

bool MoveCursor(FeedContext& c, const std::string& cursor) {
  c.settings.LastNotificationSyncTime = cursor;
  if (auto st = store::UpdateAccountSettingsById(c.settings); !st) {
    log::Error("last_notification_sync_time update error", st.error().message);
    return false;
  }
  return true;
}

}  // namespace

void ImportAllNotifications() {
  auto c = Context();
  if (!c || c->settings.LastNotificationSyncTime.empty()) return;
  auto answer = Fetch(*c);
  if (!answer) return;
  // The items are stored before the cursor moves past them: a failed insert is asked for
  // again next cycle, and server_id keeps the repeats out.
  bool all_stored = true;
  for (const auto& item : answer->Notifications) {
    if (store::GetDeviceNotificationBySeverId(item.Id)) continue;
    store::DeviceNotification row;
    row.QvxUserId = c->user;
    row.ServerId = item.Id;
    row.SenderId = item.SenderId;
    row.ReceiverId = item.ReceiverId;
    row.Channel = item.Channel;
    row.Alert = item.Alert;
    row.Priority = item.Priority;
    row.Data = EncodeData(item.Data);
    row.Status = 0;
    if (auto id = store::AddDeviceNotification(row)) {
      log::Info("device_notification_id", *id);
    } else if (store::GetDeviceNotificationBySeverId(item.Id)) {
      continue;  // stored meanwhile by another import
    } else {
      log::Info("device_notification insert error", id.error().message);
      all_stored = false;
    }
  }
  // If the second of three new items fails to insert, the first and third are stored but the
  // cursor stays. The next import asks from the same point, skips those two by server id and tries
  // the second again.
  if (all_stored) MoveCursor(*c, answer->LastSyncTime);
}

void InitializeLastNotificationSyncTime() {
  auto c = Context();
  // A cursor that is already set is left alone; moving it here would skip items not yet imported,
  // since this answer's items are not stored.
  if (!c || !c->settings.LastNotificationSyncTime.empty()) return;
  auto answer = Fetch(*c);
  if (!answer) return;
  MoveCursor(*c, answer->LastSyncTime);
}

void ProcessPendingNotifications() {
  const std::int64_t user = store::CurrentQvxUserId();
  store::ListQuery q;
  q.query = {{"QvxUserId", store::Value(std::to_string(user))}, {"Status", store::Value(std::string("0"))}};
  q.limit = -1;
  auto rows = store::GetAllDeviceNotification(q);
  if (!rows) {
    log::Error("device_notification list error", rows.error().message);
    return;
  }
  for (const auto& row : *rows) {
    // Rows that no worker can ever finish would otherwise fill every run's window.
    auto data = DecodeData(row.Data);
    // A row is closed when its data cannot be decoded, its channel has no work, or it is a contact
    // item without a friend_id. Key updates pass with friend_id 0 because they concern the user's
    // own keys.
    if (!data || !WorkedChannel(row.Channel) || (!KeyUpdate(data->type) && data->friend_id == 0)) {
      log::Info("device_notification can not be processed:", RowText(row));
      MarkProcessed(row);
      continue;
    }
    // The type, not the channel, picks the queue. A key update on the "invited" channel thus
    // reaches the key worker, which only marks it processed.
    if (KeyUpdate(data->type)) {
      jobs::QueuePendingNotificationProcess({user, row.Id});
    } else {
      jobs::QueueSingleContactRequest({data->friend_id, row.Id});
    }
  }
}

void ProcessContactDeviceNotification(std::int64_t device_notification_id, std::int64_t contact_id,
                                      const ContactWork& contacts) {
  log::Info("ProcessContactDeviceNotification", device_notification_id, contact_id);
  auto row = store::GetDeviceNotificationById(device_notification_id);
  if (!row) return;
  if (row->Status == 1) return;  // already worked off by an earlier request
  // Undecodable data becomes an empty record, matches neither type below and is closed in the last
  // branch.
  const FeedData data = DecodeData(row->Data).value_or(FeedData{});
  if (data.type == "invited") {
    // Only a 200 closes the row; any other result leaves it pending for the next dispatch.
    if (contacts.ImportAllContactsByType("requested") == 200) MarkProcessed(*row);
  } else if (data.type == "accepted") {
    if (contacts.FetchSingleContact(contact_id).ok()) MarkProcessed(*row);
  } else {
    MarkProcessed(*row);
  }
}

void ProcessPendingDeviceNotification(std::int64_t user_id, std::int64_t device_notification_id,
                                      const Services& services) {
  log::Info("ProcessPendingDeviceNotification", user_id, device_notification_id);
  auto row = store::GetDeviceNotificationById(device_notification_id);
  auto user = store::GetQvxUserByQvxId(user_id);
  if (!row || !user) return;
  if (row->Status == 1) return;
  if (row->Channel == "keys") {
    auto data = DecodeData(row->Data);
    // Leaves the row pending here; the next dispatcher run closes it, since it cannot decode the
    // data either.
    if (!data) return;
    if (data->type == "public_key_update") {
      log::Info("ProcessPendingNotifications for public_key_update");
      int status = 0;
      auto reply = service::GetPGPKeys(service::CurrentTokens(), "email", status);
      service::KeepRenewed(reply.Renewed);
      // Returning before MarkProcessed keeps the row at Status 0, so the key fetch is repeated in
      // a later run.
      if (status != 200 || !reply.Value) {
        log::LogApiResponse("fail", "GET", "keys/", ResultText(reply), status);
        return;
      }
      log::LogApiResponse("success", "GET", "keys/", "", status);
      services.user_sync.SyncPGPKeys(*user, *reply.Value);
    } else if (data->type == "private_key_update") {
      log::Info("ProcessPendingNotifications for private_key_update");
      // Only announces the change through the callback; no private key is fetched here.
      services.on_change(NewPrivateKeyNoticed{user_id});
    }
  }
  MarkProcessed(*row);
}

}  // namespace qvx::session
