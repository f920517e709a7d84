#include "store/unread_counts.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/db.hpp"

namespace qvx::store {

namespace {

// Whether content record `d` is addressed to account `a`: its To text (the parsed addresses
// joined by commas) holds the account's address, in any case.
const std::string kMatch =
    "instr(',' || lower(replace(d.to_email_address, ' ', '')) || ',', ',' || lower(a.email_account_email) || ',') > "
    "0";

// Whether a content record of message `mid` in account `acc` is addressed to the account.
std::string Addressed(const std::string& acc, const std::string& mid) {
  return "EXISTS (SELECT 1 FROM qvx_email_data AS d JOIN email_account AS a ON a.id = " + acc +
         " WHERE d.email_account_id = " + acc + " AND d.message_id = " + mid + " AND " + kMatch + ")";
}

// The messages addressed to their account are kept in unread_addressed by the triggers of the
// content records and the accounts, so the triggers of the copies read a flag: matching
// addresses calls SQL functions, and a statement that may call one keeps a statement journal,
// which would copy every page a stored copy touches.
std::string InAddressed(const std::string& acc, const std::string& mid) {
  return "COALESCE((SELECT 1 FROM unread_addressed WHERE email_account_id = " + acc + " AND message_id = " + mid +
         "), 0)";
}

const std::string kRowAddressed = InAddressed("unread_message.email_account_id", "unread_message.message_id");

// A copy that counts: unread, not deleted, and outside trash and junk (a copy whose folder row
// is gone counts).
std::string Counted(const std::string& r) {
  return r + ".is_read = 0 AND " + r + ".is_deleted = 0 AND COALESCE((SELECT folder_type FROM folder WHERE id = " +
         r + ".folder_id), '') NOT IN ('trash', 'junk')";
}

std::string AddCopy(const std::string& r) {
  return "INSERT INTO unread_message (email_account_id, message_id, copies, addressed) VALUES (" + r +
         ".email_account_id, " + r + ".message_id, 1, " + InAddressed(r + ".email_account_id", r + ".message_id") +
         ") ON CONFLICT (email_account_id, message_id) DO UPDATE SET copies = copies + 1;";
}

std::string TakeCopy(const std::string& r) {
  const std::string key = "email_account_id = " + r + ".email_account_id AND message_id = " + r + ".message_id";
  return "UPDATE unread_message SET copies = copies - 1 WHERE " + key + "; DELETE FROM unread_message WHERE " + key +
         " AND copies <= 0;";
}

std::string Bump(const std::string& account, const std::string& delta) {
  return "INSERT INTO unread_total (email_account_id, total) VALUES (" + account + ", " + delta +
         ") ON CONFLICT (email_account_id) DO UPDATE SET total = total + excluded.total;";
}

std::string Readdress(const std::string& where) {
  return "UPDATE unread_message SET addressed = " + kRowAddressed + " WHERE " + where + ";";
}

// Takes message `mid` of account `acc` into unread_addressed or out of it, and its count row along.
std::string ResyncMessage(const std::string& acc, const std::string& mid) {
  const std::string key = "email_account_id = " + acc + " AND message_id = " + mid;
  return "DELETE FROM unread_addressed WHERE " + key +
         "; INSERT INTO unread_addressed (email_account_id, message_id) SELECT " + acc + ", " + mid + " WHERE " +
         Addressed(acc, mid) + " ON CONFLICT DO NOTHING; " + Readdress(key);
}

// The same for every message of account `acc`.
std::string ResyncAccount(const std::string& acc) {
  const std::string key = "email_account_id = " + acc;
  return "DELETE FROM unread_addressed WHERE " + key +
         "; INSERT INTO unread_addressed (email_account_id, message_id) SELECT DISTINCT d.email_account_id, "
         "d.message_id FROM qvx_email_data AS d JOIN email_account AS a ON a.id = d.email_account_id WHERE "
         "d.email_account_id = " +
         acc + " AND " + kMatch + " ON CONFLICT DO NOTHING; " + Readdress(key);
}

// Counts again every message with a copy in the folder whose role changed, came or went.
std::string Recount(const std::string& folder) {
  const std::string copies =
      "SELECT email_account_id, message_id FROM email WHERE folder_id = " + folder + " AND is_read = 0 AND is_deleted = 0";
  return "INSERT INTO unread_message (email_account_id, message_id, copies, addressed) SELECT DISTINCT "
         "email_account_id, message_id, 0, 0 FROM email WHERE folder_id = " +
         folder +
         " AND is_read = 0 AND is_deleted = 0 ON CONFLICT (email_account_id, message_id) DO NOTHING; "
         "UPDATE unread_message SET copies = (SELECT COUNT(*) FROM email AS e LEFT JOIN folder AS f ON f.id = "
         "e.folder_id WHERE e.email_account_id = unread_message.email_account_id AND e.message_id = "
         "unread_message.message_id AND e.is_read = 0 AND e.is_deleted = 0 AND COALESCE(f.folder_type, '') NOT IN "
         "('trash', 'junk')), addressed = " +
         kRowAddressed + " WHERE (email_account_id, message_id) IN (" + copies +
         "); DELETE FROM unread_message WHERE copies <= 0 AND (email_account_id, message_id) IN (" + copies + ");";
}

constexpr const char* kIsBin = "COALESCE(%s.folder_type, '') IN ('trash', 'junk')";

std::string InBin(const std::string& r) {
  std::string s = kIsBin;
  s.replace(s.find("%s"), 2, r);
  return s;
}

struct Object {
  std::string type;
  std::string name;
  std::string sql;  // as the schema table keeps it
};

std::vector<Object> Objects() {
  const std::string copy_changed =
      "(OLD.is_read IS NOT NEW.is_read OR OLD.is_deleted IS NOT NEW.is_deleted OR OLD.folder_id IS NOT NEW.folder_id "
      "OR OLD.message_id IS NOT NEW.message_id OR OLD.email_account_id IS NOT NEW.email_account_id)";
  const std::string copy_columns = "is_read, is_deleted, folder_id, message_id, email_account_id";
  const std::string counts = "(NEW.copies > 0 AND NEW.addressed)";
  const std::string counted = "(OLD.copies > 0 AND OLD.addressed)";
  auto trigger = [](const std::string& name, const std::string& rest) {
    return Object{"trigger", name, "CREATE TRIGGER " + name + " " + rest};
  };
  return {
      {"table", "unread_message",
       "CREATE TABLE unread_message (email_account_id INTEGER NOT NULL, message_id TEXT NOT NULL, "
       "copies INTEGER DEFAULT 0, addressed INTEGER DEFAULT 0, "
       "PRIMARY KEY (email_account_id, message_id)) WITHOUT ROWID"},
      {"table", "unread_addressed",
       "CREATE TABLE unread_addressed (email_account_id INTEGER NOT NULL, message_id TEXT NOT NULL, "
       "PRIMARY KEY (email_account_id, message_id)) WITHOUT ROWID"},
      {"table", "unread_total",
       "CREATE TABLE unread_total (email_account_id INTEGER PRIMARY KEY, total INTEGER DEFAULT 0)"},
      // The copies.
      trigger("unread_email_insert", "AFTER INSERT ON email WHEN " + Counted("NEW") + " BEGIN " + AddCopy("NEW") + " END"),
      trigger("unread_email_delete",
              "AFTER DELETE ON email WHEN " + Counted("OLD") + " BEGIN " + TakeCopy("OLD") + " END"),
      trigger("unread_email_update_old", "AFTER UPDATE OF " + copy_columns + " ON email WHEN " + copy_changed +
                                             " AND " + Counted("OLD") + " BEGIN " + TakeCopy("OLD") + " END"),
      trigger("unread_email_update_new", "AFTER UPDATE OF " + copy_columns + " ON email WHEN " + copy_changed +
                                             " AND " + Counted("NEW") + " BEGIN " + AddCopy("NEW") + " END"),
      // The per-message rows feed the totals.
      trigger("unread_message_insert",
              "AFTER INSERT ON unread_message WHEN " + counts + " BEGIN " + Bump("NEW.email_account_id", "1") + " END"),
      trigger("unread_message_delete", "AFTER DELETE ON unread_message WHEN " + counted + " BEGIN " +
                                           Bump("OLD.email_account_id", "-1") + " END"),
      trigger("unread_message_update",
              "AFTER UPDATE ON unread_message WHEN " + counted + " IS NOT " + counts + " BEGIN " +
                  Bump("NEW.email_account_id", "CASE WHEN " + counts + " THEN 1 ELSE -1 END") + " END"),
      // The content records.
      // A new content record is taken in by NoteAddedContentRecord: a trigger of its insert
      // would match addresses with SQL functions, and a statement that may call one keeps a
      // statement journal.
      trigger("unread_data_delete",
              "AFTER DELETE ON qvx_email_data BEGIN " +
                  ResyncMessage("OLD.email_account_id", "OLD.message_id") + " END"),
      trigger("unread_data_update",
              "AFTER UPDATE OF to_email_address, message_id, email_account_id ON qvx_email_data WHEN "
              "(OLD.to_email_address IS NOT NEW.to_email_address OR OLD.message_id IS NOT NEW.message_id OR "
              "OLD.email_account_id IS NOT NEW.email_account_id) BEGIN " +
                  ResyncMessage("OLD.email_account_id", "OLD.message_id") + " " +
                  ResyncMessage("NEW.email_account_id", "NEW.message_id") + " END"),
      // The folders' roles.
      trigger("unread_folder_insert",
              "AFTER INSERT ON folder WHEN " + InBin("NEW") + " BEGIN " + Recount("NEW.id") + " END"),
      trigger("unread_folder_delete",
              "AFTER DELETE ON folder WHEN " + InBin("OLD") + " BEGIN " + Recount("OLD.id") + " END"),
      trigger("unread_folder_update", "AFTER UPDATE OF folder_type, id ON folder WHEN (" + InBin("OLD") + ") IS NOT (" +
                                          InBin("NEW") + ") OR OLD.id IS NOT NEW.id BEGIN " + Recount("OLD.id") + " " +
                                          Recount("NEW.id") + " END"),
      // The accounts' addresses.
      trigger("unread_account_insert",
              "AFTER INSERT ON email_account BEGIN " + ResyncAccount("NEW.id") + " END"),
      trigger("unread_account_delete",
              "AFTER DELETE ON email_account BEGIN " + ResyncAccount("OLD.id") + " END"),
      trigger("unread_account_update",
              "AFTER UPDATE OF email_account_email, id ON email_account WHEN OLD.email_account_email IS NOT "
              "NEW.email_account_email OR OLD.id IS NOT NEW.id BEGIN " +
                  ResyncAccount("OLD.id") + " " + ResyncAccount("NEW.id") + " END"),
  };
}

const std::vector<Object>& Expected() {
  static const std::vector<Object> objects = Objects();
  return objects;
}

// The counted tables the triggers read and write: without one of them there is nothing to keep.
constexpr const char* kCounted[] = {"email", "qvx_email_data", "folder", "email_account"};

base::Result<bool> CountedTablesExist() {
  auto n = QueryCount(
      "SELECT COUNT(*) AS total FROM sqlite_master WHERE type = 'table' AND name IN (?, ?, ?, ?)",
      {std::string(kCounted[0]), std::string(kCounted[1]), std::string(kCounted[2]), std::string(kCounted[3])});
  if (!n) return n.error();
  return *n == 4;
}

// Whether the schema holds exactly the objects this version defines (and no other trigger of
// ours that an earlier version left).
base::Result<bool> Installed() {
  auto rows = Query(
      "SELECT type, name, sql FROM sqlite_master WHERE (type = 'trigger' AND name GLOB 'unread_*') OR (type = "
      "'table' AND name IN ('unread_message', 'unread_addressed', 'unread_total'))");
  if (!rows) return rows.error();
  std::map<std::string, std::pair<std::string, std::string>> found;
  for (const auto& row : rows->rows) found[row[1].AsText()] = {row[0].AsText(), row[2].AsText()};
  if (found.size() != Expected().size()) return false;
  for (const auto& o : Expected()) {
    auto it = found.find(o.name);
    if (it == found.end() || it->second.first != o.type || it->second.second != o.sql) return false;
  }
  return true;
}

base::Status DropAll() {
  auto triggers = Query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name GLOB 'unread_*'");
  if (!triggers) return triggers.error();
  for (const auto& row : triggers->rows) {
    // Names from the schema table that match our own pattern: letters, digits and underscores.
    const std::string name = row[0].AsText();
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) continue;
    if (auto s = ExecScript("DROP TRIGGER IF EXISTS \"" + name + "\""); !s) return s;
  }
  return ExecScript(
      "DROP TABLE IF EXISTS unread_message; DROP TABLE IF EXISTS unread_addressed; DROP TABLE IF EXISTS unread_total;");
}

base::Status Install() {
  if (auto s = DropAll(); !s) return s;
  for (const auto& o : Expected()) {
    if (o.type != "table") continue;
    if (auto s = ExecScript(o.sql); !s) return s;
  }
  // The counts of the rows already stored, then the triggers that keep them.
  if (auto s = ExecScript(
          "INSERT INTO unread_addressed (email_account_id, message_id) SELECT DISTINCT d.email_account_id, "
          "d.message_id FROM qvx_email_data AS d JOIN email_account AS a ON a.id = d.email_account_id WHERE " +
          kMatch +
          " ON CONFLICT DO NOTHING; "
          "INSERT INTO unread_message (email_account_id, message_id, copies, addressed) SELECT e.email_account_id, "
          "e.message_id, COUNT(*), 0 FROM email AS e LEFT JOIN folder AS f ON f.id = e.folder_id WHERE e.is_read = 0 "
          "AND e.is_deleted = 0 AND COALESCE(f.folder_type, '') NOT IN ('trash', 'junk') GROUP BY e.email_account_id, "
          "e.message_id; "
          "UPDATE unread_message SET addressed = " +
          kRowAddressed +
          "; INSERT INTO unread_total (email_account_id, total) SELECT email_account_id, COUNT(*) FROM unread_message "
          "WHERE copies > 0 AND addressed GROUP BY email_account_id;");
      !s) {
    return s;
  }
  for (const auto& o : Expected()) {
    if (o.type != "trigger") continue;
    if (auto s = ExecScript(o.sql); !s) return s;
  }
  return {};
}

}  // namespace

base::Status EnsureUnreadCounters() {
  auto exist = CountedTablesExist();
  if (!exist) return exist.error();
  if (!*exist) return {};
  auto installed = Installed();
  if (!installed) return installed.error();
  if (*installed) return {};
  // Under the write lock: a second caller finds the work done.
  return InTransaction([]() -> base::Status {
    auto again = Installed();
    if (!again) return again.error();
    if (*again) return {};
    return Install();
  });
}

namespace {

// kMatch, for one content record and one account address: the To text without its spaces
// and the address, both lowered as SQLite's lower() does (ASCII letters only), compared as
// comma-delimited entries.
bool ToHoldsAddress(const std::string& to_text, const std::string& address) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string haystack = ",";
  for (char c : to_text) {
    if (c != ' ') haystack += lower(c);
  }
  haystack += ',';
  std::string needle = ",";
  for (char c : address) needle += lower(c);
  needle += ',';
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

base::Status NoteAddedContentRecord(std::int64_t account_id, const std::string& message_id,
                                    const std::string& to_text) {
  // A record more can only make its message addressed, and only by its own To.
  auto account = Query("SELECT email_account_email FROM email_account WHERE id = ?", {account_id});
  if (!account) return account.error();
  if (account->rows.empty() || !ToHoldsAddress(to_text, account->rows.front()[0].AsText())) return {};
  auto taken = Exec("INSERT INTO unread_addressed (email_account_id, message_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
                    {account_id, message_id});
  if (taken && *taken > 0) {
    auto marked = Exec(
        "UPDATE unread_message SET addressed = 1 WHERE email_account_id = ? AND message_id = ? AND addressed IS NOT 1",
        {account_id, message_id});
    if (marked) return {};
    taken = marked.error();
  }
  if (taken) return {};
  // Without the counter tables there is nothing to keep (they are built from the stored rows
  // when they are installed).
  auto installed = Installed();
  if (installed && !*installed) return {};
  return taken.error();
}

base::Status DropUnreadCounters() {
  return InTransaction([]() -> base::Status { return DropAll(); });
}

base::Result<std::int64_t> GetUnreadMessageTotal(std::int64_t account_id, std::int64_t qvx_user_id) {
  auto rows = Query(
      "SELECT COALESCE((SELECT total FROM unread_total WHERE email_account_id = a.id), 0) AS total FROM email_account "
      "AS a WHERE a.id = ? AND a.email_account_enabled = 1 AND a.email_account_qvx_user_id = ?",
      {account_id, qvx_user_id});
  if (!rows) return rows.error();
  if (rows->rows.empty()) return std::int64_t{0};
  return rows->rows.front()[0].AsInt();
}

}  // namespace qvx::store
