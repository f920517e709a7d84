#pragma once
// The fake Quorvex service: every endpoint the service client calls, with in-memory state,
// scriptable faults and a record of every request it received. Runs in-process for tests
// (plain HTTP on 127.0.0.1, a free port) and as the standalone program qvx_fake_service.
//
// In a test: FakeService fake; fake.Start(); service::SetClientSettings(fake.BaseUrl(),
// fake.options().client_id, fake.options().client_secret); then AddUser()/IssueTokens() for a
// signed-in user, Script() for faults, ExpireAccessTokens() to force a refresh, Requests()
// to check what arrived, WithState() to seed or inspect anything else.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "mini_http_server.hpp"
#include "service/records.hpp"
#include "service/reply.hpp"

namespace qvx::test {

// One request as it arrived, for checks of method, path, headers, key order and encoding.
using RecordedRequest = HttpExchange;

// A scripted fault: the next `times` requests that match answer this way instead.
struct FakeFault {
  enum class Kind { kAnswer, kNoAnswer, kHang };
  std::string method;  // empty: any method
  std::string path;    // relative path without query ("account", "keys/3"); empty: any
  Kind kind = Kind::kAnswer;
  int status = 500;
  std::string body = R"({"error":"server_error","error_description":"scripted fault"})";
  std::string content_type = "application/json";
  int hang_ms = 0;  // kHang: how long to keep the connection silent
  int times = 1;
  // Runs before the answer goes out, without the fake's lock: a test holds the call here until
  // it lets it go.
  std::function<void()> before_answer;
};

struct FakeUser {
  std::int64_t id = 0;
  bool qvx_user = true;  // false for people known only as someone's contact
  std::string first_name, last_name, company_name;
  std::string password_digest;  // lower-case hex SHA-256 of the password, as the client sends it
  std::string status = "unverified";
  std::string verification_code;
  bool otp = false;
  std::string otp_code = "123456";
  std::string avatar_url;
  std::string service_id;
  // How GET account writes "emails": "" a list ([] when empty), "missing" or "null".
  std::string emails_form;
};

struct FakeAddress {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string address;
  std::string personal;
  bool primary = false;
};

struct FakeOwned {
  std::int64_t user_id = 0;
};
struct FakeServer : FakeOwned {
  service::EmailServer record;
};
struct FakeKey : FakeOwned {
  service::PgpKey record;
};
struct FakeSite : FakeOwned {
  service::SocialMediaSite record;
};

// The relation of an owner to another person.
struct FakeRelation {
  std::string status;  // "friend", "invited", "not-invited", "requested", "blocked"
  std::string trust_level;
  std::string invited_at, expires_at, requested_at, blocked_at, accepted_at;
};

struct FakeRelayed {
  std::int64_t id = 0;
  std::string serial_num;
  std::int64_t sender_id = 0;
  std::string from;
  std::string subject;
  std::string body;
  std::vector<std::string> attachments;  // Base64 contents
  std::string passphrase;
  std::string message_type;
  std::string expiration_time;
  std::int64_t time_sent = 0;
  service::EncryptedEmailRecipients recipients;
  std::string reply_to;                         // serial number answered, for replies
  std::string password_attachment;              // address of the password file, or ""
  // recipient address (lower case) -> "received" until the delivery is reported, then "delivered"
  std::map<std::string, std::string> delivery;
};

struct FakeState {
  std::int64_t next_id = 1;
  std::map<std::int64_t, FakeUser> users;
  std::map<std::int64_t, FakeAddress> addresses;
  std::map<std::int64_t, FakeServer> servers;
  std::map<std::int64_t, FakeKey> keys;
  std::map<std::int64_t, FakeSite> sites;
  std::map<std::pair<std::int64_t, std::int64_t>, FakeRelation> relations;  // (owner, other)
  std::map<std::string, std::int64_t> access_tokens;   // token -> user id
  std::map<std::string, std::int64_t> refresh_tokens;  // token -> user id
  std::vector<FakeRelayed> relayed;
  std::map<std::int64_t, service::Installation> installations;
  std::vector<service::Notification> notifications;  // ids ascending
  std::vector<service::EmailProvider> providers;
  std::vector<std::string> password_resets;  // addresses asked for a reset
  std::int64_t NewId() { return next_id++; }
};

class FakeService {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: a free port
    std::string client_id = std::string(64, 'a');
    std::string client_secret = std::string(64, 'b');
    std::int64_t token_lifetime = 7200;
    bool seed_providers = true;  // a small provider catalogue
  };

  FakeService();
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  base::Status Start();
  void Stop();
  int Port() const;
  // "http://127.0.0.1:PORT/": the client's base URL.
  std::string BaseUrl() const;
  const Options& options() const { return options_; }

  // ---- seeding ----
  // A verified service user with one primary address; the password is stored as the digest
  // the client sends.
  std::int64_t AddUser(const std::string& email, const std::string& password, const std::string& first_name = "",
                       const std::string& last_name = "");
  // A fresh token pair for the user, as a password grant would give.
  service::TokenPair IssueTokens(std::int64_t user_id);
  // Every access token issued so far is answered 401 from now on; refresh tokens stay valid.
  void ExpireAccessTokens();
  void AddNotification(std::int64_t receiver_id, service::Notification notification);
  void AddProvider(service::EmailProvider provider);

  // ---- faults and the request record ----
  void Script(FakeFault fault);
  void ClearFaults();
  std::vector<RecordedRequest> Requests() const;
  std::optional<RecordedRequest> LastRequest() const;
  void ClearRequests();

  // Requests under "/_fake/" go to this handler instead of the service (the standalone
  // program's control endpoints); not recorded. Set before Start. It runs without the fake's
  // lock, so it may call the methods of this class.
  void SetControlHandler(std::function<HttpAnswer(const HttpExchange&)> handler);

  // Runs under the fake's lock after each answered request (state changes between calls).
  void SetAfterRequest(std::function<void(FakeState&, const RecordedRequest&)> hook);

  // Direct access to the state under the fake's lock.
  template <class F>
  auto WithState(F&& f) {
    std::lock_guard lock(mu_);
    return f(state_);
  }

 private:
  HttpAnswer Handle(const HttpExchange& request);

  Options options_;
  MiniHttpServer server_;
  mutable std::mutex mu_;  // guards state_, faults_ and requests_
  FakeState state_;
  std::vector<FakeFault> faults_;
  std::vector<RecordedRequest> requests_;
  std::function<void(FakeState&, const RecordedRequest&)> after_request_;
  std::function<HttpAnswer(const HttpExchange&)> control_;  // written before Start only
};

}  // namespace qvx::test
