/*
 * Decides from the stored version text whether the local mail is too old to keep, and wipes it if
 * so. The text is parsed into numbers plus a suffix, compared with 2.1.1, and a lower result
 * starts the wipe. An unreadable version stops everything before the first delete. Once the wipe
 * has begun, a failing step is logged and the next one still runs, so the returned status doesn't
 * tell whether the wipe was complete.
 */
#include "store/migration.hpp"

#include <cctype>
#include <filesystem>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "store/db.hpp"
#include "store/unread_counts.hpp"

namespace qvx::store {

base::Result<AppVersion> ParseAppVersion(const std::string& text) {
  std::string s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  AppVersion v;
  // The first dash or plus ends the numeric part. "2.1.1-beta" gives core "2.1.1" and prerelease
  // "beta", while in "2.1.1+7" the part after the plus is dropped, so it compares equal to
  // "2.1.1".
  std::size_t dash = s.find_first_of("-+");
  std::string core = s.substr(0, dash);
  if (dash != std::string::npos) {
    if (s[dash] == '-') v.prerelease = s.substr(dash + 1);
    if (s[dash] == '-' && v.prerelease.empty()) return base::MakeError("Invalid version: " + text);
  }
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = core.find('.', pos);
    std::string part = core.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // An empty part covers empty text, "2..1" and "2.1.". Eighteen digits always fit in a long
    // long, so the stoll below can't throw for range.
    if (part.empty() || part.size() > 18) return base::MakeError("Invalid version: " + text);
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return base::MakeError("Invalid version: " + text);
    }
    v.segments.push_back(std::stoll(part));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return v;
}

int CompareAppVersions(const AppVersion& a, const AppVersion& b) {
  std::size_t n = std::max(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    long long x = i < a.segments.size() ? a.segments[i] : 0;
    long long y = i < b.segments.size() ? b.segments[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // Reached only when the numbers tie. 2.1.1-beta therefore sorts below 2.1.1, and a store at that
  // version is still migrated. Two suffixes compare as plain text, "alpha" before "beta".
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  if (a.prerelease != b.prerelease) return a.prerelease < b.prerelease ? -1 : 1;
  return 0;
}

base::Status migrateToEmailConversation(const ClearSignInsFn& clear_sign_ins) {
  auto r = Query("SELECT app_version FROM version LIMIT 1 OFFSET 0");
  // A failed query is treated like an empty table: success, with nothing wiped.
  if (!r || r->rows.empty()) return {};
  auto stored = ParseAppVersion(r->rows.front()[0].AsText());
  if (!stored) return stored.error();
  static const AppVersion kThreshold{{2, 1, 1}, ""};
  if (CompareAppVersions(*stored, kThreshold) < 0) {
    base::log::Info("Migrate to conversation changes");
    WipeOutEmailAccountData(clear_sign_ins);
  }
  return {};
}

namespace {

// Swallows the error after logging it, which lets the caller run on. Pass count as true for DELETE
// and UPDATE, where the number of rows is worth logging, and false for DROP.
void Step(const std::string& sql, const char* done, const char* failed, bool count) {
  auto n = Exec(sql);
  if (!n) {
    base::log::Error(failed, n.error().message);
  } else if (count) {
    base::log::Info(*n, done);
  } else {
    base::log::Info(done);
  }
}

}  // namespace

void WipeOutEmailAccountData(const ClearSignInsFn& clear_sign_ins) {
  base::log::Info("WipeOutEmailAccountData", "started");
  // The kept unread counts read the tables dropped and emptied below; schema sync at the end
  // builds them again.
  if (auto s = DropUnreadCounters(); !s) base::log::Error("unread counters drop error", s.error().message);
  Step("DROP TABLE IF EXISTS recipient_email", "recipient_email table dropped", "recipient_email drop error", false);
  Step("DELETE FROM email_attachment", "email_attachment rows deleted", "email_attachment deletion error", true);
  Step("DROP TABLE IF EXISTS email", "email table dropped", "email table drop error", false);
  Step("DELETE FROM folder", "folder rows deleted", "folder deletion error", true);
  // The account rows stay; only their tokens and authenticated flag are reset.
  Step("UPDATE email_settings SET is_authenticated = 0, access_token='', refresh_token=''",
       "email_settings rows updated", "email_settings reset error", true);
  // What would point at the wiped mail: content, send state, conversations and the
  // delivery jobs of messages that no longer exist.
  Step("DELETE FROM qvx_email_data", "qvx_email_data rows deleted", "qvx_email_data deletion error", true);
  Step("DELETE FROM email_meta", "email_meta rows deleted", "email_meta deletion error", true);
  Step("DELETE FROM qvx_email_conversation_folders", "qvx_email_conversation_folders rows deleted",
       "qvx_email_conversation_folders deletion error", true);
  Step("DELETE FROM qvx_email_conversations", "qvx_email_conversations rows deleted",
       "qvx_email_conversations deletion error", true);
  // Limited to these three topics, so tasks of other kinds stay queued.
  Step("DELETE FROM task WHERE topic IN ('CopyToImapFolderTask', 'SendQvxEncryptedEmailTask', 'UploadedEmailsTask')",
       "delivery task rows deleted", "delivery task deletion error", true);
  // Calling an empty std::function throws, which would skip the file removal and the schema sync
  // below.
  if (clear_sign_ins) clear_sign_ins();

  const std::string mail_dir = base::GetRuntimeKey("qvx_mail_dir");
  base::log::Info("mailDir", mail_dir);
  if (!mail_dir.empty()) {
    // Everything but the signature images, which keep their rows and stay usable.
    const std::filesystem::path signature_top = std::filesystem::path(mail_dir) / "signature";
    std::error_code ec;
    std::string failure;
    // The error_code forms keep a directory error from throwing; the loop ends and ec holds the
    // cause.
    for (std::filesystem::directory_iterator it(mail_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path() == signature_top) continue;
      std::error_code rm;
      std::filesystem::remove_all(it->path(), rm);
      // Keeps the first removal error and goes on, so one stuck entry doesn't spare the others.
      if (rm && failure.empty()) failure = rm.message();
    }
    // A missing directory is no failure here, as MakeDirs below creates it.
    if (ec && ec != std::errc::no_such_file_or_directory) failure = ec.message();
    if (!failure.empty()) {
      base::log::Error("mail directory remove error", failure);
    } else if (auto s = base::MakeDirs(mail_dir); !s) {
      base::log::Error("mail directory remove error", s.error().message);
    }
  }
  // Must stay after the drops above, and runs even if they or the file removal failed.
  if (auto s = SyncSchema(); !s) base::log::Error("RunSyncdb error:", s.error().message);
  base::log::Info("WipeOutEmailAccountData", "completed");
}

}  // namespace qvx::store
