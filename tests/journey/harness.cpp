/*
 * Runs the outside parties of an end-to-end test and reads back what they saw. Child owns a
 * long-lived process from Spawn until a wait has reaped it, while RunProgram runs a short one to
 * its end and returns its output. Browser keeps chromedriver in a Child and talks WebDriver JSON
 * to it; Start must have made a session before Open or Execute, and the event calls read the
 * page's QvxApp.events through Execute. ImapPeer starts a script for each question, so no IMAP
 * login lasts between calls, and Diff compares two of its snapshots. Query reads a SQLite file
 * directly.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/encoding.hpp"
#include "session/filters.hpp"
#include "store/sql_functions.hpp"
#include "support/bearer_api.hpp"
#include "support/temp_home.hpp"

extern char** environ;

namespace qvx::journey {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Full paths, because posix_spawn, unlike posix_spawnp, does not search PATH.
constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kDriverProgram = "/usr/bin/chromedriver";

// The current environment with the given names replaced or added.
std::vector<std::string> MergedEnv(const Env& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // An overridden name is left out here so that it does not occur twice. With env {{"HOME",
    // "/x"}}, the inherited "HOME=/root" is skipped and "HOME=/x" is appended below.
    if (std::none_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; })) out.push_back(entry);
  }
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The result points into the given strings, so they must outlive it unchanged. The closing null is
// how posix_spawn finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::string ScriptDir() { return test::SourceDir() + "/tests/journey"; }

}  // namespace

Child::~Child() {
  // The test matters: kill with pid -1 would signal every process the user may signal. The wait
  // after SIGKILL reaps the child, which would otherwise stay as a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// True means the process was started, not that it works: one that exits at once still counts. argv
// needs at least the program's path, and an earlier child must have ended, since its pid is
// overwritten.
bool Child::Spawn(const std::vector<std::string>& argv, const Env& env, const std::string& log_path) {
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnv(env);
  auto arg_p = Pointers(args);
  auto env_p = Pointers(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in order, so standard error is copied from descriptor 1 after that has become
  // the log. O_APPEND keeps what an earlier start wrote.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const int rc = posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, arg_p.data(), env_p.data());
  posix_spawn_file_actions_destroy(&fa);
  // The pid is unspecified after a failed posix_spawn, so it is reset to the value that means no
  // child.
  if (rc != 0) pid_ = -1;
  return pid_ > 0;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  // This wait also reaps an ended child and drops its status, so a later Stop returns nullopt.
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// The result is the raw wait status, to be read with WIFEXITED and WEXITSTATUS. On a timeout pid_
// is kept, so the destructor can still kill the child.
std::optional<int> Child::Stop(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The predicate is tried once more after the deadline, so even a limit of 0 tests it once. Its own
// running time comes on top of the limit.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// ---- the local API ----

Api::Api(int port, std::string app_id, std::string app_secret)
    : port_(port), app_id_(std::move(app_id)), app_secret_(std::move(app_secret)) {}

// The signature is computed and escaped at each call; the app id goes in unescaped.
std::string Api::SignedQuery() const {
  return "appid=" + app_id_ + "&signature=" + base::QueryEscape(session::Signature(app_id_, app_secret_));
}

test::HttpReply Api::Call(const std::string& method, const std::string& target, const std::string& form) const {
  return test::BearerCall(port_, token_, method, target, form);
}

test::HttpReply Api::Signed(const std::string& method, const std::string& path, const std::string& form) const {
  // The path must not have a query of its own, because the "?" is added here.
  return test::HttpCall(port_, method, path + "?" + SignedQuery(),
                        {{"Content-Type", "application/x-www-form-urlencoded"}}, form);
}

// With exceptions off, a body that is not JSON becomes a discarded value, for which is_object() is
// false.
json Api::Json(const test::HttpReply& r) { return json::parse(r.body, nullptr, false); }

std::string FormEscape(const std::string& text) { return base::QueryEscape(text); }

// Only values are escaped; names such as invites[0][email] go in as they are. {{"a", "1"}, {"b",
// "2"}} gives "a=1&b=2".
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += "&";
    out += name + "=" + FormEscape(value);
  }
  return out;
}

// ---- Chromium ----

Browser::Browser(std::string scratch) : scratch_(std::move(scratch)) {}

Browser::~Browser() {
  // The session is ended while chromedriver can still answer. If the driver outlasts the 5 s after
  // SIGTERM, driver_'s own destructor kills it.
  if (!session_.empty()) test::HttpCall(port_, "DELETE", "/session/" + session_);
  driver_.Stop(SIGTERM, 5s);
}

bool Browser::Available() { return ::access(kChromium, X_OK) == 0 && ::access(kDriverProgram, X_OK) == 0; }

json Browser::Driver(const std::string& method, const std::string& path, const json& body) {
  auto r = test::HttpCall(port_, method, path, {{"Content-Type", "application/json"}},
                          body.is_null() ? std::string() : body.dump());
  return json::parse(r.body, nullptr, false);
}

bool Browser::Start() {
  port_ = test::FreePort();
  if (!driver_.Spawn({kDriverProgram, "--port=" + std::to_string(port_)}, {}, scratch_ + "/chromedriver.log")) {
    return false;
  }
  // chromedriver needs a moment before it listens; a session request sent earlier would fail.
  if (!WaitUntil([&] { return test::HttpCall(port_, "GET", "/status").status == 200; }, 10s)) return false;
  // A brace list of plain strings becomes a JSON array, while lists of name and value pairs, as in
  // caps, become objects. The profile lies in the scratch directory, and Chromium refuses to run
  // as root without --no-sandbox.
  const json args = {"--headless",        "--no-sandbox",     "--disable-gpu",
                     "--disable-quic",    "--no-first-run",   "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                     "--user-data-dir=" + scratch_ + "/chromium-profile"};
  const json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"browserName", "chrome"}, {"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
  auto r = Driver("POST", "/session", caps);
  // A WebDriver error also carries an object in "value", but without a sessionId, so session_
  // stays empty and Start returns false.
  if (r.is_object() && r.contains("value") && r["value"].is_object() && r["value"].contains("sessionId")) {
    session_ = r["value"]["sessionId"];
  }
  return !session_.empty();
}

bool Browser::Open(const std::string& url) {
  auto r = Driver("POST", "/session/" + session_ + "/url", {{"url", url}});
  // WebDriver answers a successful navigation with a null value and a failed one with an error
  // object.
  return r.is_object() && r.contains("value") && r["value"].is_null();
}

// The script is a function body: it needs a return to give a value and finds args as arguments[0]
// onwards. A script error comes back as an object, so callers check the type they expect.
json Browser::Execute(const std::string& script, const json& args) {
  auto r = Driver("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
  return r.is_object() && r.contains("value") ? r["value"] : json();
}

bool Browser::Connect(const std::string& token) {
  // Counted before connecting, so the "" of an earlier connection is not taken for this one. The
  // "" found is a JSON string and therefore not null.
  const std::size_t before = EventCount();
  Execute("QvxApp.connect(arguments[0]); return true;", {token});
  return !WaitForEvent(before, [](const json& e) { return e == ""; }, 10s).is_null();
}

std::size_t Browser::EventCount() {
  auto n = Execute("return QvxApp.events.length;");
  return n.is_number() ? n.get<std::size_t>() : 0;
}

json Browser::EventsSince(std::size_t index) {
  auto list = Execute("return QvxApp.events.slice(arguments[0]);", {index});
  return list.is_array() ? list : json::array();
}

json Browser::WaitForEvent(std::size_t from, const std::function<bool(const json&)>& pred,
                           std::chrono::milliseconds limit) {
  json found;
  std::size_t seen = from;
  WaitUntil(
      [&] {
        auto list = EventsSince(seen);
        for (const auto& e : list) {
          if (pred(e)) {
            found = e;
            return true;
          }
        }
        // Rejected events are not fetched again: from 5, two rejected events move seen to 7.
        seen += list.size();
        return false;
      },
      limit, 200ms);
  return found;
}

// ---- the second IMAP session ----

ImapPeer::ImapPeer(int port, std::string ca_file, std::string user, std::string password)
    : port_(port), ca_file_(std::move(ca_file)), user_(std::move(user)), password_(std::move(password)) {}

std::optional<std::string> ImapPeer::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/python3", ScriptDir() + "/imap_peer.py", std::to_string(port_), ca_file_,
                                   user_, password_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

std::optional<ImapPeer::Snapshot> ImapPeer::Take() const {
  auto out = Run({"snapshot"});
  if (!out) return std::nullopt;
  auto j = json::parse(*out, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Snapshot s;
  for (const auto& [box, messages] : j.items()) {
    // Indexing creates the entry even for a mailbox without messages, so empty mailboxes appear in
    // the snapshot too.
    auto& m = s[box];
    for (const auto& [id, flags] : messages.items()) m[id] = flags.get<std::string>();
  }
  return s;
}

bool ImapPeer::AddFlag(const std::string& mailbox, const std::string& message_id, const std::string& flag) const {
  return Run({"flag", mailbox, message_id, flag}).has_value();
}

std::optional<int> ImapPeer::CountWithHeader(const std::string& mailbox, const std::string& field,
                                            const std::string& value) const {
  auto out = Run({"count", mailbox, field, value});
  if (!out) return std::nullopt;
  try {
    // stoi stops at the newline after the digits. Output that is no number gives nullopt, which
    // stays distinct from a count of 0.
    return std::stoi(*out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> Diff(const ImapPeer::Snapshot& before, const ImapPeer::Snapshot& after) {
  std::vector<std::string> out;
  std::set<std::string> boxes;
  for (const auto& [b, _] : before) boxes.insert(b);
  for (const auto& [b, _] : after) boxes.insert(b);
  // Stands in for a mailbox that one snapshot lacks, so all its messages show as added or removed.
  static const std::map<std::string, std::string> kEmpty;
  for (const auto& box : boxes) {
    const auto& old_box = before.count(box) ? before.at(box) : kEmpty;
    const auto& new_box = after.count(box) ? after.at(box) : kEmpty;
    for (const auto& [id, flags] : new_box) {
      auto it = old_box.find(id);
      if (it == old_box.end()) out.push_back("+" + box + " " + id + " " + flags);
      else if (it->second != flags) out.push_back("~" + box + " " + id + " " + it->second + " -> " + flags);
    }
    for (const auto& [id, _] : old_box) {
      if (!new_box.count(id)) out.push_back("-" + box + " " + id);
    }
  }
  // In ASCII "+" sorts before "-" and "-" before "~", so a move from INBOX to Junk gives the
  // "+Junk" line first. Callers compare against this order.
  std::sort(out.begin(), out.end());
  return out;
}

// Files instead of pipes let input and output be of any length without either side blocking the
// other. There is no time limit, and standard error goes to the caller's own.
std::optional<std::string> RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  // mkstemp writes the chosen name over the X's, so these must be writable arrays.
  char in_path[] = "/tmp/qvx-journey-inXXXXXX";
  char out_path[] = "/tmp/qvx-journey-outXXXXXX";
  const int in_fd = ::mkstemp(in_path);
  const int out_fd = ::mkstemp(out_path);
  if (in_fd < 0 || out_fd < 0) return std::nullopt;
  if (!input.empty() && ::write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    return std::nullopt;
  }
  ::close(in_fd);
  ::close(out_fd);
  std::vector<std::string> args = argv;
  auto arg_p = Pointers(args);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path, O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, arg_p.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = -1;
  if (rc == 0) ::waitpid(pid, &status, 0);
  // Read only after the wait, when the program has written everything.
  std::ifstream f(out_path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  ::unlink(in_path);
  ::unlink(out_path);
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return ss.str();
}

// A database that does not open or SQL that does not compile gives no rows, just like an empty
// result.
std::vector<std::vector<std::string>> Query(const std::string& db, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* handle = nullptr;
  // Read-write: a reader after a kill may have to recover the write-ahead log first.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return rows;
  }
  sqlite3_busy_timeout(handle, 10000);
  store::InstallSqlFunctions(handle);  // the subject index uses the program's own folding
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        // A NULL column becomes "". The text is copied because SQLite's pointer lasts only until
        // the next step.
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  // Finalized before closing, since sqlite3_close refuses while a statement is open.
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

}  // namespace qvx::journey
