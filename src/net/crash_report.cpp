/*
 * Sends error reports to a Sentry server from a background thread, so that the code reporting a
 * failure does not wait for the network. Init parses the DSN and starts the worker; CaptureMessage
 * builds the JSON event and queues it; Run takes events off the queue one by one and Send posts
 * them. The settings, the queue and the in-flight count are shared under mu_, and cv_ signals both
 * new work and finished work. Until Init has succeeded with a DSN, captured messages are dropped.
 * The free functions at the end work on the one global reporter.
 */
#include "net/crash_report.hpp"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/guard.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"

namespace qvx::net {

namespace log = base::log;

namespace {
// Counts waiting reports only; the one being sent has already left the queue.
constexpr std::size_t kQueueLimit = 30;
constexpr const char* kClientName = "quorvex-native/1.0";
}  // namespace

std::string SentryDsn::StoreUrl() const {
  return scheme + "://" + host + path_prefix + "/api/" + project_id + "/store/";
}

base::Result<SentryDsn> ParseSentryDsn(const std::string& dsn) {
  auto bad = [&](const char* why) { return base::MakeError(std::string("invalid DSN: ") + why); };
  SentryDsn out;
  auto scheme_end = dsn.find("://");
  if (scheme_end == std::string::npos) return bad("no scheme");
  out.scheme = dsn.substr(0, scheme_end);
  if (out.scheme != "https" && out.scheme != "http") return bad("unsupported scheme");
  std::string rest = dsn.substr(scheme_end + 3);
  auto at = rest.find('@');
  if (at == std::string::npos) return bad("no public key");
  out.public_key = rest.substr(0, at);
  // In the form "public:secret@" only the part before the colon is kept.
  if (auto colon = out.public_key.find(':'); colon != std::string::npos) out.public_key.resize(colon);
  if (out.public_key.empty()) return bad("empty public key");
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string::npos) return bad("no project id");
  out.host = rest.substr(0, slash);
  if (out.host.empty()) return bad("empty host");
  std::string path = rest.substr(slash);  // "/prefix/123"
  while (!path.empty() && path.back() == '/') path.pop_back();
  // If the path was only slashes it is empty by now and rfind gives npos; npos + 1 wraps to 0,
  // both parts become empty, and the check below refuses the DSN.
  auto last = path.rfind('/');
  out.project_id = path.substr(last + 1);
  out.path_prefix = path.substr(0, last);
  if (out.project_id.empty() || out.project_id.find_first_not_of("0123456789") != std::string::npos)
    return bad("the project id is not a number");
  // Both strings are pasted into the URL or a header line, where a blank, a line break, "?" or "#"
  // would change the meaning of what follows.
  for (char c : out.host + out.public_key)
    if (c <= ' ' || c == '\\' || c == '?' || c == '#') return bad("unexpected character");
  return out;
}

// Joins here, while the members that Run uses still exist. A transfer under way is finished first,
// which can take up to its 30-second timeout; reports still queued are not sent.
CrashReporter::~CrashReporter() {
  if (worker_.joinable()) {
    worker_.request_stop();
    cv_.notify_all();
    worker_.join();
  }
}

CrashReporter& CrashReporter::Global() {
  static CrashReporter reporter;
  return reporter;
}

// An empty DSN switches reporting off and is no error. A malformed one returns the parse error and
// leaves dsn_ and enabled_ as they were.
base::Status CrashReporter::Init(const std::string& dsn, bool debug, std::string release) {
  std::unique_lock lock(mu_);
  debug_ = debug;
  release_ = std::move(release);
  if (dsn.empty()) {
    enabled_ = false;
    if (debug_) log::Debug("[Sentry] no DSN: crash reports are off");
    return {};
  }
  auto parsed = ParseSentryDsn(dsn);
  if (!parsed) return parsed.error();
  dsn_ = std::move(*parsed);
  enabled_ = true;
  // The one-time library set-up runs here, on the caller's thread, not on the sender's.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)global;
  // A later call with another DSN keeps the running worker, as Send reads dsn_ afresh for each
  // report. A new thread waits at mu_ until Init returns.
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  return {};
}

bool CrashReporter::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

// Goes into reports captured from now on; those already queued hold their own copy of the tags.
// May be called before Init.
void CrashReporter::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  tags_[key] = value;
}

// Returns the event id, 32 hex digits from 16 random bytes, or an empty string when the report was
// not queued.
std::string CrashReporter::CaptureMessage(const std::string& message) {
  std::lock_guard lock(mu_);
  if (!enabled_) return {};
  if (queue_.size() >= kQueueLimit) {
    if (debug_) log::Debug("[Sentry] queue full: report dropped");
    return {};
  }
  std::string event_id = base::HexEncode(base::SecureRandomBytes(16));
  nlohmann::json event;
  event["event_id"] = event_id;
  event["timestamp"] = base::FormatRfc3339(base::NowUnix());
  event["level"] = "error";
  event["platform"] = "native";
  event["message"] = {{"formatted", message}};
  event["tags"] = tags_;
  if (!release_.empty()) event["release"] = release_;
  event["sdk"] = {{"name", "quorvex.native"}, {"version", "1.0"}};
  // The replace handler swaps invalid UTF-8 for U+FFFD; with the default handler dump would throw
  // on such a message.
  queue_.push_back(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // The worker and Flush callers wait on the same cv_, so notify_one could wake a Flush caller and
  // leave the worker asleep.
  cv_.notify_all();
  return event_id;
}

// True means that nothing is waiting or being sent, not that the server accepted the reports;
// false means the limit ran out. With nothing queued it returns at once.
bool CrashReporter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return queue_.empty() && in_flight_ == 0; });
}

void CrashReporter::Run(std::stop_token stop) {
  for (;;) {
    std::string body;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      // The wait also ends on a stop request, possibly with an empty queue, so this test must come
      // before front().
      if (stop.stop_requested()) return;
      body = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the pop, so Flush cannot see an empty queue while this
      // report is still unsent.
      ++in_flight_;
    }
    // Runs without the lock, so CaptureMessage is not held up by a slow transfer. The result is
    // not used: a failed report is not queued again.
    Send(body);
    {
      std::lock_guard lock(mu_);
      --in_flight_;
    }
    cv_.notify_all();
  }
}

namespace {
// Claims every byte as handled; a smaller count would make libcurl abort the transfer, and without
// a callback it would write the reply to stdout.
std::size_t Discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }
}  // namespace

bool CrashReporter::Send(const std::string& body) {
  SentryDsn dsn;
  bool debug;
  {
    // Works on copies, so an Init on another thread can replace the DSN during the transfer.
    std::lock_guard lock(mu_);
    dsn = dsn_;
    debug = debug_;
  }
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  const std::string url = dsn.StoreUrl();
  const std::string auth = "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=" + std::string(kClientName) +
                           ", sentry_timestamp=" + std::to_string(base::NowUnix()) + ", sentry_key=" + dsn.public_key;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so `body` has to stay alive and unchanged until the transfer
  // ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // CURLE_OK only says that the exchange completed; an HTTP 429 also arrives with it, hence the
  // status check.
  const bool ok = rc == CURLE_OK && status >= 200 && status < 300;
  if (debug) {
    if (ok) log::Debug("[Sentry] report sent");
    else log::Debug("[Sentry] report not sent:", rc == CURLE_OK ? "status " + std::to_string(status) : curl_easy_strerror(rc));
  }
  return ok;
}

// Hands a DSN error to the caller; otherwise waits up to two seconds for reports already queued.
base::Status initSentry(const std::string& dsn, const std::string& version) {
  auto& reporter = CrashReporter::Global();
  if (auto st = reporter.Init(dsn, true, version); !st) return st;
  log::Info("Initialized Sentry.");
  reporter.Flush(std::chrono::seconds(2));
  return {};
}

void configureSentryScope(const std::string& version) { CrashReporter::Global().SetTag("app_version", version); }

void ReportFailuresAsCrashReports() {
  base::SetFailureReporter([](std::string_view where, std::string_view what, const std::vector<std::string>& stack) {
    std::string report = std::string(where) + " crashed with error: " + std::string(what) + "\r\nstack trace: \r\n";
    for (const auto& frame : stack) report += frame + "\n";
    // Logs the event id, not the report text; the id is empty when reporting is off or the queue
    // is full.
    log::Error("sentry event", CrashReporter::Global().CaptureMessage(report));
  });
}

}  // namespace qvx::net
