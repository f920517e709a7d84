// The interface events of connections and folders. Every event goes through SyncEvents(),
// whose stand-ins build the documented content and put it on the hub's Publish queue.
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "store/conversation.hpp"
#include "sync/sync.hpp"
#include "web/hub.hpp"
#include "sync/message_internal.hpp"

namespace qvx::sync {

namespace {

void PublishContent(nlohmann::ordered_json content) {
  web::Event event;
  event.Content = nlohmann::json::parse(content.dump());  // the hub's content type
  web::Publish(std::move(event));
}

nlohmann::ordered_json FolderList(const std::vector<store::EmailFolder>& folders) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& f : folders) list.push_back(store::ToJson(f));
  return list;
}

// The number of distinct conversations of the account that have a row for the folder,
// whatever the state of their copies.
std::uint32_t ConversationTotal(std::int64_t account_id, std::int64_t folder_id) {
  store::ListQuery q;
  q.query = {{"EmailAccountId", store::Value(account_id)}, {"FolderId", store::Value(folder_id)}};
  q.limit = -1;
  auto rows = store::GetAllQvxEmailConversationFolder(q);
  if (!rows) {
    base::log::Error("BroadcastEmailFolderWithConversationTotal", rows.error());
    return 0;
  }
  std::set<std::int64_t> ids;
  for (const auto& r : *rows) ids.insert(r.ConversationID);
  return static_cast<std::uint32_t>(ids.size());
}

Events StandIns() {
  Events e;
  e.Folder = [](const std::vector<store::EmailFolder>& added, const std::vector<store::EmailFolder>& deleted) {
    nlohmann::ordered_json data;
    data["folders"] = FolderList(added);
    data["deleted_folders"] = FolderList(deleted);
    PublishContent({{"type", "FOLDER"}, {"data", std::move(data)}});
  };
  e.FolderUpdate = [](const store::EmailAccount& account, const store::EmailFolder& folder) {
    store::EmailFolder shown = folder;
    if (account.ConversationViewEnabled) shown.MailCount = ConversationTotal(account.Id, folder.Id);
    PublishContent({{"type", "FOLDER_UPDATE"}, {"data", {{"folder", store::ToJson(shown)}}}});
  };
  e.AuthenticationFailed = [](std::int64_t account_id, const std::string& address, bool use_oauth) {
    PublishContent({{"type", "EMAIL_AUTHENTICATION_FAILED"},
                    {"data",
                     {{"success", false},
                      {"email_account_id", account_id},
                      {"email_address", address},
                      {"use_oauth", use_oauth}}}});
  };
  return e;
}

}  // namespace

Events& SyncEvents() {
  static Events* events = new Events(StandIns());
  return *events;
}

void ResetSyncEventsForTesting() { SyncEvents() = StandIns(); }

Hooks& SyncHooks() {
  static Hooks* hooks = [] {
    auto* h = new Hooks();
    h->DecryptSecret = [](std::int64_t, const std::string&) -> base::Result<std::string> {
      return internal::NotAvailable("DecryptEmailPassword");
    };
    h->EncryptSecret = [](std::int64_t, const std::string&) -> base::Result<std::string> {
      return internal::NotAvailable("EncryptEmailPassword");
    };
    h->RenewOauthToken = [](const std::string&, const std::string&) -> base::Result<OauthToken> {
      return internal::NotAvailable("GetClientAccessTokenByRefreshToken");
    };
    return h;
  }();
  return *hooks;
}

namespace internal {

base::Error NotAvailable(const char* what) {
  base::log::Error(what, "not available yet");
  return base::MakeError(std::string(what) + " not available yet");
}

}  // namespace internal

}  // namespace qvx::sync
