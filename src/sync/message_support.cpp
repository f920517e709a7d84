// Helpers shared by the message files: the announcer, the folder's sync marks, copy matching
// and header values.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "mime/header_text.hpp"
#include "mime/message_parser.hpp"
#include "service/account_api.hpp"
#include "store/conversation.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_data.hpp"
#include "store/qvx_user.hpp"
#include "sync/message_internal.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;

namespace internal {

// ---- Announcer ----

Announcer::~Announcer() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Announcer::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(fn));
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_all();
}

void Announcer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return done_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log::Error("announcement failed", e.what());
    }
    lock.lock();
  }
}

// ---- Folder marks: two columns of the folder table that its JSON form does not show ----

namespace {
std::mutex g_marks_mu;  // guards g_marks_ready
std::string g_marks_ready;  // the database whose folder table has the columns

base::Status EnsureMarkColumns() {
  std::lock_guard lock(g_marks_mu);
  const std::string db = store::DatabasePath();
  if (g_marks_ready == db) return {};
  auto info = store::Query("SELECT name FROM pragma_table_info('folder')");
  if (!info) return info.error();
  bool have_validity = false, have_resume = false;
  for (const auto& row : info->rows) {
    have_validity = have_validity || row[0].AsText() == "uid_validity";
    have_resume = have_resume || row[0].AsText() == "resume_uid";
  }
  if (!have_validity) {
    if (auto s = store::ExecScript("ALTER TABLE \"folder\" ADD COLUMN \"uid_validity\" INTEGER NOT NULL DEFAULT 0");
        !s)
      return s;
  }
  if (!have_resume) {
    if (auto s = store::ExecScript("ALTER TABLE \"folder\" ADD COLUMN \"resume_uid\" INTEGER NOT NULL DEFAULT 0"); !s)
      return s;
  }
  g_marks_ready = db;
  return {};
}
}  // namespace

FolderMarks ReadFolderMarks(std::int64_t folder_id) {
  FolderMarks m;
  if (auto s = EnsureMarkColumns(); !s) {
    log::Error("folder sync marks", s.error());
    return m;
  }
  auto r = store::Query("SELECT uid_validity, resume_uid FROM \"folder\" WHERE id = ?", {store::Value(folder_id)});
  if (r && !r->rows.empty()) {
    m.uid_validity = static_cast<std::uint32_t>(r->rows[0][0].AsInt());
    m.resume_uid = static_cast<std::uint32_t>(r->rows[0][1].AsInt());
  }
  return m;
}

base::Status WriteUidValidity(std::int64_t folder_id, std::uint32_t value) {
  if (auto s = EnsureMarkColumns(); !s) return s;
  auto n = store::Exec("UPDATE \"folder\" SET uid_validity = ? WHERE id = ?",
                       {store::Value(static_cast<std::int64_t>(value)), store::Value(folder_id)});
  if (!n) return n.error();
  return {};
}

base::Status WriteResumeUid(std::int64_t folder_id, std::uint32_t value) {
  if (auto s = EnsureMarkColumns(); !s) return s;
  auto n = store::Exec("UPDATE \"folder\" SET resume_uid = ? WHERE id = ?",
                       {store::Value(static_cast<std::int64_t>(value)), store::Value(folder_id)});
  if (!n) return n.error();
  return {};
}

// ---- Matching ----

base::Result<std::optional<store::QvxEmail>> FindCopy(std::int64_t account_id, std::int64_t folder_id,
                                                      const std::string& uid, const std::string& service_id,
                                                      const std::string& message_id) {
  store::QvxEmail copy;
  const store::Values base_args{store::Value(account_id), store::Value(folder_id)};
  auto by = [&](const std::string& condition, const std::string& value) -> base::Result<bool> {
    store::Values args = base_args;
    args.push_back(store::Value(value));
    return store::QueryRow<store::QvxEmail>(
        // "+": the folder decides the index; without statistics the planner would otherwise
        // walk every copy of the account through an index that leads with the account.
        "SELECT * FROM \"email\" WHERE +email_account_id = ? AND folder_id = ? AND " + condition + " LIMIT 1", args,
        copy);
  };
  if (!uid.empty()) {
    auto r = by("unique_identifier = ?", uid);
    if (!r) return r.error();
    if (*r) return std::optional<store::QvxEmail>(copy);
  }
  if (!service_id.empty()) {
    auto r = by("qvx_message_id = ?", service_id);
    if (!r) return r.error();
    if (*r) return std::optional<store::QvxEmail>(copy);
  }
  if (!message_id.empty()) {
    auto r = by("unique_identifier = '' AND message_id = ?", message_id);
    if (!r) return r.error();
    if (*r) return std::optional<store::QvxEmail>(copy);
  }
  return std::optional<store::QvxEmail>();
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
  const auto events = SyncEventsInUse();
  SyncServicesInUse()->RemoveCopy(account.GetEmailDir(), copy, [&events, &copy] { events->EmailRemoved(copy); });
}

void AnnounceKnownCopy(bool conversation_view, const store::QvxEmail& copy, const store::QvxEmailData& data) {
  const auto events = SyncEventsInUse();
  if (conversation_view) {
    events->Conversation(copy.ConversationID, copy.FolderId);
  } else {
    events->EmailStatus(copy, data);
  }
}

void VerifyAccountCode(const store::QvxUser& user, const std::string& code) {
  if (code.empty() || user.IsQvxUser != 0) return;
  const int status = SyncServicesInUse()->VerifyAccount(code);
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
