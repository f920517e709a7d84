#pragma once
// Crash reports over the Sentry store protocol (HTTP POST of one JSON event per report).
// Disabled when the DSN is empty. Reports are sent by a thread of their own; Flush waits for
// the queue to drain, within a time limit.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.hpp"

namespace qvx::net {

struct SentryDsn {
  std::string scheme;      // "https" (or "http" for a local collector)
  std::string public_key;
  std::string host;        // host[:port]
  std::string path_prefix; // path before the project id, without a trailing "/"
  std::string project_id;
  // scheme://host/prefix/api/<project>/store/
  std::string StoreUrl() const;
};

// Parses "https://<public key>@<host>[:port]/[prefix/]<project id>".
base::Result<SentryDsn> ParseSentryDsn(const std::string& dsn);

class CrashReporter {
 public:
  CrashReporter() = default;
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // The process-wide client.
  static CrashReporter& Global();

  // An empty DSN leaves the client disabled (and is no error); a malformed one is an error.
  base::Status Init(const std::string& dsn, bool debug, std::string release = {});
  bool Enabled() const;
  // A tag carried by every later report.
  void SetTag(const std::string& key, const std::string& value);
  // Queues one message report; returns its event id (32 hexadecimal digits), or the empty
  // text when no report is sent (disabled, or the queue is full).
  std::string CaptureMessage(const std::string& message);
  // Waits until every queued report was sent or the limit passed; true when drained.
  bool Flush(std::chrono::milliseconds limit);

 private:
  void Run(std::stop_token stop);
  bool Send(const std::string& body);

  mutable std::mutex mu_;  // guards everything below but the thread
  std::condition_variable_any cv_;
  bool enabled_ = false;
  bool debug_ = false;
  SentryDsn dsn_;
  std::string release_;
  std::map<std::string, std::string> tags_;
  std::deque<std::string> queue_;
  int in_flight_ = 0;
  std::jthread worker_;
};

// Start-up of the process's client: from `dsn` (disabled when empty) with debug output on and
// `version` as the release, then "Initialized Sentry." and a flush of at most 2 seconds. An
// error means a malformed DSN.
base::Status initSentry(const std::string& dsn, const std::string& version);
// The app_version tag on every later report.
void configureSentryScope(const std::string& version);
// From here on a failure any thread guard catches (a job, a consumer, a background run)
// sends one report through the process's client, with the stack of its throw.
void ReportFailuresAsCrashReports();

}  // namespace qvx::net
