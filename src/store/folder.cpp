/*
 * Maps EmailFolder to the folder table and holds the queries that look folders up, sort them, walk
 * their tree and delete them. Simple reads and writes go through the mapper's generic calls, which
 * take field names such as FolderType, while the hand-written SQL takes column names such as
 * folder_type. Functions that return a plain vector turn a failed query into an empty list, so
 * their callers cannot tell the two apart; those returning Result or Status pass the error on.
 * Deleting a folder also reaches into the conversation links, the account and the stored copies of
 * its mail.
 */
#include "store/folder.hpp"

#include <set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "store/conversation.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/removal.hpp"

namespace qvx::store {

// The field list ties the struct to its columns, so a new member of EmailFolder is stored only
// once it has a line here.
const Table<EmailFolder>& EmailFolder::Schema() {
  using F = EmailFolder;
  // Built on the first call and shared from then on. The index on account and folder_type serves
  // the role lookups in FirstFolder and GetEmailInboxFolders; the one on parent_id serves the walk
  // in Nested. Expanded defaults to 1 in the table just as it does in the struct.
  static const Table<F> table("folder", {
      QVX_FIELD(F, Id).Auto(),
      QVX_FIELD(F, Name).Size(128),
      QVX_FIELD(F, FullName).Size(128),
      QVX_FIELD(F, Identifier).Size(128),
      QVX_FIELD(F, Visible),
      QVX_FIELD(F, Restricted),
      QVX_FIELD(F, FolderEmailAccountId),
      QVX_FIELD(F, EmailAccountServerId),
      QVX_FIELD(F, ParentId),
      QVX_FIELD(F, ParentName).Size(128),
      QVX_FIELD(F, FolderLevel),
      QVX_FIELD(F, LastUid),
      QVX_FIELD(F, MailCount),
      QVX_FIELD(F, Unseen),
      QVX_FIELD(F, Type),
      QVX_FIELD(F, Extra).Size(128),
      QVX_FIELD(F, QvxUserId),
      QVX_FIELD(F, Ordering),
      QVX_FIELD(F, FolderType),
      QVX_FIELD(F, Delimeter),
      QVX_FIELD(F, Expanded).Default("1"),
  }, {Index({"folder_email_account_id", "folder_type"}), Index({"parent_id"})}, WindowRule::kNoWindowAtMinus1);
  return table;
}

Result<std::int64_t> AddEmailFolder(EmailFolder& f) { return Add(f); }
Result<EmailFolder> GetEmailFolderById(std::int64_t id) { return GetById<EmailFolder>(id); }
Result<std::vector<EmailFolder>> GetAllEmailFolder(const ListQuery& q) { return List<EmailFolder>(q); }
Status UpdateEmailFolderById(const EmailFolder& f) { return UpdateById(f); }

Result<EmailFolder> GetEmailFolderByFolderType(const std::string& folder_type, std::int64_t account_id,
                                               std::int64_t qvx_user_id) {
  return GetBy<EmailFolder>(
      {{"FolderType", folder_type}, {"FolderEmailAccountId", account_id}, {"QvxUserId", qvx_user_id}});
}

Result<EmailFolder> GetEmailFolderByIdentifier(const std::string& identifier, std::int64_t account_id,
                                               std::int64_t qvx_user_id) {
  return GetBy<EmailFolder>(
      {{"Identifier", identifier}, {"FolderEmailAccountId", account_id}, {"QvxUserId", qvx_user_id}});
}

std::vector<EmailFolder> GetAllEmailFolders(std::int64_t qvx_user_id, std::int64_t account_id,
                                            const std::string& identifier) {
  std::string sql = "SELECT * FROM folder WHERE qvx_user_id = ? AND folder_email_account_id = ?";
  Values args{qvx_user_id, account_id};
  // An empty identifier means no filter on it, not a search for folders whose identifier is empty.
  if (!identifier.empty()) {
    sql += " AND identifier = ?";
    args.emplace_back(identifier);
  }
  return QueryRows<EmailFolder>(sql, args).value_or({});
}

// Top-level folders are those with parent_id 0, which is also the struct's default for ParentId.
std::vector<EmailFolder> GetAllEmailFoldersWithoutParent(std::int64_t qvx_user_id, std::int64_t account_id) {
  return QueryRows<EmailFolder>(
             "SELECT * FROM folder WHERE qvx_user_id = ? AND folder_email_account_id = ? AND parent_id = 0",
             {qvx_user_id, account_id})
      .value_or({});
}

std::vector<EmailFolder> GetAllEmailFoldersWithOrdering(std::int64_t qvx_user_id, std::int64_t account_id,
                                                        const std::string& identifier, bool top_level_only) {
  std::string sql = "SELECT * FROM folder WHERE qvx_user_id = ? AND folder_email_account_id = ?";
  Values args{qvx_user_id, account_id};
  if (top_level_only) sql += " AND parent_id = 0";
  if (!identifier.empty()) {
    sql += " AND identifier = ?";
    args.emplace_back(identifier);
  }
  // Folders that still have Ordering 0 come before those numbered from 6 by
  // SaveEmailFoldersOrdering. Equal positions fall back to the name without regard to case, then
  // to hidden before visible.
  sql += " ORDER BY ordering ASC, name COLLATE NOCASE ASC, visible ASC";
  return QueryRows<EmailFolder>(sql, args).value_or({});
}

std::vector<EmailFolder> GetEmailInboxFolders(std::int64_t account_id) {
  return QueryRows<EmailFolder>("SELECT * FROM folder WHERE folder_email_account_id = ? AND folder_type = 'inbox'",
                                {account_id})
      .value_or({});
}

// Gives the inbox rows only, so a folder with another folder_type is not among them.
std::vector<EmailFolder> GetImapIdleFolders(std::int64_t account_id) { return GetEmailInboxFolders(account_id); }

namespace {

// One step of a special-folder lookup: the lowest id among the account's rows matching.
std::optional<EmailFolder> FirstFolder(std::int64_t account_id, const std::string& condition, Values args) {
  // The account's placeholder comes first in the statement, so its value must go in front of the
  // caller's. The condition is pasted into the SQL as text; values belong in args, one for each
  // question mark.
  args.insert(args.begin(), Value(account_id));
  auto rows = QueryRows<EmailFolder>(
      "SELECT * FROM folder WHERE folder_email_account_id = ? AND " + condition + " ORDER BY id ASC LIMIT 1", args);
  // A failed query counts as no match here, so the lookup moves on to its next step.
  if (!rows || rows->empty()) return std::nullopt;
  return rows->front();
}

struct SpecialFolder {
  std::vector<std::string> types;
  std::vector<std::string> full_names;
  std::string name;
};

// Goes from the surest sign to the weakest: the stored role, then the full path, then the bare
// name. The types are tried one at a time, so their order is a ranking, while the full names share
// one query in which the lowest id wins. Example for the sent folder: with no row of type sent, a
// full name of INBOX.Sent is lowered to inbox.sent and matches the list.
EmailFolder FindSpecial(std::int64_t account_id, const SpecialFolder& spec) {
  for (const auto& t : spec.types) {
    if (auto f = FirstFolder(account_id, "folder_type = ?", {t})) return *f;
  }
  Values lowered;
  for (const auto& n : spec.full_names) lowered.emplace_back(base::ToLower(n));
  if (auto f = FirstFolder(account_id, "LOWER(full_name) IN (" + Placeholders(lowered.size()) + ")", lowered)) {
    return *f;
  }
  // The column is lowered but spec.name is not, so it has to be given in lower case.
  if (auto f = FirstFolder(account_id, "LOWER(name) = ?", {spec.name})) return *f;
  return EmailFolder{.Id = 0};
}

}  // namespace

EmailFolder GetEmailSentFolder(std::int64_t account_id) {
  return FindSpecial(account_id, {{"sent"}, {"[Gmail]/Sent Mail", "sent", "inbox.sent"}, "sent"});
}
EmailFolder GetEmailSpamFolder(std::int64_t account_id) {
  // The role is junk, but the last step looks for the name spam.
  return FindSpecial(account_id, {{"junk"}, {"[Gmail]/Spam", "Bulk Mail", "Junk", "spam"}, "spam"});
}
EmailFolder GetEmailDraftFolder(std::int64_t account_id) {
  return FindSpecial(account_id, {{"drafts"}, {"[Gmail]/Drafts", "Drafts", "inbox.drafts", "draft"}, "drafts"});
}
EmailFolder GetEmailTrashFolder(std::int64_t account_id) {
  return FindSpecial(account_id, {{"trash"}, {"[Gmail]/Trash", "trash", "inbox.trash"}, "trash"});
}
EmailFolder GetEmailArchiveFolder(std::int64_t account_id) {
  // A folder of type all wins over one of type archive, even when the archive row has the lower
  // id.
  return FindSpecial(account_id, {{"all", "archive"}, {"archive"}, "archive"});
}

namespace {

void Nested(std::int64_t account_id, std::int64_t parent_id, std::set<std::int64_t>& seen,
            std::vector<EmailFolder>& out) {
  // The inner join drops folders whose account row no longer exists.
  auto rows = QueryRows<EmailFolder>(
      "SELECT folder.* FROM folder JOIN email_account ON email_account.id = folder.folder_email_account_id "
      "WHERE folder.folder_email_account_id = ? AND folder.parent_id = ?",
      {account_id, parent_id});
  if (!rows) {
    base::log::Error("GetNestedEmailFolders error", rows.error().message);
    return;
  }
  for (auto& f : *rows) {
    // A corrupt parent_id chain (a cycle) must not recurse forever: each folder once.
    if (!seen.insert(f.Id).second) continue;
    // The id is kept before the move, and f is not touched after it. Adding the folder before
    // going down is what puts a parent ahead of its descendants.
    std::int64_t id = f.Id;
    out.push_back(std::move(f));
    Nested(account_id, id, seen, out);
  }
}

}  // namespace

std::vector<EmailFolder> GetNestedEmailFolders(std::int64_t account_id, std::int64_t parent_id) {
  std::vector<EmailFolder> out;
  // Starting with the parent in the set keeps it out of its own result when a cycle leads back to
  // it.
  std::set<std::int64_t> seen{parent_id};
  Nested(account_id, parent_id, seen, out);
  return out;
}

void SaveEmailFoldersOrdering(std::int64_t qvx_user_id, std::int64_t account_id, const std::vector<std::string>& ids) {
  std::int64_t position = 6;  // the first place after the special folders
  // One transaction: the new order is written whole or not at all.
  auto s = InTransaction([&]() -> Status {
    for (const auto& text : ids) {
      std::int64_t id = 0;
      try {
        std::size_t used = 0;
        id = std::stoll(text, &used);
        // Text with trailing characters is refused as a whole: "12abc" parses as 12 but uses 2 of
        // 5 characters, so the id becomes 0. Empty or overflowing text throws and ends up as 0
        // too.
        if (used != text.size()) id = 0;
      } catch (...) {
        id = 0;
      }
      auto f = GetEmailFolderById(id);
      // The ids come in as text from the caller, so a folder of another user or account is skipped
      // and uses up no position. With "12", "x", "15", where 12 and 15 qualify and x finds no
      // folder, 12 gets 6 and 15 gets 7.
      if (!f || f->QvxUserId != qvx_user_id || f->FolderEmailAccountId != account_id) continue;
      f->Ordering = position++;
      if (auto u = UpdateEmailFolderById(*f); !u) return u;
    }
    return {};
  });
  if (!s) base::log::Error("SaveEmailFoldersOrdering error", s.error().message);
}

namespace {

const char* kConversationFolderJoin =
    "SELECT folder.* FROM folder JOIN qvx_email_conversation_folders cf ON cf.folder_id = folder.id "
    "WHERE cf.conversation_id = ? AND cf.email_account_id = ?";

// The order of the values matches the two question marks in kConversationFolderJoin. A missing key
// still yields a default Value, which keeps the count right.
Values ConversationArgs(const std::map<std::string, Value>& filter) {
  auto get = [&](const char* key) {
    auto it = filter.find(key);
    return it == filter.end() ? Value() : it->second;
  };
  return {get("ConversationId"), get("EmailAccountId")};
}

}  // namespace

Result<std::vector<EmailFolder>> GetQvxEmailFoldersByConversationId(const std::map<std::string, Value>& filter) {
  auto rows = QueryRows<EmailFolder>(std::string(kConversationFolderJoin) + " ORDER BY folder.name ASC",
                                     ConversationArgs(filter));
  if (!rows) base::log::Error("EmailFolder err", rows.error().message);
  return rows;
}

Result<std::optional<EmailFolder>> GetLatestQvxEmailFolderByConversationId(const std::map<std::string, Value>& filter) {
  auto rows = QueryRows<EmailFolder>(std::string(kConversationFolderJoin) + " ORDER BY cf.latest_time_sent DESC LIMIT 1",
                                     ConversationArgs(filter));
  if (!rows) {
    base::log::Error("EmailFolder err", rows.error().message);
    return rows.error();
  }
  // No link for the conversation is a normal outcome, kept apart from a failed query by the empty
  // optional.
  if (rows->empty()) return std::optional<EmailFolder>();
  return std::optional<EmailFolder>(rows->front());
}

Status DeleteEmailFolder(const EmailFolder& folder, std::int64_t qvx_user_id, CopyRemover remove_copy) {
  base::log::Warning("Deleting folder", folder.FullName);
  // A folder with no row ends the call here, before any link or copy is touched.
  if (auto row = GetEmailFolderById(folder.Id); !row) return row.error();
  // The outcome is kept and returned at the end; the clean-up below runs whatever it is.
  Status deleted = DeleteById<EmailFolder>(folder.Id);
  if (auto s = DeleteQvxEmailConversationFolderByFolderId(folder.Id); !s) {
    base::log::Error("DeleteQvxEmailConversationFolderByFolderId error", s.error().message);
  }
  // The account id is taken from the folder passed in, not from the row just read, so the caller
  // must have filled it. The account supplies the directory that the copies' removal needs.
  auto account = GetEmailAccountById(folder.FolderEmailAccountId);
  if (account) {
    const std::string dir = account->GetEmailDir();
    if (!remove_copy) {
      // A failed removal is logged by the removal itself and leaves that copy in place.
      remove_copy = [](const std::string& d, const QvxEmail& c) { DeleteSingleQvxEmailData(d, c); };
    }
    // Every copy, not one window of a list: read in batches by id until none is left.
    std::int64_t after = 0;
    for (;;) {
      auto batch = QueryRows<QvxEmail>(
          "SELECT * FROM email WHERE folder_id = ? AND qvx_user_id = ? AND id > ? ORDER BY id LIMIT 500",
          {folder.Id, qvx_user_id, after});
      if (!batch || batch->empty()) break;
      for (const auto& copy : *batch) {
        // Moves on before the removal, so a copy that could not be removed is not read again and
        // the loop still ends. With 1200 copies the batches hold 500, 500 and 200, and the fourth
        // comes back empty.
        after = copy.Id;
        remove_copy(dir, copy);
      }
    }
  }
  return deleted;
}

}  // namespace qvx::store
