#pragma once
// A database under a temporary HOME, one mail account against a private Dovecot, stand-in
// secrets ("enc:" marks an encrypted text) and a recorder of the interface events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "support/dovecot/dovecot_server.hpp"
#include "support/event_hub_runner.hpp"
#include "support/sync_sets.hpp"
#include "support/temp_home.hpp"
#include "sync/sync.hpp"

namespace qvx::sync::testing {

inline constexpr std::int64_t kUser = 42;

struct RecordedEvents {
  std::mutex mu;  // guards everything below
  std::vector<std::pair<std::vector<store::EmailFolder>, std::vector<store::EmailFolder>>> folder;
  std::vector<store::EmailFolder> folder_updates;
  std::vector<std::pair<std::int64_t, bool>> auth_failed;  // account, use_oauth

  std::size_t AuthFailures() {
    std::lock_guard lock(mu);
    return auth_failed.size();
  }
};

class SyncTest : public ::testing::Test {
 protected:

  void SetUp() override {
    test::KeepEventHubRunning();  // the push helpers that no test records send to the hub
    home_.SetUpUserFolders();
    auto s = store::OpenDatabaseAt(home_.path() + "/test.sqlite", qvx::store::DropChanges);
    ASSERT_TRUE(s.ok()) << s.error().message;
    DeleteAllImapConnectionPools();
    SetFolderListRetryDelayForTesting(std::chrono::milliseconds(10));
    services_ = test::WithReading();
    services_.DecryptSecret = [](std::int64_t owner, const std::string& text) -> base::Result<std::string> {
      if (owner != kUser || text.rfind("enc:", 0) != 0) return base::MakeError("cannot decrypt");
      return text.substr(4);
    };
    services_.EncryptSecret = [](std::int64_t owner, const std::string& text) -> base::Result<std::string> {
      if (owner != kUser) return base::MakeError("cannot encrypt");
      return "enc:" + text;
    };
    services_.RenewOauthToken = [this](const std::string& provider,
                                       const std::string& refresh) -> base::Result<OauthToken> {
      renewals_.push_back(provider + "|" + refresh);
      if (!renewed_token_) return base::MakeError("invalid_grant");
      return *renewed_token_;
    };
    sync_events_ = test::ReadingSyncEvents();
    sync_events_.Folder = [this](const std::vector<store::EmailFolder>& a, const std::vector<store::EmailFolder>& d) {
      std::lock_guard lock(events_.mu);
      events_.folder.emplace_back(a, d);
    };
    sync_events_.FolderUpdate = [this](const store::EmailAccount&, const store::EmailFolder& f) {
      std::lock_guard lock(events_.mu);
      events_.folder_updates.push_back(f);
    };
    sync_events_.AuthenticationFailed = [this](std::int64_t account, const std::string&, bool use_oauth) {
      std::lock_guard lock(events_.mu);
      events_.auth_failed.emplace_back(account, use_oauth);
    };
    UseSets();
  }

  void TearDown() override {
    WaitForBackgroundFolderSyncs();
    DeleteAllImapConnectionPools();
    SetLoginBackOffClockForTesting(nullptr);
    UseSyncServices({});
    UseSyncEvents({});
    ::unsetenv("QVX_EXTRA_CA_FILE");
    store::CloseDatabase();
  }

  // Passes services_ and sync_events_ as they are now.
  void UseSets() {
    UseSyncServices(services_);
    UseSyncEvents(sync_events_);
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
    s.IncomingPassword = "enc:" + password;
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

  // The clock of the pause after a refused login, stepped by hand through login_seconds_.
  void StepLoginClockByHand() {
    SetLoginBackOffClockForTesting([this] { return login_origin_ + std::chrono::seconds(login_seconds_.load()); });
  }

  test::TempHome home_;
  const std::chrono::steady_clock::time_point login_origin_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> login_seconds_{0};
  std::unique_ptr<qvx::testing::DovecotServer> server_;
  RecordedEvents events_;
  // What synchronisation runs with: the reading room's flags, removals and push helpers, the
  // secret stand-ins and the recorders above.
  SyncServices services_;
  SyncEvents sync_events_;
  std::vector<std::string> renewals_;
  std::optional<OauthToken> renewed_token_;
};

}  // namespace qvx::sync::testing
