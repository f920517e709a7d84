// Helpers shared by the message files: the announcer, the folder's sync marks, copy matching
// and header values.
#include <nlohmann/json.hpp>
#include <tuple>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "mime/header_text.hpp"
#include "mime/message_parser.hpp"
#include "service/account_api.hpp"
#include "store/changes.hpp"
#include "store/conversation.hpp"
#include "store/current_signin.hpp"
#include "store/email_data.hpp"
#include "store/qvx_user.hpp"
#include "store/sync_copies.hpp"
#include "store/sync_server_changes.hpp"
#include "sync/message_internal.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;

namespace internal {

// ---- Announcer ----

Announcer::~Announcer() { runs_.Wait(); }

void Announcer::Post(std::function<void()> fn) { runs_.Run(std::move(fn)); }

// ---- Folder marks: two columns of the folder table that its JSON form does not show ----

FolderMarks ReadFolderMarks(std::int64_t folder_id) {
  FolderMarks m;
  auto stored = store::GetFolderMarks(folder_id);
  if (!stored) {
    log::Error("folder sync marks", stored.error());
    return m;
  }
  m.uid_validity = stored->uid_validity;
  m.resume_uid = stored->resume_uid;
  return m;
}

base::Status WriteUidValidity(std::int64_t folder_id, std::uint32_t value) {
  return store::SetFolderUidValidity(folder_id, value);
}

base::Status WriteResumeUid(std::int64_t folder_id, std::uint32_t value) {
  return store::SetFolderResumeUid(folder_id, value);
}

// ---- Matching ----

base::Result<std::optional<store::QvxEmail>> FindCopy(std::int64_t account_id, std::int64_t folder_id,
                                                      const std::string& uid, const std::string& service_id,
                                                      const std::string& message_id) {
  return store::FindFolderCopy(account_id, folder_id, {uid, service_id, message_id});
}

// ---- Header values ----

store::MailHeaders ThreadingHeaders(const mime::ParsedMessage& message) {
  store::MailHeaders h;
  for (const char* name : {"Message-ID", "In-Reply-To", "References", "Date", "Received", "From", "To", "Reply-To"}) {
    h[name] = message.RawHeader(name);
  }
  return h;
}

std::pair<std::string, std::string> SenderOf(const std::string& from_header) {
  // The reading of the participant rows, so the sender is one person everywhere: a comment
  // such as "bbb@ddd.com (John X. Doe)" names the sender, a quoted local part stays in the
  // address and a raw 8-bit name is decoded the same way. A value that holds no mailbox falls
  // back to the plain split.
  std::string name, address;
  const auto mailboxes = mime::ParseAddressList(from_header);
  if (!mailboxes.empty() && !mailboxes.front().address.empty()) {
    name = mailboxes.front().name.empty() ? mailboxes.front().address : mailboxes.front().name;
    address = mailboxes.front().address;
  } else {
    std::tie(name, address) = ParseImapEmailAddress(mime::DecodeMailHeader(from_header));
  }
  if (name.empty()) name = address.substr(0, address.find('@'));
  return {mime::WithoutEnclosingQuotes(name), address};
}

bool HasFlag(const std::vector<std::string>& flags, const char* flag) {
  for (const auto& f : flags) {
    if (f == flag) return true;
  }
  return false;
}

std::string GeneratedMessageId() { return base::CleanMessageId(base::GenerateMessageId("no-message-id@quorvex.invalid")); }

void RemoveCopy(const store::EmailAccount& account, const store::QvxEmail& copy) {
  store::RemoveCopyAnnounced(account.GetEmailDir(), copy);
}

void AnnounceKnownCopy(bool conversation_view, const store::QvxEmail& copy, const store::QvxEmailData& data) {
  if (conversation_view) {
    store::Announce(store::ConversationAdded{copy.ConversationID, copy.FolderId});
  } else {
    store::Announce(store::EmailStatusChanged{copy, data});
  }
}

namespace {

// The service's verification with the signed-in user's tokens; the HTTP status (0 when not
// sent).
int VerifyAccount(const std::string& code) {
  auto signin = store::CurrentOauthAccessToken();
  if (!signin) return 0;
  int status = 0;
  const service::TokenPair tokens{signin->ServerToken, signin->ServerRefreshToken};
  auto reply = service::VerifyAccount(tokens, code, status);
  // The refresh retired the old pair: keep the new one.
  if (reply.Renewed) store::UpdateQvxAPIAccessToken(reply.Renewed->AccessToken, reply.Renewed->RefreshToken);
  return status;
}

}  // namespace

void VerifyAccountCode(const store::QvxUser& user, const std::string& code) {
  if (code.empty() || user.IsQvxUser != 0) return;
  const int status = VerifyAccount(code);
  log::Info("Verifying user status_code ", status);
  if (status == 204) {
    auto fresh = store::GetQvxUserById(user.Id);
    if (fresh) {
      fresh->IsQvxUser = 1;
      (void)store::UpdateQvxUserById(*fresh);
    }
    log::LogApiResponse("success", "PUT", "account/verify", "verification success", status);
  } else {
    log::LogApiResponse("error", "PUT", "account/verify", "verification failed", status);
  }
}

}  // namespace internal
}  // namespace qvx::sync

namespace qvx::sync {
namespace {
base::TaskGroup& Tasks() {
  static auto* group = new base::TaskGroup("sync task");  // lives for the whole process
  return *group;
}
}  // namespace

namespace internal {
void RunTask(std::function<void()> task) {
  Tasks().Run([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log::Error("sync task failed", e.what());
    }
  });
}
}  // namespace internal

void WaitForMessageTasks() { Tasks().Wait(); }

}  // namespace qvx::sync
