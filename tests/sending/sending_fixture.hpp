#pragma once
// The real local server with a fresh database, one signed-in user with the password key pair
// and a signing key, one mail account whose outgoing server is a private aiosmtpd, and its
// Drafts and Sent folders. Shared by one test program.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/wiring.hpp"
#include "app/web_startup.hpp"
#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "crypto/pgp.hpp"
#include "jobs/background.hpp"
#include "jobs/task_queue.hpp"
#include "keys/key_store.hpp"
#include "keys/stored_secret.hpp"
#include "sending/copy.hpp"
#include "sending/delivery.hpp"
#include "sending/protection.hpp"
#include "fake_service.hpp"
#include "service/transport.hpp"
#include "session/entry_page.hpp"
#include "setup/autoconfig.hpp"
#include "support/smtp_peer/smtp_peer.hpp"
#include "store/current_signin.hpp"
#include "store/database.hpp"
#include "store/db.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/email_settings.hpp"
#include "store/folder.hpp"
#include "store/oauth_access_token.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "store/task.hpp"
#include "support/fake_users.hpp"
#include "sync/sync.hpp"
#include "support/temp_home.hpp"
#include "support/web_client.hpp"

namespace qvx::sending::testing {

inline constexpr std::int64_t kUser = 7;
inline constexpr std::int64_t kOtherUser = 8;
inline const std::string kSigningPassphrase = "signing pass";

struct World {
  std::unique_ptr<test::TempHome> home;
  std::unique_ptr<qvx::testing::SmtpPeer> peer;
  int port = 0;
  std::string token;  // the client access token of the user's sign-in
  store::EmailAccount account;
  crypto::PGPKeyPair signing;
};

inline World& W() {
  static World w;
  return w;
}

class SendingEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& w = W();
    w.home = std::make_unique<test::TempHome>();
    w.home->SetUpUserFolders();
    base::Configuration config;
    config.RestApi.ClientId = std::string(64, 'a');
    config.RestApi.ClientSecret = std::string(64, 'b');
    config.Oauth.Google.ClientId = "client id";
    config.Oauth.Google.ClientSecret = "client secret";
    base::SetConfigForTesting(config);
    ASSERT_TRUE(store::OpenDatabaseAt(w.home->path() + "/t.sqlite", qvx::store::DropChanges).ok());
    keys::SetKeyBitsForTesting(2048);
    std::string error;
    w.peer = qvx::testing::SmtpPeer::Start(&error);
    ASSERT_TRUE(w.peer) << error;
    // The peer's certificate is trusted as the process trusts an extra root.
    ::setenv("QVX_EXTRA_CA_FILE", w.peer->ca_file().c_str(), 1);

    for (std::int64_t id : {kUser, kOtherUser}) {
      store::QvxUser u;
      u.QvxId = id;
      u.PrimaryEmailAddress = id == kUser ? "alice@example.test" : "mallory@example.test";
      ASSERT_TRUE(store::AddQvxUser(u).ok());
      ASSERT_TRUE(keys::GeneratePgpKeyForPassword(id).ok());
    }
    // The user's signing key pair, active.
    w.signing = crypto::GenerateKey(R"([{"Name":"Alice","Email":"alice@example.test"}])", kSigningPassphrase, "rsa",
                                    2048)
                    .value();
    auto user = store::GetQvxUserByQvxId(kUser).value();
    for (const char* type : {"public", "private"}) {
      store::PgpKey k;
      k.PgpKeyQvxUserId = kUser;
      k.KeyType = type;
      k.Content = std::string(type) == "public" ? w.signing.PublicKey : w.signing.PrivateKey;
      k.IsActive = 1;
      k.Purpose = "email";
      auto id = store::AddPgpKey(k).value();
      (std::string(type) == "public" ? user.ActivePublicKeyId : user.ActivePrivateKeyId) = id;
    }
    ASSERT_TRUE(store::UpdateQvxUserById(user).ok());

    w.token = std::string(64, 't');
    store::OauthAccessToken row;
    row.ResourceOwnerId = kUser;
    row.ServerToken = "server";
    row.ServerRefreshToken = "server-refresh";
    row.ClientToken = store::ClientTokenDigest(w.token);
    row.ClientRefreshToken = store::ClientTokenDigest("refresh-" + w.token);
    row.CreatedAt = base::NowUnix();
    row.ExpiresIn = 36000;
    ASSERT_TRUE(store::AddOauthAccessToken(row).ok());
    store::SetCurrentOauthAccessToken(row);

    w.account = AddAccount(kUser, "alice@example.test", "Alice Liddell", "alicepw", true);

    // The start-up wiring.
    ASSERT_TRUE(app::WireSending(app::SyncServicesOfRooms()).ok());

    const std::string web = test::SourceDir() + "/web";
    session::SetInstallPaths({web + "/static", web + "/views", web + "/conf"});
    web::StartEventHub();
    auto port = app::StartWebServer(app::SyncServicesOfRooms(), 0);
    ASSERT_TRUE(port.ok()) << port.error().message;
    w.port = *port;
  }
  void TearDown() override {
    (void)jobs::StopBackgroundRuns(std::chrono::seconds(30));
    sync::DeleteAllImapConnectionPools();
    web::StopWebServer();
    W().peer.reset();
    store::CloseDatabase();
    W().home.reset();
  }

  // An account with its settings (outgoing: the peer's plain port) and its two folders.
  static store::EmailAccount AddAccount(std::int64_t user, const std::string& address, const std::string& name,
                                        const std::string& password, bool primary) {
    store::EmailAccount a;
    a.EmailAccountEmail = address;
    a.EmailAccountQvxUserId = user;
    a.EmailAccountPersonalString = name;
    a.EmailAccountIsPrimary = primary ? 1 : 0;
    a.EmailAccountEnabled = 1;
    a.Id = store::AddEmailAccount(a).value();
    store::EmailSettings s;
    s.EmailAccountId = a.Id;
    s.EmailAddress = address;
    s.OutgoingUsername = "alice";
    s.OutgoingPassword = keys::EncryptEmailPassword(user, password).value();
    s.OutgoingServerHost = "127.0.0.1";
    s.OutgoingServerPort = W().peer->plain_port();
    s.OutgoingSecurityType = "plain";
    s.IncomingUsername = "alice";
    s.IncomingPassword = s.OutgoingPassword;
    s.IsAuthenticated = 1;
    EXPECT_TRUE(store::AddEmailSettings(s).ok());
    for (const char* type : {"drafts", "sent"}) {
      store::EmailFolder f;
      f.FolderEmailAccountId = a.Id;
      f.QvxUserId = user;
      f.FolderType = type;
      f.Name = std::string(type) == "drafts" ? "Drafts" : "Sent";
      f.FullName = f.Name;
      EXPECT_TRUE(store::AddEmailFolder(f).ok());
    }
    EXPECT_TRUE(base::MakeDirs(store::parts::AccountFolder(a.GetEmailDir())).ok());
    return a;
  }
};

// The service the choice of protection looks the recipients' keys up on, while the object
// lives: a fake whose users have the given public keys (address -> armored key), with a token
// pair of the signed-in user that it accepts.
class KeyService {
 public:
  explicit KeyService(const std::map<std::string, std::string>& keys) {
    EXPECT_TRUE(fake_.Start().ok());
    service::SetClientSettings(fake_.BaseUrl(), fake_.options().client_id, fake_.options().client_secret);
    const auto tokens = fake_.IssueTokens(fake_.AddUser("alice@example.test", "pw"));
    store::UpdateQvxAPIAccessToken(tokens.Access, tokens.Refresh);
    for (const auto& [address, key] : keys) test::AddUserWithKey(fake_, address, key);
  }
  ~KeyService() { fake_.Stop(); }
  KeyService(const KeyService&) = delete;
  KeyService& operator=(const KeyService&) = delete;

 private:
  test::FakeService fake_;
};

// A form body, URL-encoded.
inline std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += "&";
    out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
  }
  return out;
}

inline test::HttpReply Post(const std::string& target, const std::string& body,
                            const std::string& content_type = "application/x-www-form-urlencoded") {
  return test::HttpCall(W().port, "POST", target,
                        {{"Authorization", "Bearer " + W().token}, {"Content-Type", content_type}}, body);
}

inline test::HttpReply Call(const std::string& method, const std::string& target) {
  return test::HttpCall(W().port, method, target, {{"Authorization", "Bearer " + W().token}});
}

// Runs the queued jobs of a topic once (a firing of its cron entry).
template <class Job>
void RunJobs() {
  Job job;
  for (int i = 0; i < 10; ++i) (void)jobs::MsgQConsume(job);
}

inline std::vector<store::Task> Tasks(const std::string& topic) { return store::GetTasksByTopic(topic).value_or(std::vector<store::Task>{}); }

inline std::int64_t Count(const std::string& sql, const store::Values& args = {}) {
  return store::QueryCount(sql, args).value_or(-1);
}

// A text no other test uses: `what` and a fresh id.
inline std::string Unique(const std::string& what) { return what + " " + base::NewUniqueId(); }

// The copy stored for a subject.
inline std::optional<store::QvxEmail> CopyBySubject(const std::string& subject) {
  auto rows = store::QueryRows<store::QvxEmail>("SELECT * FROM email WHERE subject = ?", {store::Value(subject)});
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

// The account's settings with the incoming side on a plain IMAP peer at this port, as alice.
inline store::EmailSettings WithIncomingPeer(store::EmailSettings s, int imap_port) {
  s.IncomingServerHost = "127.0.0.1";
  s.IncomingServerPort = imap_port;
  s.IncomingSecurityType = "plain";
  s.IncomingUsername = "alice";
  s.IncomingPassword = keys::EncryptEmailPassword(kUser, "alicepw").value();
  return s;
}

}  // namespace qvx::sending::testing
