#include "reading/view_api.hpp"

#include <chrono>
#include <climits>
#include <cstdint>

#include "base/log.hpp"
#include "jobs/background.hpp"
#include "reading/message_view.hpp"
#include "reading/thread_view.hpp"
#include "session/passphrase.hpp"
#include "session/request_account.hpp"
#include "session/web_session.hpp"
#include "store/account_settings.hpp"
#include "store/conversation.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "web/form.hpp"

namespace qvx::reading {

namespace log = base::log;
using nlohmann::json;

namespace {

int IntOrZero(const std::string& text) {
  auto v = web::FormInteger(text);
  return v && *v >= INT32_MIN && *v <= INT32_MAX ? static_cast<int>(*v) : 0;
}

void EmptyAnswer(web::Response& res, int status) { res.Send(status, "", ""); }
void JsonAnswer(web::Response& res, int status, const json& value) { res.SendJson(status, value); }

// ---- Passphrase of views of encrypted content ----

std::string ResolvePassphrase(const web::Request& req, const std::string& given, bool locked, bool* remember) {
  const auto started = std::chrono::steady_clock::now();
  const auto user = store::CurrentQvxUserId();
  auto settings = store::GetAccountSettingsByQvxUserId(user);
  *remember = settings && settings->RememberPassphraseDuration != "never";
  if (!locked || !*remember || !given.empty()) return given;
  std::string out;
  if (req.session) out = session::PassphraseFromSession(*req.session, user);
  if (!out.empty()) {
    log::Info("Decrypt :: Reading passphrase from session");
  } else {
    out = session::GetPassphraseValue(*settings);
  }
  log::Info("Decrypt :: Reading passphrase took",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
            "ms");
  return out;
}

void SavePassphraseLater(const web::Request& req, const std::string& passphrase, bool skip_when_never) {
  auto session_ptr = req.session;
  const auto user = store::CurrentQvxUserId();
  jobs::RunInBackground("SavePassphrase", [session_ptr, user, passphrase, skip_when_never](std::stop_token) {
    auto settings = store::GetAccountSettingsByQvxUserId(user);
    if (!settings) return;
    if (skip_when_never && settings->RememberPassphraseDuration == "never") return;
    session::SetPassphraseValue(*settings, passphrase);
    if (settings->RememberPassphraseDuration != "never") session::SavePassphraseInSession(session_ptr, user, passphrase);
  });
}

}  // namespace

void ConversationGetOne(const ReadingServices& services, web::Request& req, web::Response& res) {
  log::Info("QvxEmailConversationsController.GetOne");
  const auto started = std::chrono::steady_clock::now();
  const auto user = store::CurrentQvxUserId();
  // The account named, or the primary one; it must be the signed-in user's.
  const auto account = session::RequestAccount(req, user, session::AccountNeed::kOwned);
  if (!account) return EmptyAnswer(res, 404);
  auto thread = store::GetQvxEmailConversationByConversationId(req.Param("id"));
  if (!thread || thread->EmailAccountId != account->Id) return EmptyAnswer(res, 404);
  const std::string given = req.Input("passphrase");
  const int encrypted_folder = IntOrZero(req.Input("is_encrypted_folder"));
  const std::string search = req.Input("search");
  std::optional<store::EmailFolder> folder;
  if (encrypted_folder == 1) {
    auto f = store::GetLatestQvxEmailFolderByConversationId(
        {{"ConversationId", store::Value(thread->Id)}, {"EmailAccountId", store::Value(account->Id)}});
    if (f && *f) folder = **f;
  } else if (auto f = store::GetEmailFolderByIdentifier(req.Input("folder"), account->Id, user); f) {
    folder = *f;
  }
  if (!folder) {
    // The empty page, its keys in the order the interface reads them.
    const nlohmann::ordered_json empty = {
        {"emails", nlohmann::ordered_json::array()},
        {"meta",
         {{"total", 0}, {"limit_start", 0}, {"limit_end", 0}, {"previous_page", false}, {"next_page", false}}}};
    return res.Send(404, "application/json; charset=utf-8", empty.dump());
  }
  auto thread_folder = store::GetQvxEmailConversationFolderByConversationIdFolderId(account->Id, thread->Id, folder->Id);
  if (!thread_folder) return EmptyAnswer(res, 404);
  // Locked when some copy of the thread has an encrypted part.
  store::ListQuery q;
  q.query = {{"EmailAccountId", store::Value(account->Id)}, {"ConversationID", store::Value(thread->Id)}};
  q.limit = -1;
  auto rows = store::GetAllQvxEmail(q);
  if (!rows) {
    log::Error("GetQvxEmailConversationMeta error", rows.error());
    return EmptyAnswer(res, 404);
  }
  bool locked = false;
  for (const auto& r : *rows) {
    auto data = store::GetQvxEmailDataByMessageId(account->Id, r.MessageId);
    if (data && data->IsEncrypted()) {
      locked = true;
      break;
    }
  }
  bool remember = false;
  const auto passphrase = ResolvePassphrase(req, given, locked, &remember);
  log::Info("Before Invoking FormatQvxEmailConversationDetail took",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  auto view = FormatQvxEmailConversationDetail(services, *thread, *account, *thread_folder, passphrase, search,
                                               encrypted_folder, *folder);
  if (!given.empty() && locked) SavePassphraseLater(req, given, false);
  JsonAnswer(res, 200, {{"conversation", view ? *view : json(nullptr)}});
}

void EmailGetOne(const ReadingServices& services, web::Request& req, web::Response& res) {
  auto row = store::GetQvxEmailByIdentifier(req.Param("id"));
  if (!row || row->QvxUserId != store::CurrentQvxUserId()) return EmptyAnswer(res, 404);
  auto account = store::GetEmailAccountById(row->EmailAccountId);
  if (!account || account->EmailAccountQvxUserId != store::CurrentQvxUserId()) return EmptyAnswer(res, 404);
  const std::string given = req.Input("passphrase");
  const int encrypted_folder = IntOrZero(req.Input("is_encrypted_folder"));
  const std::string search = req.Input("search");
  auto data = store::GetQvxEmailDataByMessageId(row->EmailAccountId, row->MessageId);
  if (!data) return EmptyAnswer(res, 404);
  const bool locked = data->IsEncrypted();
  bool remember = false;
  const auto passphrase = ResolvePassphrase(req, given, locked, &remember);
  auto view = FormatQvxEmailDetail(services, passphrase, search, encrypted_folder, *row);
  if (locked && remember && !given.empty()) SavePassphraseLater(req, given, true);
  JsonAnswer(res, 200, {{"email", view ? *view : json(nullptr)}});
}

}  // namespace qvx::reading
