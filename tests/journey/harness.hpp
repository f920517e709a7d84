#pragma once
// The pieces of the end-to-end journey: child processes (the program, the standalone fake
// service, chromedriver), headless Chromium holding the entry page and its event socket, a
// second IMAP session (python3 imaplib) and the local API as the interface calls it.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/web_client.hpp"

namespace qvx::journey {

using Env = std::vector<std::pair<std::string, std::string>>;

// One child process, its output appended to a log file; killed (SIGKILL) on destruction if
// still running.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Spawn(const std::vector<std::string>& argv, const Env& env, const std::string& log_path);
  bool Running();
  // Sends the signal and waits up to `limit` for the end; the exit status, or nullopt.
  std::optional<int> Stop(int signal, std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Polls until the predicate holds or the time is up.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::chrono::milliseconds step = std::chrono::milliseconds(100));

// The local API as the interface uses it: the application signature for sign-in, the bearer
// token everywhere else.
class Api {
 public:
  Api(int port, std::string app_id, std::string app_secret);
  int port() const { return port_; }
  void SetToken(std::string token) { token_ = std::move(token); }
  const std::string& token() const { return token_; }
  std::string SignedQuery() const;
  test::HttpReply Call(const std::string& method, const std::string& target, const std::string& form = "") const;
  test::HttpReply Signed(const std::string& method, const std::string& path, const std::string& form) const;
  static nlohmann::json Json(const test::HttpReply& r);

 private:
  int port_;
  std::string app_id_, app_secret_, token_;
};

std::string FormEscape(const std::string& text);
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields);

// Headless Chromium through chromedriver: the entry page loaded, the event socket opened by
// the page's own loader, events read back from the page.
class Browser {
 public:
  explicit Browser(std::string scratch);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  static bool Available();
  bool Start();
  bool Open(const std::string& url);
  nlohmann::json Execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // Opens the event socket with the access token; true once its own join ("") arrived.
  bool Connect(const std::string& token);
  // Every event received since the given index.
  nlohmann::json EventsSince(std::size_t index);
  std::size_t EventCount();
  // Waits for an event (from `from` on) that the predicate accepts; returns it, or null.
  nlohmann::json WaitForEvent(std::size_t from, const std::function<bool(const nlohmann::json&)>& pred,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  nlohmann::json Driver(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
  std::string scratch_;
  int port_ = 0;
  Child driver_;
  std::string session_;
};

// A second IMAP session on the Dovecot account (python3 imaplib over implicit TLS).
class ImapPeer {
 public:
  ImapPeer(int port, std::string ca_file, std::string user, std::string password);
  // mailbox -> Message-ID -> flags (sorted, blank-separated), for every mailbox.
  using Snapshot = std::map<std::string, std::map<std::string, std::string>>;
  std::optional<Snapshot> Take() const;
  bool AddFlag(const std::string& mailbox, const std::string& message_id, const std::string& flag) const;
  // How many messages in the mailbox carry the header field with exactly this value.
  std::optional<int> CountWithHeader(const std::string& mailbox, const std::string& field,
                                     const std::string& value) const;

 private:
  std::optional<std::string> Run(const std::vector<std::string>& args) const;
  int port_;
  std::string ca_file_, user_, password_;
};

// The differences between two snapshots, one line each: "+MAILBOX ID FLAGS", "-MAILBOX ID",
// "~MAILBOX ID OLD -> NEW", sorted.
std::vector<std::string> Diff(const ImapPeer::Snapshot& before, const ImapPeer::Snapshot& after);

// Runs a program with arguments (no shell) and returns its standard output, or nullopt on a
// non-zero exit.
std::optional<std::string> RunProgram(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace qvx::journey

namespace qvx::journey {
// Rows of a read-only query on a database file, each column as text.
std::vector<std::vector<std::string>> Query(const std::string& db, const std::string& sql);
}  // namespace qvx::journey
