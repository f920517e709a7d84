// qvx_fake_service: the fake Quorvex service as a program of its own, for a local end-to-end
// run of Quorvex. It accepts the client id and secret that Quorvex itself sends (the same
// QVX_SERVICE_CLIENT_ID / QVX_SERVICE_CLIENT_SECRET settings, same defaults). Serves until
// SIGINT or SIGTERM. Control endpoints for end-to-end runs: GET /_fake/requests, POST
// /_fake/faults, POST /_fake/relayed and POST /_fake/users.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "fake_service.hpp"

namespace {
// The handler may do no more than write a flag of this type; main polls it and does the actual
// stopping outside signal context.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

using Json = nlohmann::json;
using qvx::test::HttpAnswer;

HttpAnswer JsonAnswer(int status, const Json& body) { return {status, "application/json", body.dump()}; }
// Control errors use the same two keys as FakeFault's default body, error and error_description,
// with status 422.
HttpAnswer Refuse(const std::string& text) { return JsonAnswer(422, {{"error", "invalid_request"}, {"error_description", text}}); }

// A missing key and a value of another type both read as "", so callers need only one test. The
// contains check must come first, because operator[] on a const Json needs the key to exist.
std::string Text(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// GET /_fake/requests: what the service received, oldest first.
HttpAnswer ListRequests(qvx::test::FakeService& fake) {
  // An explicit array makes an empty record print as [] instead of null.
  Json out = Json::array();
  // Requests() returns the record by value, so the loop walks its own copy while new requests may
  // still arrive.
  for (const auto& r : fake.Requests()) {
    out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
  }
  return JsonAnswer(200, out);
}

// POST /_fake/faults: {method, path, kind "answer"|"no_answer"|"hang", status, body, hang_ms, times}.
HttpAnswer AddFault(qvx::test::FakeService& fake, const Json& in) {
  qvx::test::FakeFault f;
  f.method = Text(in, "method");
  f.path = Text(in, "path");
  // Faults match on relative paths, so "/account" is stored as "account". Exactly one leading
  // slash is dropped.
  if (f.path.starts_with("/")) f.path.erase(0, 1);
  const std::string kind = Text(in, "kind");
  if (kind == "no_answer") {
    f.kind = qvx::test::FakeFault::Kind::kNoAnswer;
  } else if (kind == "hang") {
    f.kind = qvx::test::FakeFault::Kind::kHang;
  } else if (!kind.empty() && kind != "answer") {
    // An empty or absent kind keeps the default kAnswer; a misspelt one is refused here, before
    // anything has been scripted.
    return Refuse("kind must be answer, no_answer or hang");
  }
  // Fields that are absent or of the wrong type keep FakeFault's defaults: {"path":"account"}
  // alone makes the next request for account, by any method, get one scripted 500.
  if (in.contains("status") && in["status"].is_number_integer()) f.status = in["status"].get<int>();
  // A string goes out as it stands, while other JSON is written back as text, so "body": {"a": 1}
  // is answered as {"a":1}.
  if (in.contains("body")) f.body = in["body"].is_string() ? in["body"].get<std::string>() : in["body"].dump();
  if (in.contains("hang_ms") && in["hang_ms"].is_number_integer()) f.hang_ms = in["hang_ms"].get<int>();
  if (in.contains("times") && in["times"].is_number_integer()) f.times = in["times"].get<int>();
  fake.Script(std::move(f));
  return {204, "application/json", ""};
}

// POST /_fake/relayed: {user_email, mailbox, from, subject, body, password_attachment} ->
// {serial_num}: a message the service holds for the user's mailbox, "received" until reported.
HttpAnswer AddRelayed(qvx::test::FakeService& fake, const Json& in) {
  const std::string user_email = qvx::base::ToLower(Text(in, "user_email"));
  std::string mailbox = qvx::base::ToLower(Text(in, "mailbox"));
  if (mailbox.empty()) mailbox = user_email;
  // Lookup, mailbox creation and insertion share one hold of the fake's lock, so no request sees a
  // half-made message. The lambda must work on s alone: mu_ is not recursive, and calling
  // WithState again from here would deadlock.
  return fake.WithState([&](qvx::test::FakeState& s) -> HttpAnswer {
    // Ids are handed out from 1 upwards, so 0 can stand for "not found".
    std::int64_t user = 0;
    bool has_mailbox = false;
    for (const auto& [id, a] : s.addresses) {
      if (qvx::base::ToLower(a.address) == user_email) user = a.user_id;
    }
    if (user == 0) return Refuse("no user with that address");
    for (const auto& [id, a] : s.addresses) {
      if (a.user_id == user && qvx::base::ToLower(a.address) == mailbox) has_mailbox = true;
    }
    // A mailbox the user does not have yet becomes a further, non-primary address of that user, so
    // a test can name one without seeding it first.
    if (!has_mailbox) {
      const std::int64_t id = s.NewId();
      s.addresses[id] = {id, user, mailbox, "", false};
    }
    qvx::test::FakeRelayed r;
    r.id = s.NewId();
    // Eight random bytes give a serial number of 16 hex digits.
    r.serial_num = qvx::base::HexEncode(qvx::base::SecureRandomBytes(8));
    r.from = Text(in, "from");
    r.subject = Text(in, "subject");
    r.body = Text(in, "body");
    r.password_attachment = Text(in, "password_attachment");
    // The type follows from the password file alone: with an address for it the message is
    // "symmetric", without one "passwordless".
    r.message_type = r.password_attachment.empty() ? "passwordless" : "symmetric";
    r.time_sent = qvx::base::NowUnix();
    r.recipients.To.push_back({mailbox, ""});
    // The key must be lower case, as FakeRelayed::delivery requires; mailbox was folded at the
    // top.
    r.delivery[mailbox] = "received";
    s.relayed.push_back(r);
    return JsonAnswer(201, {{"serial_num", r.serial_num}});
  });
}

// POST /_fake/users: {email, password, first_name, last_name} -> {id, access_token,
// refresh_token}: another verified service user, signed in, who then speaks to the service
// through its own endpoints (keys, contacts, invites) with that token.
HttpAnswer AddServiceUser(qvx::test::FakeService& fake, const Json& in) {
  const std::string email = Text(in, "email");
  const std::string password = Text(in, "password");
  if (email.find('@') == std::string::npos || password.empty()) return Refuse("an email and a password are required");
  // The check runs in its own WithState call, and the lock is released when the lambda returns,
  // before AddUser and IssueTokens work on the same state.
  const bool taken = fake.WithState([&](qvx::test::FakeState& s) {
    for (const auto& [id, a] : s.addresses) {
      if (qvx::base::ToLower(a.address) == qvx::base::ToLower(email)) return true;
    }
    return false;
  });
  if (taken) return Refuse("the address belongs to someone already");
  const std::int64_t id = fake.AddUser(email, password, Text(in, "first_name"), Text(in, "last_name"));
  const auto tokens = fake.IssueTokens(id);
  return JsonAnswer(201, {{"id", id}, {"access_token", tokens.Access}, {"refresh_token", tokens.Refresh}});
}

// Parses the body once for all endpoints, then picks one by exact method and path. An empty body
// counts as {}, which lets the GET through. The body is checked before the path, so [1] sent to an
// unknown endpoint gets 422, not 404. A known path with the wrong method ends in the 404.
HttpAnswer Control(qvx::test::FakeService& fake, const qvx::test::HttpExchange& request) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line tests.
  const Json in = request.body.empty() ? Json::object() : Json::parse(request.body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return Refuse("the body must be a JSON object");
  if (request.method == "GET" && request.path == "/_fake/requests") return ListRequests(fake);
  if (request.method == "POST" && request.path == "/_fake/faults") return AddFault(fake, in);
  if (request.method == "POST" && request.path == "/_fake/relayed") return AddRelayed(fake, in);
  if (request.method == "POST" && request.path == "/_fake/users") return AddServiceUser(fake, in);
  return JsonAnswer(404, {{"error", "not_found"}, {"error_description", "no such control endpoint"}});
}
}  // namespace

// Starts the service first and seeds it afterwards, so a failed listen ends with exit code 1
// before any user is added. The control handler goes in before Start, since control_ is written
// without a lock and may not change once requests are served.
int main() {
  qvx::base::LoadConfiguration();
  const auto& api = qvx::base::Config().QvxRestApi;
  qvx::test::FakeService::Options options;
  options.host = qvx::base::Setting("QVX_FAKE_SERVICE_HOST", "127.0.0.1");
  // Port 0 asks for a free port; the address printed below comes from BaseUrl() instead of this
  // setting.
  options.port = static_cast<int>(qvx::base::SettingInt("QVX_FAKE_SERVICE_PORT", 8787));
  options.client_id = api.ClientId;
  options.client_secret = api.ClientSecret;

  qvx::test::FakeService fake(options);
  // The lambda holds a reference to fake, which stays valid because fake lives until main returns.
  fake.SetControlHandler([&fake](const qvx::test::HttpExchange& request) { return Control(fake, request); });
  if (auto started = fake.Start(); !started.ok()) {
    std::fprintf(stderr, "qvx_fake_service: %s\n", started.error().message.c_str());
    return 1;
  }
  const std::string user = qvx::base::Setting("QVX_FAKE_SERVICE_USER", "demo@quorvex.test");
  const std::string password = qvx::base::Setting("QVX_FAKE_SERVICE_PASSWORD", "demo-password");
  // An empty user name seeds nobody and also drops the sign-in hint below.
  if (!user.empty()) fake.AddUser(user, password, "Demo", "User");
  // One more provider for a local run against the test peers:
  // QVX_FAKE_SERVICE_PROVIDER="domain,imaphost:port:socket type,smtphost:port:socket type".
  if (const std::string extra = qvx::base::Setting("QVX_FAKE_SERVICE_PROVIDER", ""); !extra.empty()) {
    // For example "d.test,h1:993:SSL,h2:465:SSL" splits into three parts: the domain, which also
    // serves as the provider's name, then the IMAP server h1 on port 993 and the SMTP server h2 on
    // port 465.
    const auto parts = qvx::base::Split(extra, ",");
    auto server = [](const std::string& text, const char* type) {
      const auto f = qvx::base::Split(text, ":");
      qvx::service::EmailProviderServer s;
      s.ServerType = type;
      // Text without exactly three fields leaves the host, port and socket type at their defaults;
      // only the server type is set.
      if (f.size() == 3) {
        s.Host = f[0];
        s.Port = std::atoll(f[1].c_str());
        s.SocketType = f[2];
      }
      return s;
    };
    if (parts.size() == 3) {
      qvx::service::EmailProvider p;
      p.Provider.Name = parts[0];
      p.Domains.push_back({0, 0, parts[0], {}, {}});
      p.Servers = {server(parts[1], "imap"), server(parts[2], "smtp")};
      fake.AddProvider(p);
      std::printf("provider for %s added\n", parts[0].c_str());
    } else {
      std::fprintf(stderr, "qvx_fake_service: QVX_FAKE_SERVICE_PROVIDER wants domain,host:port:type,host:port:type\n");
    }
  }

  std::printf("fake Quorvex service listening; start Quorvex with QVX_SERVICE_URL=%s\n", fake.BaseUrl().c_str());
  if (!user.empty()) std::printf("sign in as %s (password: the value of QVX_FAKE_SERVICE_PASSWORD)\n", user.c_str());
  // Output to a pipe or file is buffered in full, so without the flush a script waiting for these
  // lines would not see them while the program runs.
  std::fflush(stdout);

  // Until this point a signal ends the process by default action. From here it only sets g_stop,
  // which the loop tests at least every 100 ms.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) ::usleep(100 * 1000);
  // Stopping here, while fake and its control handler are still whole, lets requests in progress
  // finish against live objects.
  fake.Stop();
  return 0;
}
