/*
 * Builds the JSON lines of folder listings from message and thread rows. A page formatter first
 * has LoadPage gather the content records, attachments, user, accounts and contacts of all its
 * rows, then builds each item from that context, with SetCommon filling the keys both kinds of
 * item share. Conversation items then replace some of those keys with flags computed over the
 * whole thread. Preview texts come from part files on disk, through a process-wide cache guarded
 * by a mutex.
 */
#include "reading/list_items.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/config.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "mime/html/sanitizer.hpp"
#include "mime/html/text_prefix.hpp"
#include "reading/sender.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/qvx_user.hpp"
#include "store/reading_lookups.hpp"

namespace qvx::reading {

namespace log = base::log;
using nlohmann::json;

bool Has(const Filters& f, const std::string& key) {
  auto it = f.find(key);
  return it != f.end() && !it->second.IsNull();
}

QvxEmailConversationListItem QvxEmailConversationListItem::CopyQvxEmailData(const store::QvxEmail& email) const {
  QvxEmailConversationListItem copy = *this;
  copy.Email = email;
  return copy;
}

json FolderJson(const store::EmailFolder& folder) {
  json out = json::object();
  const auto record = store::ToJson(folder);
  // Inserting into a json object orders the keys by name, whatever order the record lists them in.
  for (auto it = record.begin(); it != record.end(); ++it) out[it.key()] = json(it.value());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Preview

namespace {

constexpr std::size_t kQuickFirstHead = 2 * 1024;
constexpr std::size_t kPreviewFirstHead = 8 * 1024;
constexpr std::size_t kPreviewHead = 64 * 1024;
constexpr std::size_t kPreviewCacheEntries = 4096;

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx: "é" is the
// two bytes C3 A9 and counts once.
std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Clip(std::string text) {
  const auto limit = static_cast<std::size_t>(base::Config().EmailListTextLimit);
  // The test compares bytes, which is cheap and enough to pass short texts through, as a text
  // never has more characters than bytes. The cut itself is by characters: with a limit of 10, six
  // two-byte letters are 12 bytes and come here, though they are only 6 characters.
  if (text.size() > limit) return base::MultibyteSubstr(text, 0, static_cast<long>(limit));
  return text;
}

// A part file opened once for the heads its preview reads. O_NONBLOCK: a path that has
// become a pipe since it was checked does not hold the page up.
class PartFile {
 public:
  explicit PartFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st {};
    // The check is made on the open descriptor, so it concerns the very file that Head reads, even
    // if the path is replaced meanwhile. Anything but a regular file is closed and leaves fd_ at
    // -1, which makes Head return false.
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    size_ = static_cast<std::size_t>(st.st_size);
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The object owns its descriptor; a copy would close the same number a second time.
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // The first `max` bytes (all when max is 0) into `out`; false when the file cannot be read.
  bool Head(std::size_t max, std::string& out) const {
    out.clear();
    if (fd_ < 0) return false;
    constexpr std::size_t kChunk = 64 * 1024;
    for (;;) {
      // The whole file: its size and one byte to see the end in one read, then more while it grows.
      const std::size_t want = max != 0 ? max - out.size() : (out.empty() ? size_ + 1 : kChunk);
      // Reached only with a `max`, once that many bytes are in; a read of the whole file asks for
      // at least one byte each round and ends at the end of the file instead.
      if (want == 0) return true;
      const std::size_t at = out.size();
      out.resize(at + want);
      // Reading at an explicit offset leaves no file position behind, so each Head call starts
      // again from byte 0 and one PartFile can serve several head sizes.
      const ssize_t n = ::pread(fd_, out.data() + at, want, static_cast<off_t>(at));
      if (n < 0) {
        if (errno == EINTR) {
          // An interrupted read delivered nothing: the space added for it is dropped, so that the
          // next round computes the same offset again.
          out.resize(at);
          continue;
        }
        out.clear();
        return false;
      }
      // Trims the buffer to what arrived; a short read just leads to another round. For a 100-byte
      // file with max 0, the first round asks for 101 bytes and gets 100, the second gets 0 and
      // ends with exactly 100 bytes in `out`.
      out.resize(at + static_cast<std::size_t>(n));
      if (n == 0) return true;  // the end of the file
    }
  }

 private:
  int fd_;
  std::size_t size_ = 0;
};

// Stripped, clipped text of one part file; nullopt when it cannot be read. Only the head of
// a long file is stripped unless that leaves too little text to fill the preview.
std::optional<std::string> PreviewOfFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds, so that two writes of equal size within one second still give different keys; 1.5
  // s becomes 1500000000.
  const auto mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;

  // Guarded by mu: the cache (key -> text) and its insertion order for eviction.
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> cache;
  static std::list<std::string> order;
  // A path cannot contain a zero byte, so the three parts cannot run into each other. A file that
  // changes gets a new key; the entry under its old key is no longer found and stays until
  // eviction reaches it.
  const std::string key = path + '\0' + std::to_string(size) + '\0' + std::to_string(mtime);
  {
    // The lock covers only the lookup and, further down, the insertion. Reading and parsing happen
    // outside it, so a slow file does not hold up other threads, at the price that two threads may
    // work out the same text at once.
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  const auto limit = static_cast<std::size_t>(base::Config().EmailListTextLimit);
  const PartFile file(path);
  std::string raw, text;
  // Most texts are read in one pass over a head that grows only while the text found cannot
  // fill the preview; markup that pass does not follow goes to the full parser below.
  bool quick = false;
  // The head grows fourfold: a 20 KiB file is tried with 2 KiB, then 8 KiB, and at 32 KiB counts
  // as whole.
  for (std::size_t head = kQuickFirstHead;; head *= 4) {
    const bool whole = size <= head;
    // Head takes 0 as "everything", so a file that fits is read to its real end even if it grew
    // after the stat. A failed read returns without caching, so the next request tries the file
    // again.
    if (!file.Head(whole ? 0 : head, raw)) return std::nullopt;
    // The second argument tells the pass that `raw` holds the complete text: either the whole file
    // was asked for, or fewer bytes than `head` came back because the file shrank since the stat.
    auto prefix = mime::html::StripTagsPrefix(raw, whole || raw.size() < head, limit);
    if (prefix.state == mime::html::PrefixState::kDone) {
      text = std::move(prefix.text);
      quick = true;
    }
    // Only kNeedMore goes round again. Leaving with any state but kDone keeps `quick` false, which
    // sends the file to the full parser.
    if (prefix.state != mime::html::PrefixState::kNeedMore) break;
  }
  // The full parse costs far more than reading: strip a small head first and read further
  // only while the text found so far cannot fill the preview.
  for (std::size_t head : {kPreviewFirstHead, kPreviewHead, std::size_t{0}}) {
    if (quick) break;
    const bool whole = head == 0 || size <= head;
    if (!file.Head(whole ? 0 : head, raw)) return std::nullopt;
    text = mime::html::StripTags(raw);
    if (whole || CharCount(text) > limit) break;
  }
  text = Clip(std::move(text));
  std::lock_guard lock(mu);
  // Another thread may have stored the same key meanwhile; its entry is then kept and the key is
  // not queued again. This keeps `order` and `cache` holding the same keys, each once, which
  // eviction relies on.
  if (cache.emplace(key, text).second) {
    order.push_back(key);
    // The 4097th entry pushes out the one inserted first. A cache hit does not move its key, so
    // eviction goes by age of insertion, not by last use.
    if (order.size() > kPreviewCacheEntries) {
      cache.erase(order.front());
      order.pop_front();
    }
  }
  return text;
}

}  // namespace

std::string PreviewOfPartFiles(const std::string& plain_text_path, const std::string& html_path) {
  std::string preview;
  if (!plain_text_path.empty()) preview = PreviewOfFile(plain_text_path).value_or("");
  // The HTML part is the fallback when there is no plain-text path, when that file cannot be read,
  // and also when it strips to nothing, since value_or turns a failed read into an empty text.
  if (preview.empty() && !html_path.empty()) preview = PreviewOfFile(html_path).value_or("");
  return preview;
}

// ---------------------------------------------------------------------------------------------
// Thread flags

base::Result<std::map<std::int64_t, QvxEmailConversationListItemMeta>> GetQvxEmailConversationMetas(
    std::int64_t email_account_id, const std::vector<std::int64_t>& conversation_db_ids) {
  std::map<std::int64_t, QvxEmailConversationListItemMeta> out;
  // Without threads there is nothing to ask for, so no statement is run.
  if (conversation_db_ids.empty()) return out;
  auto r = store::GetThreadMessageMarkRows(email_account_id, conversation_db_ids);
  if (!r) return r.error();
  for (const auto& row : r->rows) {
    // Columns are read by position, so the numbers below must stay in step with the select list
    // behind GetThreadMessageMarkRows. Column 0 is the thread's id, and rows of one thread need
    // not be adjacent.
    auto [it, fresh] = out.try_emplace(row[0].AsInt());
    auto& m = it->second;
    // HasUid and IsRead hold only if they hold for every message, so they start at 1 and a single
    // row can clear them. The other flags start at 0 and a single row sets them. Three messages
    // with read marks 1, 1, 0 and flagged marks 0, 1, 0 give IsRead 0 and IsFlagged 1.
    if (fresh) {
      m.HasUid = 1;
      m.IsRead = 1;
    }
    if (row[6].AsInt() == 1) m.HasAttachments = 1;
    if (row[9].AsInt() == 1) m.IsSigned = 1;
    if (row[8].AsInt() == 1) m.IsVerified = 1;
    if (row[3].AsInt() == 1) m.IsFlagged = 1;
    if (row[4].AsInt() == 1) m.IsDraft = 1;
    if (!row[7].AsText().empty()) m.IsLocked = 1;
    if (row[1].AsText().empty()) m.HasUid = 0;
    if (row[2].AsInt() == 0) m.IsRead = 0;
    // Trashed messages are counted here and in NumMessages as well, so the second number includes
    // the first.
    if (row[5].AsText() == "trash") ++m.NumMessagesTrashed;
    ++m.NumMessages;
  }
  return out;
}

base::Result<QvxEmailConversationListItemMeta> GetQvxEmailConversationMeta(std::int64_t email_account_id,
                                                                           std::int64_t conversation_db_id) {
  auto all = GetQvxEmailConversationMetas(email_account_id, {conversation_db_id});
  if (!all) return all.error();
  auto it = all->find(conversation_db_id);
  if (it != all->end()) return it->second;
  // A thread without rows is absent from the map. It gets the same values an empty run over
  // messages would leave: the two "every message" flags at 1, all else 0.
  QvxEmailConversationListItemMeta none;
  none.HasUid = 1;
  none.IsRead = 1;
  return none;
}

// ---------------------------------------------------------------------------------------------
// Page context: everything the items of one page read beside their own rows.

namespace {

// Upper bound on the Message-IDs handed to one query; 1200 ids go out as 500, 500 and 200.
constexpr std::size_t kInChunk = 500;

// Filled once by LoadPage and only read afterwards. Without a signed-in user, `accounts` and
// `contacts` stay empty.
struct PageContext {
  std::optional<store::QvxUser> user;
  std::vector<store::EmailAccountWithDetails> accounts;
  std::map<std::pair<std::int64_t, std::string>, store::QvxEmailData> contents;
  // By account and Message-ID: each account's copy lists its own rows.
  std::map<std::pair<std::int64_t, std::string>, std::vector<store::EmailAttachment>> attachments;
  std::map<std::string, SenderContact> contacts;

  // The pointer leads into `contents`, so it is valid only as long as this context lives; null
  // means that no content record was loaded.
  const store::QvxEmailData* Content(std::int64_t account, const std::string& message_id) const {
    auto it = contents.find({account, message_id});
    return it == contents.end() ? nullptr : &it->second;
  }
  // Compares the addresses exactly, including upper and lower case.
  bool OwnAddress(const std::string& address) const {
    for (const auto& a : accounts) {
      if (a.EmailAccountEmail == address) return true;
    }
    return false;
  }
};

// The steps depend on each other: the content records tell which messages have attachments and who
// the senders are, and the user is needed before accounts and contacts can be read. A failed query
// is not reported from here; what it would have brought is simply absent from the context.
PageContext LoadPage(const std::vector<const store::QvxEmail*>& emails) {
  PageContext ctx;
  (void)store::EnsureTable(store::QvxEmailData::Schema().schema());
  (void)store::EnsureTable(store::EmailAttachment::Schema().schema());
  std::map<std::int64_t, std::vector<std::string>> by_account;
  std::set<std::pair<std::int64_t, std::string>> seen;
  for (const auto* e : emails) {
    // One message can appear on a page several times, for instance as copies in two folders of an
    // account; its content is asked for once per account.
    if (seen.insert({e->EmailAccountId, e->MessageId}).second) by_account[e->EmailAccountId].push_back(e->MessageId);
  }
  for (const auto& [account, ids] : by_account) {
    for (std::size_t i = 0; i < ids.size(); i += kInChunk) {
      const std::size_t n = std::min(kInChunk, ids.size() - i);
      const std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                           ids.begin() + static_cast<std::ptrdiff_t>(i + n));
      auto rows = store::GetEmailDataByMessageIds(account, chunk);
      // A failed chunk costs only its own messages their content; the remaining chunks are still
      // read.
      if (!rows) continue;
      // If two records share an account and Message-ID, the first one returned is kept.
      for (auto& d : *rows) ctx.contents.try_emplace({account, d.MessageId}, std::move(d));
    }
  }
  std::vector<std::string> with_attachments;
  std::set<std::string> attachment_ids;
  for (const auto& [key, d] : ctx.contents) {
    // Unlike the content query, the attachment query takes no account, so ids are made unique by
    // Message-ID alone. A message held by two accounts is asked for once, and the returned rows
    // are sorted to their accounts by their own EmailAccountId.
    if (d.HasAttachments >= 1 && attachment_ids.insert(d.MessageId).second) with_attachments.push_back(d.MessageId);
  }
  for (std::size_t i = 0; i < with_attachments.size(); i += kInChunk) {
    const std::size_t n = std::min(kInChunk, with_attachments.size() - i);
    const std::vector<std::string> chunk(with_attachments.begin() + static_cast<std::ptrdiff_t>(i),
                                         with_attachments.begin() + static_cast<std::ptrdiff_t>(i + n));
    auto rows = store::GetAttachmentsByMessageIds(chunk);
    if (!rows) continue;
    for (auto& a : *rows) ctx.attachments[{a.EmailAccountId, a.MessageId}].push_back(std::move(a));
  }
  // Without content no item can be built, so the user, account and contact lookups would serve
  // nothing.
  if (ctx.contents.empty()) return ctx;
  if (const auto qvx_id = store::CurrentQvxUserId(); qvx_id != 0) {
    if (auto u = store::GetQvxUserByQvxId(qvx_id)) ctx.user = *u;
  }
  // SetCommon copes with a missing user: items then keep the sender's domain avatar and cannot be
  // answered encrypted.
  if (!ctx.user) return ctx;
  ctx.accounts = store::GetAllEmailAccountWithDetails(ctx.user->QvxId, "");
  std::vector<std::string> strangers;
  for (const auto& [key, d] : ctx.contents) {
    // The user's own addresses are shown with the user's avatar, so only the others need a contact
    // lookup. A sender of several messages is listed several times.
    if (!ctx.OwnAddress(d.FromEmailAddress)) strangers.push_back(d.FromEmailAddress);
  }
  // Contacts are looked up by the user's row Id, while the accounts above are found by QvxId; the
  // two are not interchangeable.
  ctx.contacts = GetEmailSendersDetails(ctx.user->Id, strangers);
  return ctx;
}

// The keys both items share, from the content record.
void SetCommon(json& item, const store::QvxEmail& email, const store::QvxEmailData& content, const PageContext& ctx) {
  item["from_name"] = content.FromPersonalString;
  item["from_email"] = content.FromEmailAddress;
  item["recipient_email"] = content.ToEmailAddress;
  item["time_sent"] = content.TimeSent;
  // Stored values other than 1 become 0, which keeps these keys to the two numbers the interface
  // expects.
  item["is_read"] = email.IsRead == 1 ? 1 : 0;
  item["is_flagged"] = email.IsFlagged == 1 ? 1 : 0;
  item["is_deleted"] = email.IsDeleted == 1 ? 1 : 0;
  item["is_draft"] = email.IsDraft == 1 ? 1 : 0;
  // Either sign is enough: the recorded flag, or a signature file stored with the message.
  item["is_signed"] = (content.IsSigned == 1 || content.HasSignatureFile()) ? 1 : 0;
  item["is_verified"] = content.IsVerified == 1 ? 1 : 0;
  item["has_attachment"] = content.HasAttachments >= 1 ? 1 : 0;
  item["has_uid"] = email.UniqueIdentifier.empty() ? 0 : 1;
  item["detailed_content"] = "";
  // An encrypted message shows the configured notice, and its part files are not read for a
  // preview.
  if (content.IsEncrypted()) {
    item["inline_content"] = base::Config().EncryptedByQuorvexText;
    item["is_locked"] = 1;
  } else {
    item["inline_content"] = PreviewOfPartFiles(content.PlainTextMessageFileName, content.HtmlMessageFileName);
    item["is_locked"] = 0;
  }

  item["sender_avatar_text"] = FormatQvxEmailSenderAvatarText(content);
  // The avatar and reply keys get defaults first, so that they are present in each item whichever
  // branch below applies, or none.
  item["sender_medium_avatar_url"] = GetSenderAvatarByDomain(content.FromEmailAddress);
  item["sender_avatar_url"] = "";
  item["sender_avatar_file_name"] = "";
  item["can_reply_encrypted_email"] = false;
  if (ctx.user) {
    // An own address is tested before the contacts. Mail from the user's own accounts takes the
    // user's avatar and can always be answered encrypted.
    if (ctx.OwnAddress(content.FromEmailAddress)) {
      item["sender_medium_avatar_url"] = ctx.user->MediumAvatarUrl;
      item["sender_avatar_url"] = ctx.user->AvatarUrl;
      item["sender_avatar_file_name"] = ctx.user->AvatarFileName;
      item["can_reply_encrypted_email"] = true;
    } else if (auto it = ctx.contacts.find(content.FromEmailAddress); it != ctx.contacts.end()) {
      const auto& c = it->second;
      // Trust decides about the avatar, trust and friendship together about encrypted replies: a
      // "friend" with another trust level gets neither, a "partial" contact who is no friend gets
      // only the avatar.
      if (c.TrustLevel == "full" || c.TrustLevel == "partial") {
        item["sender_medium_avatar_url"] = c.MediumAvatarUrl;
        item["sender_avatar_url"] = c.AvatarUrl;
        item["sender_avatar_file_name"] = c.AvatarFileName;
        if (c.QvxUserStatus == "friend") item["can_reply_encrypted_email"] = true;
      }
    }
  }

  json list = json::array();
  if (content.HasAttachments >= 1) {
    // Looked up under the content record's own account, so the ids listed belong to that account's
    // rows and not to another account's copy of the message. With no rows found, the key holds an
    // empty array, not null.
    if (auto it = ctx.attachments.find({content.EmailAccountId, content.MessageId}); it != ctx.attachments.end()) {
      for (const auto& a : it->second) list.push_back(AttachmentJson(a));
    }
  }
  item["attachments"] = std::move(list);
}

// `folder_json` is FolderJson of `folder`, built once per page.
json MessageItem(const store::QvxEmail& email, const store::EmailFolder& folder, const json& folder_json,
                 const PageContext& ctx) {
  const auto* content = ctx.Content(email.EmailAccountId, email.MessageId);
  // The empty object is the signal for "no content": the page form drops it, the single form
  // returns it as it is.
  if (!content) return json::object();
  json item = json::object();
  item["id"] = email.Id;
  item["identifier"] = email.Identifier;
  item["subject"] = content->Subject;
  SetCommon(item, email, *content, ctx);
  // Has to follow SetCommon, which writes the copy's own mark: a copy with IsDeleted 0 still shows
  // as deleted when listed in a trash folder.
  if (folder.FolderType == "trash") item["is_deleted"] = 1;
  item["folder"] = folder_json;
  return item;
}

// `folder_json` is FolderJson of `folder` with the thread total as its "mail_count", built
// once per page.
json ConversationItem(const QvxEmailConversationListItem& row, const store::EmailFolder& folder,
                      const json& folder_json, const PageContext& ctx,
                      const std::map<std::int64_t, QvxEmailConversationListItemMeta>* metas,
                      const std::string& meta_error) {
  const auto* content = ctx.Content(row.Email.EmailAccountId, row.Email.MessageId);
  if (!content) {
    log::Error("FormatQvxEmailConversation[emailAccount: " + std::to_string(row.Email.EmailAccountId) +
                   ", conversation: " + row.ConversationIdentifier + ", messageId: " + row.Email.MessageId +
                   ", folder: " + folder.FullName + "]",
               "qvxEmailData is missing for id:", row.Email.Id, "message_id", row.Email.MessageId);
    return json::object();
  }
  json item = json::object();
  item["id"] = row.ConversationDbId;
  item["identifier"] = row.ConversationIdentifier;
  item["conversation_id"] = row.ConversationIdentifier;
  item["subject"] = row.ConversationSubject;
  item["num_messages"] = 0;
  // Writes the flags of the one copy shown. Several of them, such as "is_locked", "is_signed" and
  // "has_uid", are replaced further down by the thread's, so this call must come first.
  SetCommon(item, row.Email, *content, ctx);
  item["folder"] = folder_json;
  // A failed flag query does not cost the line: the item goes out with the shown copy's flags and
  // "num_messages" 0.
  if (!metas) {
    log::Error("GetQvxEmailConversationMeta error", meta_error);
    return item;
  }
  QvxEmailConversationListItemMeta m;
  // The same defaults as GetQvxEmailConversationMeta uses, for a thread the query returned no rows
  // for.
  m.HasUid = 1;
  m.IsRead = 1;
  if (auto it = metas->find(row.ConversationDbId); it != metas->end()) m = it->second;
  // This key describes the whole thread; the similarly named "has_attachment" from SetCommon still
  // describes the shown copy.
  item["has_attachments"] = m.HasAttachments;
  item["is_locked"] = m.IsLocked;
  item["is_signed"] = m.IsSigned;
  item["is_verified"] = m.IsVerified;
  item["num_messages"] = m.NumMessages;
  item["has_uid"] = m.HasUid;
  item["is_draft"] = m.IsDraft;
  item["num_messages_trashed"] = m.NumMessagesTrashed;
  return item;
}

}  // namespace

std::vector<json> FormatQvxEmailPage(const std::vector<store::QvxEmail>& emails,
                                     const std::vector<store::EmailFolder>& folders) {
  // The pointers refer to the caller's vector and are used only while the page is being loaded.
  std::vector<const store::QvxEmail*> ptrs;
  for (const auto& e : emails) ptrs.push_back(&e);
  const auto ctx = LoadPage(ptrs);
  std::map<std::int64_t, json> folder_json;  // most pages show one folder
  std::vector<json> out;
  // The shorter list sets the end: 10 messages with 8 folders give at most 8 items.
  for (std::size_t i = 0; i < emails.size() && i < folders.size(); ++i) {
    // try_emplace reports whether the folder is new to this page; only then is its JSON built, and
    // later rows reuse it.
    auto [shown, fresh] = folder_json.try_emplace(folders[i].Id);
    if (fresh) shown->second = FolderJson(folders[i]);
    auto item = MessageItem(emails[i], folders[i], shown->second, ctx);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

json FormatQvxEmail(const store::QvxEmail& email, const store::EmailFolder& folder) {
  const auto ctx = LoadPage({&email});
  return MessageItem(email, folder, FolderJson(folder), ctx);
}

std::vector<json> FormatQvxEmailConversationPage(const std::vector<QvxEmailConversationListItem>& rows,
                                                 const std::vector<store::EmailFolder>& folders,
                                                 const std::vector<std::uint32_t>& totals) {
  std::vector<const store::QvxEmail*> ptrs;
  std::map<std::int64_t, std::vector<std::int64_t>> threads_by_account;
  for (const auto& r : rows) {
    ptrs.push_back(&r.Email);
    // Thread ids are grouped by account because the flag query serves one account at a time.
    threads_by_account[r.Email.EmailAccountId].push_back(r.ConversationDbId);
  }
  const auto ctx = LoadPage(ptrs);
  // The whole Result is kept per account, so a failure in one account affects only that account's
  // threads.
  std::map<std::int64_t, base::Result<std::map<std::int64_t, QvxEmailConversationListItemMeta>>> metas;
  for (const auto& [account, ids] : threads_by_account) metas.emplace(account, GetQvxEmailConversationMetas(account, ids));
  // The total is part of the key because it ends up inside the JSON: the same folder with totals
  // 12 and 15 needs two objects.
  std::map<std::pair<std::int64_t, std::uint32_t>, json> folder_json;  // most pages show one folder
  std::vector<json> out;
  for (std::size_t i = 0; i < rows.size() && i < folders.size() && i < totals.size(); ++i) {
    // Cannot throw: the first loop entered the account of each row, and each entered account got a
    // result, even a failed one.
    const auto& m = metas.at(rows[i].Email.EmailAccountId);
    auto [shown, fresh] = folder_json.try_emplace({folders[i].Id, totals[i]});
    if (fresh) {
      // Works on a copy, as the total must not reach the caller's folder record.
      store::EmailFolder with_total = folders[i];
      with_total.MailCount = totals[i];
      shown->second = FolderJson(with_total);
    }
    // A null pointer tells ConversationItem that the flags could not be read, and the message
    // beside it is what gets logged.
    auto item = ConversationItem(rows[i], folders[i], shown->second, ctx, m ? &*m : nullptr,
                                 m ? std::string() : m.error().message);
    if (!item.empty()) out.push_back(std::move(item));
  }
  return out;
}

json FormatQvxEmailConversation(const QvxEmailConversationListItem& item, const store::EmailFolder& folder,
                                std::uint32_t conversation_total) {
  QvxEmailConversationListItem row = item;
  // Id 0 marks a row without message columns, so the thread's latest copy in this folder is
  // fetched to stand for it.
  if (row.Email.Id == 0) {
    auto latest = store::GetLatestConversationQvxEmail(row.Email.EmailAccountId, row.ConversationDbId, folder.Id);
    // Two cases end here: the query failed, or it succeeded and found no copy; the log text tells
    // them apart.
    if (!latest || !*latest) {
      log::Error("FormatQvxEmailConversation[emailAccount: " + std::to_string(row.Email.EmailAccountId) +
                     ", conversation: " + row.ConversationIdentifier + ", messageId: " + row.Email.MessageId +
                     ", folder: " + folder.FullName + "]",
                 "Retrieving conversation Email error", latest ? std::string("not found") : latest.error().message);
      return json::object();
    }
    row = row.CopyQvxEmailData(**latest);
  }
  // Runs as a page of one, so a single item and a listed one are built by the same steps. The page
  // leaves out a row without content, which is why an empty page becomes an empty object.
  auto page = FormatQvxEmailConversationPage({row}, {folder}, {conversation_total});
  return page.empty() ? json::object() : page.front();
}

nlohmann::json AttachmentJson(const store::EmailAttachment& attachment) {
  return {{"id", attachment.Id}, {"filename", attachment.FileName}};
}

}  // namespace qvx::reading
