#pragma once
// A database under a temporary HOME whose change feed is recorded, one mail account against a
// private Dovecot (its password stored as plain text, which the stored-secret reader returns
// as it is), a recorder of the interface events and the services synchronisation runs with.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "store/changes.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "support/event_hub_runner.hpp"
#include "support/hub_events.hpp"
#include "support/request_queue_recorder.hpp"
#include "support/temp_home.hpp"
#include "sync/sync.hpp"

namespace qvx::sync::testing {

inline constexpr std::int64_t kUser = 42;

// The changes the store announced, and the authentication failures the interface heard.
struct RecordedEvents {
  std::mutex mu;  // guards the lists
  std::vector<std::pair<std::vector<store::EmailFolder>, std::vector<store::EmailFolder>>> folder;
  std::vector<store::EmailFolder> folder_updates;
  std::vector<std::int64_t> emails;         // new copies for the list view
  std::vector<std::int64_t> conversations;  // conversations added to a folder
  std::vector<std::string> removed;         // identifiers of copies removed
  test::HubEvents hub;

  void Record(const store::Change& change) {
    std::lock_guard lock(mu);
    if (const auto* f = std::get_if<store::FoldersChanged>(&change.kind)) folder.emplace_back(f->added, f->deleted);
    if (const auto* c = std::get_if<store::FolderCountsChanged>(&change.kind)) folder_updates.push_back(c->folder);
    if (const auto* e = std::get_if<store::EmailAdded>(&change.kind)) emails.push_back(e->copy_id);
    if (const auto* c = std::get_if<store::ConversationAdded>(&change.kind))
      conversations.push_back(c->conversation_id);
    if (const auto* r = std::get_if<store::EmailRemoved>(&change.kind)) removed.push_back(r->identifier);
  }
  // "EMAIL_AUTHENTICATION_FAILED" events so far.
  std::size_t AuthFailures() { return hub.Count("EMAIL_AUTHENTICATION_FAILED"); }
  // "use_oauth" of the latest one.
  bool LastFailureUsedOauth() {
    const auto failed = hub.Data("EMAIL_AUTHENTICATION_FAILED");
    return !failed.empty() && failed.back().value("use_oauth", false);
  }
};

class SyncTest : public ::testing::Test {
 protected:

  void SetUp() override {
    test::KeepEventHubRunning();  // the push helpers that no test records send to the hub
    home_.SetUpUserFolders();
    auto s = store::OpenDatabaseAt(home_.path() + "/test.sqlite",
                                   [this](const store::Change& change) { events_.Record(change); });
    ASSERT_TRUE(s.ok()) << s.error().message;
    DeleteAllImapConnectionPools();
    login_seconds_ = 0;
    services_.folder_list_retry_delay = std::chrono::milliseconds(10);
    services_.SyncWithAPI = [](store::QvxEmail&) -> base::Status { return base::MakeError("API failure"); };
    services_.RenewOauthToken = [this](const std::string& provider,
                                       const std::string& refresh) -> base::Result<OauthToken> {
      renewals_.push_back(provider + "|" + refresh);
      if (!renewed_token_) return base::MakeError("invalid_grant");
      return *renewed_token_;
    };
  }

  void TearDown() override {
    WaitForBackgroundFolderSyncs();
    DeleteAllImapConnectionPools();
    ::unsetenv("QVX_EXTRA_CA_FILE");
    store::CloseDatabase();
  }

  bool Start(const qvx::testing::DovecotOptions& options = {}) {
    std::string error;
    server_ = qvx::testing::DovecotServer::Start(&error, options);
    EXPECT_NE(server_, nullptr) << error;
    if (!server_) return false;
    ::setenv("QVX_EXTRA_CA_FILE", server_->ca_file().c_str(), 1);
    return true;
  }

  // An enabled account of kUser with authenticated password settings for `user`.
  store::EmailAccount AddAccount(const std::string& user = "alice", const std::string& password = "alicepw",
                                 const std::string& security = "SSL/TLS", int port = 0) {
    store::EmailAccount a;
    a.EmailAccountEmail = user + "@example.org";
    a.EmailAccountQvxUserId = kUser;
    a.EmailAccountQvxEmailAccountId = 7;
    a.EmailAccountEnabled = 1;
    a.EmailAccountIsPrimary = 1;
    a.ConversationViewEnabled = false;
    EXPECT_TRUE(store::AddEmailAccount(a).ok());
    store::EmailSettings s;
    s.EmailAccountId = a.Id;
    s.EmailAddress = a.EmailAccountEmail;
    s.IncomingUsername = user;
    s.IncomingPassword = password;
    s.IncomingServerType = "imap";
    s.IncomingServerHost = "localhost";
    s.IncomingServerPort = port ? port : server_->imaps_port();
    s.IncomingSecurityType = security;
    s.IsAuthenticated = 1;
    EXPECT_TRUE(store::AddEmailSettings(s).ok());
    return a;
  }

  store::EmailSettings Settings(const store::EmailAccount& a) {
    auto s = store::GetEmailSettingsByEmailAccountId(a.Id);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : store::EmailSettings{};
  }

  void UpdateSettings(const store::EmailAccount& a, const std::function<void(store::EmailSettings&)>& change) {
    auto s = Settings(a);
    change(s);
    ASSERT_TRUE(store::UpdateEmailSettingsById(s).ok());
  }

  std::vector<store::EmailFolder> Folders(const store::EmailAccount& a) {
    return store::GetAllEmailFolders(kUser, a.Id, "");
  }

  std::optional<store::EmailFolder> Folder(const store::EmailAccount& a, const std::string& full_name) {
    for (auto& f : Folders(a)) {
      if (f.FullName == full_name) return f;
    }
    return std::nullopt;
  }

  // The clock of the pause after a refused login, stepped by hand through login_seconds_; an
  // account pool keeps the clock of the services that made it, so this comes first.
  void StepLoginClockByHand() { services_.login_clock = &LoginClock; }
  static std::chrono::steady_clock::time_point LoginClock() {
    static const auto origin = std::chrono::steady_clock::now();
    return origin + std::chrono::seconds(login_seconds_.load());
  }

  test::TempHome home_;
  static inline std::atomic<std::int64_t> login_seconds_{0};
  std::unique_ptr<qvx::testing::DovecotServer> server_;
  RecordedEvents events_;
  // What synchronisation put on the request queues.
  test::RequestQueueRecorder queues_;
  // What synchronisation runs with: a short pause between folder listings, a relayed copy's
  // service that fails, and the recorder of OAuth renewals below.
  SyncServices services_;
  std::vector<std::string> renewals_;
  std::optional<OauthToken> renewed_token_;
};

}  // namespace qvx::sync::testing
