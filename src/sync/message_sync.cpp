// Message synchronisation: one window of each folder, headers first (newest first), then
// whole messages for the copies without content; new mail announced after it is stored.
//
// Fetched messages are handled in chunks: a chunk's copies, content records, participants
// and conversations commit together and are announced after the commit, so memory is bounded
// by the chunk and a process killed mid-way leaves only whole chunks behind. A UID range
// records its lower end before fetching and the folder's LastUid follows only once the range
// is stored, so a run that was cut short selects the rest again.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "base/config.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "jobs/request_queues.hpp"
#include "mime/header_text.hpp"
#include "mime/message_parser.hpp"
#include "session/events.hpp"
#include "store/changes.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_data.hpp"
#include "store/qvx_user.hpp"
#include "store/sync_copies.hpp"
#include "sync/intake.hpp"
#include "sync/internal.hpp"
#include "sync/message_internal.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;
using net::imap::Message;
using store::QvxEmail;
using store::QvxEmailData;

namespace {

constexpr std::size_t kHeaderChunk = 500;
constexpr std::size_t kBodyChunk = 25;

using Clock = std::chrono::steady_clock;
long long MillisSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// State of one folder's run.
struct FolderRun {
  const store::EmailAccount& account;
  const store::EmailSettings& settings;
  const store::QvxUser& user;
  const store::EmailFolder& folder;
  std::string prefix;
  bool first_batch = false;
  bool conversation_view = false;
  std::uint32_t per_page = 50;
  std::vector<std::uint32_t> not_downloaded;
  std::vector<std::int64_t> new_copies;
  std::set<std::int64_t> announced;
  std::set<std::int64_t> downloaded;
  internal::Announcer& announcer;
  const SyncServices& services;
  // Body pass: the signature checks of the current chunk by UID, made before its transaction.
  std::map<std::uint32_t, VerifyOutcome> signatures = {};
};

int DraftValue(const FolderRun& r, const std::string& message_id) {
  if (r.folder.FolderType == "drafts") return 1;
  if (r.folder.FullName == "[Gmail]/All Mail") {
    if (message_id.empty()) return 0;
    return CheckDraftEmailExistsByMessageId(r.account.Id, r.user.QvxId, message_id) ? 1 : 0;
  }
  return 0;
}

void MarkEmailGroupAsDraft(std::int64_t account_id, std::int64_t user, const std::string& message_id) {
  if (auto s = store::MarkEmailGroupAsDraft(account_id, user, message_id); !s) {
    log::Error("MarkEmailGroupAsDraft", s.error());
  }
}

const std::string& BusinessHost() {
  static const std::string host = base::Setting("QVX_MICROSOFT365_IMAP_HOST", "outlook.office365.com");
  return host;
}

// Announces a new copy on a first batch (the header pass's rule; `count_set` is the set whose
// size limits the conversations announced).
void AnnounceNew(FolderRun& r, const QvxEmail& copy, std::set<std::int64_t>& count_set, bool log_line,
                 internal::Deferred& deferred) {
  if (!r.first_batch) return;
  if (r.conversation_view) {
    if (count_set.size() < r.per_page || r.announced.count(copy.ConversationID)) {
      count_set.insert(copy.ConversationID);
      const auto conversation = copy.ConversationID;
      const auto folder = copy.FolderId;
      deferred.push_back([conversation, folder] { store::Announce(store::ConversationAdded{conversation, folder}); });
    }
  } else {
    const auto id = copy.Id;
    deferred.push_back([id, log_line] {
      if (log_line) log::Info("invoking BroadcastSingleEmail after downloading header with id", id);
      store::Announce(store::EmailAdded{id});
    });
  }
}

// What the header pass reads from a message's header block, all of it before the store is
// asked anything.
struct HeaderFacts {
  std::string service_id;
  std::string message_id;  // the envelope's, "" when it has none
  std::string in_reply_to;
  std::string original_id;  // X-Microsoft-Original-Message-ID
  std::int64_t time_sent = 0;
  std::string subject;
  store::MailHeaders threading;
  std::pair<std::string, std::string> sender;  // (display name, address)
  std::vector<Participant> participants;
};

HeaderFacts ReadHeaderFacts(const Message& m, const std::string& header, const mime::ParsedMessage& parsed) {
  HeaderFacts f;
  f.service_id = parsed.RawHeader("QVX-Message-ID");
  f.message_id = base::CleanMessageId(m.Envelope ? m.Envelope->MessageId : std::string());
  f.in_reply_to = base::CleanMessageId(parsed.RawHeader("In-Reply-To"));
  f.original_id = base::CleanMessageId(parsed.RawHeader("X-Microsoft-Original-Message-ID"));
  f.time_sent = mime::extractEmailTimeSent(parsed.RawHeader("Date"), parsed.RawHeader("Received"));
  f.subject = mime::ExtractEmailSubject(parsed.Header("Subject"), header);
  f.threading = internal::ThreadingHeaders(parsed);
  f.sender = internal::SenderOf(parsed.RawHeader("From"));
  f.participants = ParticipantsOf(parsed);
  return f;
}

// A fetched message with its parsed text (the header block in the header pass, the whole text
// in the body pass) and, in the header pass, what its header says and the content record a
// new message would get from it; all made while the chunk before was being stored.
struct FetchedMessage {
  Message message;
  std::optional<base::Result<mime::ParsedMessage>> parsed;
  std::optional<HeaderFacts> facts;
  std::optional<QvxEmailData> data;  // its MessageId is the envelope's
};

// Header pass: one readable message, with what is read of its header only when needed. What
// the header says is read only for what needs it: a copy stored before takes its flags and
// nothing else, so a header that is hard to read (no Message-ID, a broken date) is read and
// logged once, when its message is new, not at every run over the folder.
class HeaderStep {
 public:
  HeaderStep(FolderRun& r, const FetchedMessage& fetched, const std::string& header,
             const mime::ParsedMessage& parsed, internal::Deferred& deferred)
      : r_(r),
        fetched_(fetched),
        m_(fetched.message),
        header_(header),
        parsed_(parsed),
        deferred_(deferred),
        uid_text_(std::to_string(m_.Uid)),
        service_id_(parsed.RawHeader("QVX-Message-ID")),
        message_id_(base::CleanMessageId(m_.Envelope->MessageId)) {
    const std::vector<std::string> flags = m_.Flags.value_or(std::vector<std::string>{});
    read_ = GetEmailReadStatus(flags);
    deleted_ = internal::HasFlag(flags, "\\Deleted") ? 1 : 0;
    flagged_ = internal::HasFlag(flags, "\\Flagged") ? 1 : 0;
  }

  void Run() {
    if (auto copy = StoredCopy()) {
      UpdateStoredCopy(*copy);
      return;
    }
    StoreNewCopy();
  }

 private:
  const HeaderFacts& Facts() {
    if (fetched_.facts) return *fetched_.facts;
    if (!read_here_) read_here_ = ReadHeaderFacts(m_, header_, parsed_);
    return *read_here_;
  }

  const std::string& OwnMessageId() {
    if (message_id_.empty()) {
      log::Info(r_.prefix, "Message-ID header is missing for[header]", uid_text_);
      message_id_ = internal::GeneratedMessageId();
      log::Info(r_.prefix, "new auto generated message id[header]", message_id_);
    }
    return message_id_;
  }

  // The folder's copy of the message, if stored: by UID, service id or Message-ID, and on the
  // business host also by the Message-ID the server replaced (the copy then takes the new one).
  std::optional<QvxEmail> StoredCopy() {
    auto found = internal::FindCopy(r_.account.Id, r_.folder.Id, uid_text_, service_id_, message_id_);
    if (!found) {
      log::Error(r_.prefix, "GetQvxEmailByUidOrQvxMessageId error for (", r_.account.Id, uid_text_, service_id_,
                 message_id_, r_.folder.Id, ")", found.error());
    } else if (*found) {
      return std::move(*found);
    }
    if (r_.settings.IncomingServerHost != BusinessHost()) return std::nullopt;
    return CopyByOriginalId();
  }

  std::optional<QvxEmail> CopyByOriginalId() {
    const std::string& original = Facts().original_id;
    if (original.empty()) return std::nullopt;
    auto again = internal::FindCopy(r_.account.Id, r_.folder.Id, uid_text_, service_id_, original);
    if (!again || !*again) return std::nullopt;
    QvxEmail copy = std::move(**again);
    copy.MessageId = OwnMessageId();
    (void)internal::UpdateFields(copy, {"MessageId"});
    if (auto data = store::GetQvxEmailDataByMessageId(copy.EmailAccountId, original)) {
      data->MessageId = message_id_;
      (void)internal::UpdateFields(*data, {"MessageId"});
    }
    return copy;
  }

  void UpdateStoredCopy(QvxEmail& c) {
    c.IsRead = read_;
    c.IsDeleted = deleted_;
    if (c.MessageId.empty()) c.MessageId = OwnMessageId();
    if (c.ConversationID == 0) {
      auto conversation = store::getConversationID(r_.account.Id, r_.folder.Id, Facts().threading, Facts().subject);
      if (!conversation) {
        log::Error(r_.prefix, "conversation id retrieve failed", conversation.error());
        return;
      }
      c.ConversationID = *conversation;
    }
    if (!c.UniqueIdentifier.empty()) {
      if (!service_id_.empty() && (c.ImapSynchId == 0 || c.SynchedWithApi == 0)) c.QvxMessageId = service_id_;
      (void)internal::UpdateFields(c, {"IsRead", "IsDeleted", "MessageId", "ConversationID", "QvxMessageId"});
    } else {
      GiveUidToCopy(c);
    }
    if (c.IsDownloaded != 1) r_.not_downloaded.push_back(m_.Uid);
  }

  // A copy stored without a UID (one this program appended) takes the server's UID and time.
  void GiveUidToCopy(QvxEmail& c) {
    const std::int64_t time_sent = Facts().time_sent;
    c.UniqueIdentifier = uid_text_;
    c.TimeSent = time_sent;
    c.IsDownloaded = 1;
    (void)internal::UpdateFields(
        c, {"IsRead", "IsDeleted", "MessageId", "ConversationID", "UniqueIdentifier", "TimeSent", "IsDownloaded"});
    if (auto data = store::GetQvxEmailDataByMessageId(r_.account.Id, c.MessageId)) {
      data->TimeSent = time_sent;
      data->IsDownloaded = 1;
      (void)internal::UpdateFields(*data, {"TimeSent", "IsDownloaded"});
      deferred_.push_back([view = r_.conversation_view, c, d = *data] { internal::AnnounceKnownCopy(view, c, d); });
    }
  }

  void StoreNewCopy() {
    const HeaderFacts& facts = Facts();
    OwnMessageId();
    const int draft = DraftValue(r_, message_id_);
    if (auto s = StoreEmailRecipients(message_id_, facts.participants, r_.prefix); !s) {
      log::Error(r_.prefix, "StoreEmailRecipientsFromEmailHeader failed", s.error());
    }
    auto c = NewCopy(facts, draft);
    if (!c) return;
    if (draft == 1 && r_.folder.FolderType == "drafts") {
      MarkEmailGroupAsDraft(r_.account.Id, r_.account.EmailAccountQvxUserId, message_id_);
    }
    if (!StoreNewContent(facts)) return;
    r_.new_copies.push_back(c->Id);
    AnnounceNew(r_, *c, r_.announced, true, deferred_);
    r_.not_downloaded.push_back(m_.Uid);
  }

  // The new copy, stored; nullopt (logged) when it could not be.
  std::optional<QvxEmail> NewCopy(const HeaderFacts& facts, int draft) {
    QvxEmail c;
    c.Identifier = base::NewUniqueId();
    auto conversation = store::getConversationID(r_.account.Id, r_.folder.Id, facts.threading, facts.subject);
    if (!conversation) {
      log::Error(r_.prefix, "conversation id retrieve failed", conversation.error());
      return std::nullopt;
    }
    const auto& [name, address] = facts.sender;
    c.UniqueIdentifier = uid_text_;
    c.ConversationID = *conversation;
    c.FolderId = r_.folder.Id;
    c.EmailAccountId = r_.account.Id;
    c.Subject = facts.subject;
    c.FromPersonalString = name;
    c.FromEmailAddress = address;
    c.TimeSent = facts.time_sent;
    c.QvxUserId = r_.account.EmailAccountQvxUserId;
    c.QvxMessageId = service_id_;
    c.MessageId = message_id_;
    c.InReplyToMessageId = facts.in_reply_to;
    c.IsRead = read_;
    c.IsFlagged = flagged_;
    c.IsDeleted = deleted_;
    c.IsDraft = draft;
    c.IsDownloaded = 0;
    if (auto id = store::AddQvxEmail(c); !id) {
      log::Info(r_.prefix, "new qvx email insertion failed(only header)", id.error());
      return std::nullopt;
    }
    return c;
  }

  // The message's content record, added when missing; false when there is nothing more to do
  // (the insert failed, or the message is downloaded already).
  bool StoreNewContent(const HeaderFacts& facts) {
    auto data = store::GetQvxEmailDataByMessageId(r_.account.Id, message_id_);
    if (data) return data->IsDownloaded != 1;
    QvxEmailData d = fetched_.data ? *fetched_.data
                                   : NewQvxEmailDataWithEmailHeader(r_.user.QvxId, r_.account.Id, parsed_, message_id_,
                                                                    facts.participants, facts.time_sent);
    d.MessageId = message_id_;
    if (auto id = store::AddQvxEmailData(d); !id) {
      log::Info(r_.prefix, "new QvxEmailData insertion failed(only header)", id.error());
      return false;
    }
    return true;
  }

  FolderRun& r_;
  const FetchedMessage& fetched_;
  const Message& m_;
  const std::string& header_;
  const mime::ParsedMessage& parsed_;
  internal::Deferred& deferred_;
  const std::string uid_text_;
  const std::string service_id_;
  std::string message_id_;
  int read_ = 0, deleted_ = 0, flagged_ = 0;
  std::optional<HeaderFacts> read_here_;
};

// Header pass: one message (step by step as the copy's fields say).
void HeaderMessage(FolderRun& r, const FetchedMessage& fetched, internal::AfterCommitSteps& after) {
  const Message& m = fetched.message;
  if (!m.Envelope) {
    log::Error(r.prefix, "empty envelop for the message uid:", m.Uid);
    return;
  }
  const std::string* header = m.Section("HEADER");
  if (!header || !fetched.parsed) {
    log::Info(r.prefix, "Can't fetch mail header...");
    return;
  }
  const auto& parsed = *fetched.parsed;
  if (!parsed) {
    log::Info(r.prefix, "mail reader exception", parsed.error());
    return;
  }
  HeaderStep(r, fetched, *header, *parsed, after.announcements).Run();
}

// The signature check made for the message before the chunk's transaction, if any.
std::optional<VerifyOutcome> CheckedSignature(const FolderRun& r, std::uint32_t uid) {
  auto it = r.signatures.find(uid);
  if (it == r.signatures.end()) return std::nullopt;
  return it->second;
}

// A message the header pass did not store: the copy and its content come from the whole text.
void WholeNewMessage(FolderRun& r, const Message& m, const std::string& raw, const mime::ParsedMessage& parsed,
                     internal::AfterCommitSteps& after) {
  const std::vector<std::string> flags = m.Flags.value_or(std::vector<std::string>{});
  std::string message_id = base::CleanMessageId(parsed.RawHeader("Message-ID"));
  if (message_id.empty()) {
    message_id = internal::GeneratedMessageId();
    log::Info(r.prefix, "new auto generated message id[boyd]", message_id);
  }
  const std::string subject = mime::ExtractEmailSubject(parsed.Header("Subject"), raw);
  auto conversation = store::getConversationID(r.account.Id, r.folder.Id, internal::ThreadingHeaders(parsed), subject);
  if (!conversation) {
    log::Error(r.prefix, "conversation id retrieve failed", conversation.error());
    return;
  }
  auto [name, address] = internal::SenderOf(parsed.RawHeader("From"));
  QvxEmail c;
  c.Identifier = base::NewUniqueId();
  c.UniqueIdentifier = std::to_string(m.Uid);
  c.ConversationID = *conversation;
  c.FolderId = r.folder.Id;
  c.EmailAccountId = r.account.Id;
  c.Subject = subject;
  c.FromPersonalString = name;
  c.FromEmailAddress = address;
  c.TimeSent = mime::extractEmailTimeSent(parsed.RawHeader("Date"), parsed.RawHeader("Received"));
  c.QvxUserId = r.account.EmailAccountQvxUserId;
  c.QvxMessageId = parsed.RawHeader("QVX-Message-ID");
  c.MessageId = message_id;
  c.InReplyToMessageId = base::CleanMessageId(parsed.RawHeader("In-Reply-To"));
  c.IsRead = GetEmailReadStatus(flags);
  c.IsFlagged = internal::HasFlag(flags, "\\Flagged") ? 1 : 0;
  c.IsDeleted = internal::HasFlag(flags, "\\Deleted") ? 1 : 0;
  c.IsDraft = DraftValue(r, message_id);
  if (auto id = store::AddQvxEmail(c); !id || *id <= 0) return;
  auto data = store::GetQvxEmailDataByMessageId(r.account.Id, message_id);
  if (!data) {
    QvxEmailData d =
        NewQvxEmailDataWithEmailHeader(r.user.QvxId, r.account.Id, parsed, message_id, ParticipantsOf(parsed), c.TimeSent);
    if (auto id = store::AddQvxEmailData(d); !id) {
      log::Error(r.prefix, id.error());
      return;
    }
  }
  if (c.IsDraft == 1 && r.folder.FolderType == "drafts") {
    MarkEmailGroupAsDraft(r.account.Id, r.account.EmailAccountQvxUserId, message_id);
  }
  // The parts, attachments, signature, participants and verification of a whole message;
  // announced here, not by the download.
  internal::AfterCommitSteps quiet;
  (void)internal::DownloadPendingEmailWith(r.services, r.user, c, m, false, r.account, raw, r.prefix,
                                           CheckedSignature(r, m.Uid), quiet);
  for (auto& call : quiet.calls) after.calls.push_back(std::move(call));
  AnnounceNew(r, c, r.downloaded, false, after.announcements);
}

// Whether the body pass downloads a copy that is not downloaded yet: the conversation view
// downloads only the conversations of the first page and those the header pass announced.
// `downloaded` learns the copy's conversation.
bool ChooseDownload(const FolderRun& r, std::set<std::int64_t>& downloaded, std::int64_t conversation) {
  if (!r.conversation_view) return true;
  const bool download = (r.first_batch && downloaded.size() < r.per_page) || r.announced.count(conversation) > 0;
  if (download) downloaded.insert(conversation);
  return download;
}

// Body pass: one message.
void BodyMessage(FolderRun& r, const FetchedMessage& fetched, internal::AfterCommitSteps& after) {
  internal::Deferred& deferred = after.announcements;
  const Message& m = fetched.message;
  const std::string* raw = m.Section("");
  if (!raw || !fetched.parsed) {
    log::Info(r.prefix, "Server didn't returned message body");
    return;
  }
  const auto& parsed = *fetched.parsed;
  if (!parsed) {
    log::Error(r.prefix, parsed.error());
    return;
  }
  const int read = GetEmailReadStatus(m.Flags.value_or(std::vector<std::string>{}));
  auto found = internal::FindCopy(r.account.Id, r.folder.Id, std::to_string(m.Uid), "", "");
  if (!found) {
    log::Error(r.prefix, found.error());
    return;
  }
  auto& copy = *found;
  if (!copy) {
    WholeNewMessage(r, m, *raw, *parsed, after);
    return;
  }
  QvxEmail& c = *copy;
  if (c.IsDownloaded == 1) {
    log::Info(r.prefix, "Already downloaded email. email.ConversationID", c.ConversationID);
    bool changed = c.IsRead != read;
    c.IsRead = read;
    if (c.ConversationID == 0) {
      const std::string subject = mime::ExtractEmailSubject(parsed->Header("Subject"), *raw);
      auto conversation =
          store::getConversationID(r.account.Id, r.folder.Id, internal::ThreadingHeaders(*parsed), subject);
      if (!conversation) {
        log::Error(r.prefix, "conversation id retrieve failed", conversation.error());
        return;
      }
      c.ConversationID = *conversation;
      changed = true;
    }
    if (changed) (void)internal::UpdateFields(c, {"IsRead", "ConversationID"});
    if (auto data = store::GetQvxEmailDataByMessageId(r.account.Id, c.MessageId)) {
      deferred.push_back([view = r.conversation_view, c, d = *data] { internal::AnnounceKnownCopy(view, c, d); });
    }
    return;
  }
  if (!ChooseDownload(r, r.downloaded, c.ConversationID)) return;
  log::Info(r.prefix, "Invoking DownloadPendingEmail");
  (void)internal::DownloadPendingEmailWith(r.services, r.user, c, m, r.first_batch, r.account, *raw, r.prefix,
                                           CheckedSignature(r, m.Uid), after);
}

// Body pass, before a chunk's transaction: the signature checks of the messages it will
// download, so that no look-up of a signer's key waits while the store's writer is held. The
// choice is BodyMessage's on what the store holds now (copies the chunk itself creates are not
// counted, so at most a check too many is made); a message chosen only later is stored to be
// checked when opened.
void CheckChunkSignatures(FolderRun& r, const std::vector<FetchedMessage>& messages) {
  r.signatures.clear();
  std::set<std::int64_t> downloaded = r.downloaded;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const Message& m = it->message;
    if (!m.Section("") || !it->parsed || !*it->parsed) continue;
    auto found = internal::FindCopy(r.account.Id, r.folder.Id, std::to_string(m.Uid), "", "");
    if (!found) continue;
    if (*found && ((*found)->IsDownloaded == 1 || !ChooseDownload(r, downloaded, (*found)->ConversationID))) continue;
    if (auto outcome = internal::CheckSignature(r.user, **it->parsed)) r.signatures[m.Uid] = *outcome;
  }
}

// One chunk's answer: the messages that arrived and how the command ended.
struct FetchedChunk {
  std::vector<FetchedMessage> messages;
  base::Status status;
};

using Handler = void (*)(FolderRun&, const FetchedMessage&, internal::AfterCommitSteps&);

// Which of `uids` the folder holds a copy of already.
std::set<std::uint32_t> StoredAmong(const FolderRun& r, const std::vector<std::uint32_t>& uids) {
  std::set<std::uint32_t> out;
  auto rows = store::GetFolderCopyUidsAmong(r.account.Id, r.folder.Id, uids);
  if (!rows) return out;
  for (const auto& uid : *rows) {
    try {
      out.insert(static_cast<std::uint32_t>(std::stoul(uid)));
    } catch (...) {
    }
  }
  return out;
}

// The header block (the whole text in the body pass) is read as each message arrives: for
// every chunk but the first, that work runs beside the storing of the chunk before.
FetchedChunk FetchChunk(ImapConnection& conn, const FolderRun& r, const std::vector<std::uint32_t>& uids,
                        std::size_t begin, std::size_t end, const std::vector<std::string>& items, Handler handle) {
  std::vector<std::uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(begin),
                                  uids.begin() + static_cast<std::ptrdiff_t>(end));
  FetchedChunk out;
  out.messages.reserve(part.size());  // no message is moved again as the answer grows
  const bool read_header = handle == HeaderMessage;
  const std::int64_t user_id = r.user.QvxId;
  const std::int64_t account_id = r.account.Id;
  const std::set<std::uint32_t> stored = read_header ? StoredAmong(r, part) : std::set<std::uint32_t>();
  log::Info(r.prefix, "imapClient.UidFetch");
  out.status = conn->UidFetch(net::imap::SeqSet::Of(part), items, [&](Message m) {
    FetchedMessage f{std::move(m), std::nullopt, std::nullopt, std::nullopt};
    if (!read_header) {
      if (const std::string* raw = f.message.Section("")) f.parsed = ReadEnvelopeWithRetry(*raw);
    } else if (const std::string* header = f.message.Section("HEADER")) {
      f.parsed = mime::ParseMessage(*header);
      // A message stored before needs nothing of its header but its flags.
      if (*f.parsed && f.message.Envelope && !stored.count(f.message.Uid)) {
        f.facts = ReadHeaderFacts(f.message, *header, **f.parsed);
        f.data = NewQvxEmailDataWithEmailHeader(user_id, account_id, **f.parsed, f.facts->message_id,
                                                f.facts->participants, f.facts->time_sent);
      }
    }
    out.messages.push_back(std::move(f));
  });
  return out;
}

// Fetches `uids` (ascending) in chunks, newest chunk first; each chunk's messages are
// handled newest first inside one transaction; the service calls its rows ask for run after
// the commit, then its announcements go out. The next chunk is fetched while the current one
// is stored (the connection is used by that fetch alone meanwhile, on a thread that holds no
// transaction), so at most two chunks are held. Returns false when the connection broke.
bool FetchInChunks(ImapConnection& conn, FolderRun& r, const std::vector<std::uint32_t>& uids, std::size_t chunk,
                   const std::vector<std::string>& items, const char* error_text, Handler handle,
                   std::size_t& returned) {
  auto lower = [chunk](std::size_t end) { return end > chunk ? end - chunk : 0; };
  std::size_t end = uids.size();
  if (end == 0) return true;
  FetchedChunk current = FetchChunk(conn, r, uids, lower(end), end, items, handle);
  end = lower(end);
  for (;;) {
    if (!current.status) log::Error(r.prefix, error_text, current.status.error());
    const bool broken = !current.status && conn->State() == net::imap::ConnState::kLogout;
    FetchedChunk next;
    std::jthread ahead;  // joined on every way out, a throw included
    if (end > 0 && !broken) {
      ahead = std::jthread(
          [&, begin = lower(end), stop = end] { next = FetchChunk(conn, r, uids, begin, stop, items, handle); });
    }
    returned += current.messages.size();
    if (handle == BodyMessage) CheckChunkSignatures(r, current.messages);
    internal::AfterCommitSteps after;
    auto tx = store::InTransaction([&]() -> base::Status {
      for (auto it = current.messages.rbegin(); it != current.messages.rend(); ++it) handle(r, *it, after);
      return {};
    });
    if (!tx) {
      log::Error(r.prefix, "storing fetched messages failed", tx.error());
      return false;
    }
    for (auto& call : after.calls) call();
    for (auto& d : after.announcements) r.announcer.Post(std::move(d));
    if (broken) return false;
    if (end == 0) return true;
    ahead.join();
    current = std::move(next);
    end = lower(end);
  }
}

std::vector<std::uint32_t> StoredUids(std::int64_t account_id, std::int64_t folder_id) {
  std::vector<std::uint32_t> out;
  auto r = store::GetFolderCopyUids(account_id, folder_id);
  if (!r) return out;
  for (const auto& uid : *r) {
    try {
      out.push_back(static_cast<std::uint32_t>(std::stoul(uid)));
    } catch (...) {
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void StartPrefetch(const SyncServices& services, const store::EmailAccount& account, const store::EmailFolder& folder,
                   std::uint32_t mail_count) {
  log::Info("do prefetchNextEmails");
  const auto& config = base::Config();
  if (config.EmailPerPage >= mail_count) return;
  const std::uint32_t end = mail_count - config.EmailPerPage;
  const std::uint32_t start = config.PrefetchEmailCount < end ? end - config.PrefetchEmailCount : 1;
  const std::int64_t account_id = account.Id;
  const std::int64_t folder_id = folder.Id;
  internal::RunTask([services, account_id, folder_id, start, end] {
    auto a = store::GetEmailAccountById(account_id);
    if (!a) return;
    auto s = store::GetEmailSettingsByEmailAccountId(account_id);
    auto f = store::GetEmailFolderById(folder_id);
    if (!s || !f) return;
    log::Info("starting prefetchNextEmails");
    (void)SyncEmails(services, *a, *s, {*f}, {.seq_from = start, .seq_to = end, .fetch_headers_only = true});
  });
}

}  // namespace

namespace internal {
// The folder's UIDVALIDITY against the one stored: another value means every UID stored for
// the folder names another message now, so the copies that carry one go and the folder starts
// again as new.
void CheckUidValidity(const store::EmailAccount& account, store::EmailFolder& folder, std::uint32_t validity,
                      const std::string& prefix) {
  if (validity == 0) return;
  const auto marks = internal::ReadFolderMarks(folder.Id);
  if (marks.uid_validity != 0 && marks.uid_validity != validity) {
    log::Warning(prefix, "UIDVALIDITY changed from", marks.uid_validity, "to", validity);
    auto copies = store::GetFolderCopiesWithUid(account.Id, folder.Id);
    if (copies) {
      for (const auto& c : *copies) internal::RemoveCopy(account, c);
    }
    folder.LastUid = 0;
    (void)internal::UpdateFields(folder, {"LastUid"});
    (void)internal::WriteResumeUid(folder.Id, 0);
  }
  if (marks.uid_validity != validity) (void)internal::WriteUidValidity(folder.Id, validity);
}

}  // namespace internal

namespace {

// The UIDs of the folder's messages without \Deleted, ascending; nullopt (logged) when the
// search fails or finds none.
std::optional<std::vector<std::uint32_t>> UndeletedUids(ImapConnection& conn, const FolderRun& r) {
  net::imap::SearchCriteria undeleted;
  undeleted.WithoutFlags = {"\\Deleted"};
  auto list = conn->UidSearch(undeleted);
  if (!list) {
    log::Error(r.prefix, "Not Deleted Search error", list.error());
    return std::nullopt;
  }
  if (list->empty()) {
    log::Error(r.prefix, "No email found without deleted flag");
    return std::nullopt;
  }
  std::sort(list->begin(), list->end());
  log::Info(r.prefix, "total not deleted mails", list->size());
  return std::move(*list);
}

// The messages one run fetches, and the UIDNEXT to store once they are stored (0: none).
struct Selection {
  std::vector<std::uint32_t> uids;
  std::uint32_t take_last_uid = 0;
  bool uid_range = false;  // a UID range whose lower end is recorded until it is stored
};

// A first batch: the newest page, or the rest of a range that was cut short, or the new UIDs
// above those stored.
Selection SelectFirstBatch(const FolderRun& r, const net::imap::MailboxStatus& status,
                           const std::vector<std::uint32_t>& uids) {
  const auto& config = base::Config();
  const store::EmailFolder& folder = r.folder;
  const std::size_t n = uids.size();
  Selection out;
  const std::size_t page = r.conversation_view ? 4u * config.EmailPerPage : config.EmailPerPage;
  log::Info(r.prefix, "seqFromX", n > page ? n - page : 1, " seqToX", n);
  const std::size_t from = n > page + 1 ? n - page : 0;
  out.uids.assign(uids.begin() + static_cast<std::ptrdiff_t>(from), uids.end());
  const auto marks = internal::ReadFolderMarks(folder.Id);
  auto held = store::GetAllQvxEmailTotal(
      {{"FolderId", store::Value(folder.Id)}, {"QvxUserId", store::Value(store::CurrentQvxUserId())}});
  const bool holds_copies = held && *held > 0;
  if (marks.resume_uid != 0) {
    // A range that was cut short: everything from its lower end that is not stored yet.
    const auto stored = StoredUids(r.account.Id, folder.Id);
    out.uids.clear();
    for (auto u : uids) {
      if (u >= marks.resume_uid && !std::binary_search(stored.begin(), stored.end(), u)) out.uids.push_back(u);
    }
    log::Info(r.prefix, "resuming uid range from", marks.resume_uid);
    out.uid_range = true;
    out.take_last_uid = status.UidNext;
  } else if (holds_copies && status.UidNext != folder.LastUid) {
    out.take_last_uid = status.UidNext;
    const std::uint32_t m = store::GetQvxEmailMaxUid(r.account.Id, folder.Id);
    if (status.UidNext > m + 1) {
      log::Info(r.prefix, "use uid range...", m + 1, status.UidNext);
      out.uids.clear();
      for (auto u : uids) {
        if (u > m && u < status.UidNext) out.uids.push_back(u);
      }
      out.uid_range = true;
      (void)internal::WriteResumeUid(folder.Id, m + 1);
    }
  }
  return out;
}

// A page: positions seq_from to seq_to of the undeleted messages (the end cut to the list).
Selection SelectPage(const FolderRun& r, const std::vector<std::uint32_t>& uids, std::uint32_t seq_from,
                     std::uint32_t seq_to) {
  Selection out;
  const std::size_t n = uids.size();
  if (n == 1) {
    out.uids = uids;
    return out;
  }
  std::uint32_t to = seq_to;
  if (to > n) {
    log::Error(r.prefix, "paginate seqTo is out of range...");
    to = static_cast<std::uint32_t>(n);
  }
  if (seq_from >= 1 && seq_from <= to) out.uids.assign(uids.begin() + (seq_from - 1), uids.begin() + to);
  log::Info(r.prefix, "paginate seqFrom", seq_from);
  log::Info(r.prefix, "paginate seqTo", to);
  return out;
}

// What one run asks of each folder.
struct RunRequest {
  std::uint32_t seq_from = 0;
  std::uint32_t seq_to = 0;
  bool first_batch = false;
  bool prefetch_next_emails = false;
  bool fetch_headers_only = false;
  bool start_download_in_background = false;
};

// The header pass, the background request for the new copies and the body pass over the
// selection. Returns false when the connection broke.
bool FetchSelection(ImapConnection& conn, FolderRun& r, const std::vector<std::uint32_t>& selection,
                    const RunRequest& run) {
  const store::EmailAccount& account = r.account;
  const store::EmailFolder& folder = r.folder;
  log::Info(r.prefix, "Requesting imap for ", selection.size(), " messages in the folder ");
  const auto t0 = Clock::now();
  std::size_t returned = 0;
  bool alive = FetchInChunks(conn, r, selection, kHeaderChunk, {"UID", "FLAGS", "ENVELOPE", "BODY.PEEK[HEADER]"},
                             "uid fetches error", HeaderMessage, returned);
  log::Info(r.prefix, "Imap returned ", returned, " messages");
  log::Info(r.prefix, "Imap email fetch :: took", MillisSince(t0), "ms");
  log::Info(r.prefix, "processing imap messages :: took", MillisSince(t0), "ms");

  if (run.start_download_in_background && !r.new_copies.empty()) {
    const auto t1 = Clock::now();
    log::Info(r.prefix, "startDownloadInBackground is not implemented by background task.", r.new_copies.size());
    jobs::QueueHeaderDownload(account.EmailAccountQvxUserId, account.Id, folder.Id, r.new_copies);
    log::Info(r.prefix, "PublishPendingEmailHeaderDownloadProcess :: took", MillisSince(t1), "ms");
  }
  log::Info(r.prefix, "len(notDownloadedUids)", r.not_downloaded.size());
  if (alive && !run.fetch_headers_only && !r.not_downloaded.empty()) {
    std::vector<std::uint32_t> bodies = r.not_downloaded;
    std::sort(bodies.begin(), bodies.end());
    bodies.erase(std::unique(bodies.begin(), bodies.end()), bodies.end());
    log::Info(r.prefix, "Requesting imap for ", bodies.size(), " messages full body in the folder ");
    const auto t2 = Clock::now();
    std::size_t got = 0;
    alive = FetchInChunks(conn, r, bodies, kBodyChunk, {"UID", "FLAGS", "ENVELOPE", "BODY.PEEK[]"},
                          "imap UidFetch error messages full body in the folder ", BodyMessage, got);
    log::Info(r.prefix, "Imap returned ", got, " messages with body");
    log::Info(r.prefix, "Imap emails body fetch :: took", MillisSince(t2), "ms");
  }
  log::Info(r.prefix, "Done!");
  return alive;
}

// One folder of a run: its selection fetched and stored, its marks and counts kept, and its
// update announced. Returns false when the connection broke (the other folders wait).
bool SyncFolder(ImapConnection& conn, FolderRun& r, store::EmailFolder& folder, const RunRequest& run) {
  const store::EmailAccount& account = r.account;
  log::Info(r.prefix, "Reading ..", folder.FullName);
  auto status = conn->Examine(folder.FullName);
  if (!status) {
    log::Error(r.prefix, "Folder selection error", status.error(), "imapClient State", static_cast<int>(conn->State()));
    return true;
  }
  internal::CheckUidValidity(account, folder, status->UidValidity, r.prefix);
  log::Info(r.prefix, "mbox.Messages", status->Messages);
  if (status->Messages == 0) {
    log::Error(r.prefix, "No Message in this folder");
    return true;
  }
  auto uids = UndeletedUids(conn, r);
  if (!uids) return true;
  const std::size_t n = uids->size();

  const Selection selection =
      run.first_batch ? SelectFirstBatch(r, *status, *uids) : SelectPage(r, *uids, run.seq_from, run.seq_to);
  if (folder.MailCount != n) {
    folder.MailCount = static_cast<std::uint32_t>(n);
    (void)internal::UpdateFields(folder, {"MailCount"});
  }

  bool alive = true;
  if (selection.uids.empty()) {
    log::Info(r.prefix, "Don't need to fetch any email.");
  } else {
    alive = FetchSelection(conn, r, selection.uids, run);
  }
  // The range is stored: only now may the next run start above it.
  if (alive && selection.take_last_uid != 0) {
    if (selection.uid_range) (void)internal::WriteResumeUid(folder.Id, 0);
    folder.LastUid = selection.take_last_uid;
    (void)internal::UpdateFields(folder, {"LastUid"});
  }
  if (run.prefetch_next_emails) StartPrefetch(r.services, account, folder, folder.MailCount);
  store::Announce(store::FolderConversationTotalChanged{account.Id, folder});
  return alive;
}

}  // namespace

base::Status SyncEmails(const SyncServices& services, const store::EmailAccount& account_in,
                        const store::EmailSettings& settings, const std::vector<store::EmailFolder>& folders,
                        const SyncEmailsOptions& options) {
  const std::uint32_t seq_from = options.seq_from;
  const std::uint32_t seq_to = options.seq_to;
  const bool prefetch_next_emails = options.prefetch_next_emails;
  const bool fetch_headers_only = options.fetch_headers_only;
  const bool start_download_in_background = options.start_download_in_background;
  if (folders.empty()) {
    log::Error("SyncEmails.Execute empty folders error");
    return base::MakeError("Empty folders");
  }
  auto account = store::GetEmailAccountById(account_in.Id);
  if (!account || account->EmailAccountEnabled == 0) return base::MakeError("Email account is not enabled.");
  const std::string dir = base::JoinPath(base::GetRuntimeKey("qvx_mail_dir"), account->GetEmailDir());
  if (auto s = base::MakeDirs(dir); !s) log::Error("SyncEmails mail folder", s.error());
  auto user = store::GetQvxUserByQvxId(account->EmailAccountQvxUserId);
  if (!user) return base::MakeError("User does not exist");

  const std::string head = "SyncEmails.Execute[" + settings.IncomingUsername + "] folder: " + folders.front().FullName;
  log::Info("SyncEmails.Execute for", settings.IncomingUsername, "folder ", folders.front().FullName,
            "prefetchNextEmails", prefetch_next_emails, "fetchHeadersOnly", fetch_headers_only,
            "startDownloadInBackground", start_download_in_background);
  log::Info("ConversationViewEnabled", account->ConversationViewEnabled);
  log::Info("Current active account:", account->EmailAccountEmail);
  log::Info("Invoking imapConnectionPool.Get()");
  auto conn = BorrowImapConnection(services, head, account->Id);
  if (!conn) {
    log::Error(head, "GetImapConnection error", conn.error());
    return conn.error();
  }
  const RunRequest run{.seq_from = seq_from,
                       .seq_to = seq_to,
                       .first_batch = seq_from == 0 && seq_to == 0,
                       .prefetch_next_emails = prefetch_next_emails,
                       .fetch_headers_only = fetch_headers_only,
                       .start_download_in_background = start_download_in_background};
  log::Info("firstBatchFetch", run.first_batch);
  internal::Announcer announcer;
  for (const auto& passed : folders) {
    if (passed.Restricted == 1) continue;
    store::EmailFolder folder = passed;
    FolderRun r{*account,
                settings,
                *user,
                folder,
                account->EmailAccountEmail + " folder: [" + folder.FullName + "]-> ",
                run.first_batch,
                account->ConversationViewEnabled,
                base::Config().EmailPerPage,
                {},
                {},
                {},
                {},
                announcer,
                services};
    if (!SyncFolder(*conn, r, folder, run)) break;  // the connection is gone; the other folders wait for the next run
  }

  const auto user_id = account->EmailAccountQvxUserId;
  const auto account_id = account->Id;
  internal::RunTask([user_id, account_id, folders] { jobs::QueueEmailSyncRequest(user_id, account_id, folders); });
  (void)conn->Close();
  return {};
}

}  // namespace qvx::sync
