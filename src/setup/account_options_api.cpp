// The account list, one account, removal and the per-account options.
#include <nlohmann/json.hpp>

#include "mime/validation.hpp"
#include "service/account_api.hpp"
#include "service/json_codec.hpp"
#include "service/signin_tokens.hpp"
#include "session/events.hpp"
#include "session/session_end.hpp"
#include "session/user_sync.hpp"
#include "session/web_session.hpp"
#include "setup/account_setup.hpp"
#include "setup/api_support.hpp"
#include "setup/handlers.hpp"
#include "setup/internal.hpp"
#include "setup/session_work.hpp"
#include "store/account_settings.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/qvx_user.hpp"
#include "sync/jobs.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"
#include "web/form.hpp"

namespace qvx::setup::api {
namespace {

using OJson = nlohmann::ordered_json;

// "enable" as 0 or 1; anything else (a missing value counts as 0) is refused.
std::optional<std::int64_t> EnableParam(const Request& req) {
  const std::string text = req.Input("enable");
  const std::int64_t v = web::FormIntegerOrZero(text);
  if (v != 0 && v != 1) return std::nullopt;
  return v;
}

void InvalidParam(Response& res) { SendOrdered(res, 401, ErrorBody("validation_error", "Invalid param")); }

// Hands back a copy to change and write back; with no settings row the callers skip their settings
// update and still save the account.
std::optional<store::AccountSettings> UserSettings() {
  auto s = store::GetAccountSettingsByQvxUserId(CurrentUserId());
  if (!s) return std::nullopt;
  return *s;
}

struct AccountSettingsSaveRequest {
  std::string Name, Value;
  std::vector<mime::ValidatedField> ValidationFields() const {
    return {{"Name", "Required", Name}, {"Value", "Required", Value}};
  }
};

}  // namespace

// Asks the service first and the local store second. A failed reply is passed on, a deleted
// service account ends the session with 401, a user without a local row gets the service's record,
// and otherwise the record is synced and the list is read back from the store.
void AddressesGetAll(Request& req, Response& res) {
  int status = 0;
  auto reply = service::GetAccountInfo(service::CurrentTokens(), status);
  // Kept before the status is looked at, because a call that fails may still have renewed the
  // tokens, and the early return below would lose them.
  service::KeepRenewed(reply.Renewed);
  // Past this test the reply holds a value and can be dereferenced; a 200 without one goes out as
  // an error record or a bare status.
  if (status != 200 || !reply.Value) {
    log::LogApiResponse("failed", "GET", "account/", reply.Error ? service::Dump(service::ToJson(*reply.Error)) : "",
                        status);
    return PassThrough(res, status, reply);
  }
  log::LogApiResponse("success", "GET", "account/", "", status);
  service::QvxUser record = *reply.Value;
  if (record.Status == "deleted") {
    // The service account is gone: end the session here as logout does, then tell the
    // interface.
    if (!store::GetQvxUserByQvxId(record.Id)) session::EndUserSession(record.Id, EndOfSessionInSync);
    session::ProcessAccountDeletion(record.Id, EndOfSessionInSync);
    if (!req.session) {
      log::Error("Session start error");
      return res.Send(401, "", "");
    }
    session::ClearSessionSignin(*req.session, record.Id);
    session::BroadcastAccountDeleted();
    return res.Send(401, "", "");
  }
  // Without a local row there is no stored account list to bring up to date, so the service's
  // record goes out and nothing is written.
  if (!store::GetQvxUserByQvxId(CurrentUserId())) {
    OJson body;
    body["email_addresses"] = service::ToJson(record);
    return SendOrdered(res, 200, body);
  }
  // Set before the sync so the stored row can carry the flag; for another status the flag stays as
  // the record brought it.
  if (record.Status == "verified") record.IsQvxUser = true;
  session::SyncQvxUser(record, UserSyncOfSetup());
  OJson list = OJson::array();
  for (const auto& a : store::GetAllEmailAccountWithDetails(CurrentUserId(), "")) list.push_back(a.ToJson());
  OJson body;
  body["email_addresses"] = list;
  SendOrdered(res, 200, body);
}

// Reads the account without OwnAccount to tell a missing one (404) from another user's (403);
// OwnAccount returns nothing for both.
void AddressesGetOne(Request& req, Response& res) {
  auto account = store::GetEmailAccountById(web::FormIntegerOrZero(req.Param("id")));
  if (!account) return res.Send(404, "", "");
  if (account->EmailAccountQvxUserId != CurrentUserId()) return res.Send(403, "", "");
  OJson body;
  body["email_address"] = account->GetJson();
  SendOrdered(res, 200, body);
}

void AddressesDelete(Request& req, Response& res) {
  auto account = OwnAccount(web::FormIntegerOrZero(req.Param("id")));
  if (!account) return res.Send(404, "", "");
  // Checked before the service is asked, so a refused request changes nothing on either side;
  // another account has to be made primary first.
  if (account->EmailAccountIsPrimary == 1) return res.Send(403, "", "");
  int status = 0;
  auto reply = service::DeleteEmailAccount(service::CurrentTokens(), account->EmailAccountQvxEmailAccountId, status);
  service::KeepRenewed(reply.Renewed);
  const std::string path = "emails/" + std::to_string(account->EmailAccountQvxEmailAccountId);
  if (status == 204) {
    log::LogApiResponse("success", "DELETE", path, "", status);
    // RemoveAddressFromKey returns true when the address could not be taken off the key, so the
    // broadcast goes out for the failure, not the success. Without a user row the key is not
    // touched.
    if (store::GetQvxUserByQvxId(CurrentUserId()) && RemoveAddressFromKey(req, account->EmailAccountEmail)) {
      session::BroadcastSyncUid();
    }
  } else {
    log::LogApiResponse("failed", "DELETE", path, "", status);
  }
  RemoveAccountData(*account);
  res.Send(status, "", "");
}

void AddressesEnable(const sync::SyncServices& sync_services, Request& req, Response& res) {
  auto enable = EnableParam(req);
  if (!enable) return InvalidParam(res);
  auto account = OwnAccount(web::FormIntegerOrZero(req.Param("id")));
  if (!account) return res.Send(404, "", "");
  // The primary account's flag is fixed here, for `enable` as 1 too; AddressesMakePrimary is what
  // sets it to 1.
  if (account->EmailAccountIsPrimary == 1) {
    return SendOrdered(res, 403, ErrorBody("validation_error", "Primary email can't be disabled."));
  }
  // Stored before the watches change, so code that reads the row while they start or stop finds
  // the new flag.
  account->EmailAccountEnabled = *enable;
  if (auto st = store::UpdateEmailAccountById(*account); !st) log::Error("UpdateEmailAccountById", st.error());
  // A disabled account keeps no watch and no logged-in connections; an enabled one that
  // can log in gets its watch back.
  if (*enable == 0) {
    sync::DeleteEmailAccountImapIdleConnectionForAllFolder(account->Id);
    sync::DeleteImapConnectionPool(account->Id);
  } else if (auto s = store::GetEmailSettingsByEmailAccountId(account->Id); s && s->IsAuthenticated == 1) {
    sync::StartImapIdle(sync_services, CurrentUserId());
  }
  res.Send(204, "", "");
}

void AddressesEnableConversationView(Request& req, Response& res) {
  auto enable = EnableParam(req);
  if (!enable) return InvalidParam(res);
  auto account = OwnAccount(web::FormIntegerOrZero(req.Param("id")));
  if (!account) return res.Send(404, "", "");
  account->ConversationViewEnabled = *enable == 1;
  if (auto st = store::UpdateEmailAccountById(*account); !st) log::Error("UpdateEmailAccountById", st.error());
  res.Send(204, "", "");
}

void AddressesCheckMail(Request& req, Response& res) {
  auto account = store::GetEmailAccountById(web::FormIntegerOrZero(req.Input("email_account_id")));
  if (!account) return res.Send(401, "", "");
  if (account->EmailAccountQvxUserId != CurrentUserId()) return res.Send(403, "", "");
  // A scheduling failure is logged and the answer stays 201: the reply confirms the request, not
  // that mail was fetched.
  if (auto st = sync::ScheduleCheckEmailTask(CurrentUserId(), account->Id, req.Input("folder")); !st) {
    log::Error("ScheduleCheckEmailTask failed", st.error());
  }
  SendOrdered(res, 201, OJson("done"));
}

void AddressesMakePrimary(Request& req, Response& res) {
  auto account = store::GetEmailAccountById(web::FormIntegerOrZero(req.Param("id")));
  if (!account) return res.Send(404, "", "");
  const std::int64_t user = CurrentUserId();
  if (account->EmailAccountQvxUserId != user) return res.Send(403, "", "");
  int status = 0;
  // The service decides first: unless it answers 200, the local rows keep their old primary.
  auto reply = service::UpdateUser(service::CurrentTokens(), {{"email", account->EmailAccountEmail}}, status);
  service::KeepRenewed(reply.Renewed);
  if (status != 200) return PassThrough(res, status, reply);
  store::ListQuery q;
  q.query.emplace_back("EmailAccountQvxUserId", store::Value(user));
  q.query.emplace_back("EmailAccountIsPrimary", store::Value(std::int64_t{1}));
  q.limit = -1;
  if (auto rows = store::GetAllEmailAccount(q)) {
    for (auto row : *rows) {
      row.EmailAccountIsPrimary = 0;
      (void)store::UpdateEmailAccountById(row);
    }
  }
  // Must follow the loop. If this account was already primary, the loop has just written 0 to its
  // row, and this update, made from the copy read earlier, puts 1 back; in the other order no
  // account would be primary.
  account->EmailAccountIsPrimary = 1;
  // AddressesEnable refuses to change a primary account, so a disabled one has to be enabled here.
  account->EmailAccountEnabled = 1;
  (void)store::UpdateEmailAccountById(*account);
  if (auto u = store::GetQvxUserByQvxId(user)) {
    u->PrimaryEmailAddress = account->EmailAccountEmail;
    (void)store::UpdateQvxUserById(*u);
  }
  SendOrdered(res, 200, OJson(true));
}

void AddressesSaveSignature(Request& req, Response& res) {
  const std::string signature = req.Input("signature");
  auto account = OwnAccount(web::FormIntegerOrZero(req.Param("id")));
  if (!account) return res.Send(404, "", "");
  // Saving one account's signature moves the user from a shared signature to separate ones; the
  // settings row is written only when the type changes.
  if (auto settings = UserSettings(); settings && settings->SignatureType != "individual") {
    settings->SignatureType = "individual";
    (void)store::UpdateAccountSettingsById(*settings);
  }
  account->Signature = signature;
  (void)store::UpdateEmailAccountById(*account);
  res.Send(204, "", "");
}

void AddressesSaveSignatureForAll(Request& req, Response& res) {
  const std::string signature = req.Input("signature");
  store::ListQuery q;
  q.query.emplace_back("EmailAccountQvxUserId", store::Value(CurrentUserId()));
  q.limit = -1;
  if (auto rows = store::GetAllEmailAccount(q)) {
    for (auto row : *rows) {
      row.Signature = signature;
      (void)store::UpdateEmailAccountById(row);
    }
  }
  // The text goes into the settings row as well as the account rows, and the type stays "global"
  // until AddressesSaveSignature sets it back to "individual".
  if (auto settings = UserSettings()) {
    settings->SignatureType = "global";
    settings->Signature = signature;
    (void)store::UpdateAccountSettingsById(*settings);
  }
  res.Send(204, "", "");
}

void AddressesSaveFontSettings(Request& req, Response& res) {
  AccountSettingsSaveRequest r{req.Input("name"), req.Input("value")};
  if (auto invalid = mime::IsValid(r)) return SendValidation(res, 401, *invalid);
  // Points at the member to write. The name is matched against a fixed list, so a request can
  // reach no other column: "message_list_font_settings" selects MessageListFontSettings, and an
  // unknown name leaves null and gets 403 before the account is looked up.
  std::string store::EmailAccount::*field = nullptr;
  if (r.Name == "compose_email_font_family") field = &store::EmailAccount::ComposeEmailFontFamily;
  if (r.Name == "message_list_font_settings") field = &store::EmailAccount::MessageListFontSettings;
  if (r.Name == "message_view_font_settings") field = &store::EmailAccount::MessageViewFontSettings;
  if (!field) return res.Send(403, "", "");
  auto account = OwnAccount(web::FormIntegerOrZero(req.Param("id")));
  if (!account) return res.Send(404, "", "");
  if (auto settings = UserSettings(); settings && settings->FontSettingsType != "individual") {
    settings->FontSettingsType = "individual";
    (void)store::UpdateAccountSettingsById(*settings);
  }
  (*account).*field = r.Value;
  (void)store::UpdateEmailAccountById(*account);
  res.Send(204, "", "");
}

}  // namespace qvx::setup::api
