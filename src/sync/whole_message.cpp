// Whole-message download: the raw text of a fetched message becomes part files, a complete
// content record, attachment and participant rows, and a downloaded copy.
#include <tuple>

#include "base/log.hpp"
#include "base/text.hpp"
#include "keys/signature_check.hpp"
#include "mime/header_text.hpp"
#include "session/events.hpp"
#include "store/changes.hpp"
#include "store/db.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/group_flags.hpp"
#include "sync/intake.hpp"
#include "sync/internal.hpp"
#include "sync/message_internal.hpp"
#include "sync/messages.hpp"
#include "sync/sync.hpp"

namespace qvx::sync {

namespace log = base::log;
using store::QvxEmail;

namespace internal {

namespace {
// (display name, address) of the last From value.
std::pair<std::string, std::string> LastSender(const mime::ParsedMessage& message) {
  std::string from;
  for (const auto& [name, value] : message.headers) {
    if (base::ToLower(name) == "from") from = value;
  }
  return SenderOf(from);
}
}  // namespace

std::optional<VerifyOutcome> CheckSignature(const store::QvxUser& user, const mime::ParsedMessage& message) {
  auto signed_text = SignedTextOf(message);
  if (!signed_text) return std::nullopt;
  const auto sender = LastSender(message).second;
  // Other clients send multipart/signed, whose signature covers the whole first body part
  // with its MIME headers; the text forms of the body follow.
  if (!signed_text->signed_part.empty()) {
    auto outcome = keys::RetryVerifySignedMessage(user, signed_text->signed_part, signed_text->signature, sender);
    if (outcome.verified || outcome.retry_later) return outcome;
  }
  return keys::RetryVerifySignedMessage(user, signed_text->text, signed_text->signature, sender);
}

std::optional<VerifyOutcome> CheckFetchedSignature(const store::QvxUser& user, const net::imap::Message& message,
                                                   const std::string& raw) {
  const std::string* section = message.Section("");
  if (!section) return std::nullopt;
  auto parsed = ReadEnvelopeWithRetry(section->empty() ? raw : *section);
  if (!parsed) return std::nullopt;
  return CheckSignature(user, *parsed);
}

bool StoredUidsStale(const store::EmailAccount& account, store::EmailFolder& folder, std::uint32_t validity,
                     const std::string& prefix) {
  const std::uint32_t stored = ReadFolderMarks(folder.Id).uid_validity;
  // Unknown on either side: nothing to compare, as synchronisation does.
  if (validity == 0 || stored == 0 || stored == validity) return false;
  CheckUidValidity(account, folder, validity, prefix);
  return true;
}

namespace {

// What the whole text tells of the message's signature: checked before the writes began; a
// message nobody checked is left for the check when it is opened, as after a failed key
// look-up.
struct SignatureMarks {
  int is_signed = 0;
  int is_verified = 0;
  int retried = 0;
};

SignatureMarks SignatureMarksOf(const EmailPartsResult& parts, const std::optional<VerifyOutcome>& signature) {
  SignatureMarks marks;
  if (parts.SignatureFilePath.empty()) return marks;
  const VerifyOutcome outcome = signature.value_or(VerifyOutcome{.verified = false, .retry_later = true});
  marks.is_signed = 1;
  marks.is_verified = outcome.verified ? 1 : 0;
  marks.retried = outcome.verified || outcome.retry_later ? 0 : 1;
  return marks;
}

// The copy as downloaded, with the server's flags.
QvxEmail SaveDownloadedCopy(const QvxEmail& copy_in, const net::imap::Message& message) {
  const std::vector<std::string> flags = message.Flags.value_or(std::vector<std::string>{});
  QvxEmail copy = copy_in;
  copy.IsDownloaded = 1;
  copy.IsRead = GetEmailReadStatus(flags);
  copy.IsFlagged = HasFlag(flags, "\\Flagged") ? 1 : 0;
  copy.IsDeleted = HasFlag(flags, "\\Deleted") ? 1 : 0;
  (void)UpdateFields(copy, {"IsDownloaded", "IsRead", "IsFlagged", "IsDeleted"});
  return copy;
}

// What the whole text gave, written to the content record.
struct DownloadedContent {
  std::string display, address, verify_code;
  bool has_attachments = false;
  SignatureMarks signature;
};

void SaveDownloadedContent(store::QvxEmailData& d, const EmailPartsResult& parts, const DownloadedContent& got) {
  d.FromEmailAddress = got.address;
  d.FromPersonalString = got.display;
  d.IsDownloaded = 1;
  d.PlainTextMessageFileName = parts.TextFilePath;
  d.HtmlMessageFileName = parts.HtmlFilePath;
  d.HasAttachments = got.has_attachments ? 1 : 0;
  d.EncryptedDataFileName = parts.EncryptedFilePath;
  d.PasswordDataFileName = parts.PasswordFilePath;
  d.SignatureDataFileName = parts.SignatureFilePath;
  d.IsSigned = got.signature.is_signed;
  d.IsVerified = got.signature.is_verified;
  d.VerificationRetried = got.signature.retried;
  d.QvxVerificationCode = got.verify_code;
  (void)UpdateFields(d, {"FromEmailAddress", "FromPersonalString", "IsDownloaded", "PlainTextMessageFileName",
                         "HtmlMessageFileName", "HasAttachments", "EncryptedDataFileName", "PasswordDataFileName",
                         "SignatureDataFileName", "IsSigned", "IsVerified", "VerificationRetried",
                         "QvxVerificationCode"});
}

// Who hears of the downloaded copy and what runs after the commit.
struct DownloadFollowUp {
  const store::QvxUser& user;
  const store::EmailAccount& account;
  bool push = false;
  std::string prefix;
};

// A message that did not come through the service: its attachments replace this account's
// rows, a verification code is handed on, and the copy is announced.
void FollowUpPlainDownload(const DownloadFollowUp& f, const QvxEmail& copy, const EmailPartsResult& parts,
                           const std::string& verify_code, AfterCommitSteps& after) {
  const bool view = f.account.ConversationViewEnabled;
  const store::QvxUser& user = f.user;
  // Only this account's rows: another account's copy of the same message keeps its own.
  (void)store::DeleteQvxEmailAttachmentsByMessageId(copy.EmailAccountId, user.QvxId, copy.MessageId);
  for (auto a : parts.Attachments) {
    a.EmailId = copy.Id;
    a.QvxUserId = user.QvxId;
    a.MessageId = copy.MessageId;
    a.EmailAccountId = copy.EmailAccountId;
    if (auto id = store::AddEmailAttachment(a); !id) log::Error(f.prefix, "Email attachmentErr", id.error());
  }
  if (!verify_code.empty()) after.calls.push_back([user, verify_code] { VerifyAccountCode(user, verify_code); });
  if (!f.push) return;
  after.announcements.push_back([view, copy] {
    if (view) {
      store::Announce(store::ConversationAdded{copy.ConversationID, copy.FolderId});
      return;
    }
    auto again = store::GetQvxEmailById(copy.Id);
    if (!again) return;
    if (!store::GetQvxEmailDataByMessageId(again->EmailAccountId, again->MessageId)) return;
    store::Announce(store::EmailAdded{again->Id});
  });
}

// A message that came through the service and is not reported yet: reported after the commit.
void FollowUpUnreportedRelayed(const SyncServices& services, const DownloadFollowUp& f, const QvxEmail& copy,
                               const store::QvxEmailData& saved, AfterCommitSteps& after) {
  const bool view = f.account.ConversationViewEnabled;
  after.calls.push_back([sync_with_api = services.SyncWithAPI, copy, prefix = f.prefix] {
    QvxEmail row = copy;
    if (auto s = sync_with_api(row); !s) {
      log::Error(prefix, "SyncWithAPI failed for ", copy.QvxMessageId, s.error());
    }
  });
  if (!f.push) return;
  after.announcements.push_back([view, id = copy.Id, saved] {
    auto again = store::GetQvxEmailById(id);
    if (!again) return;
    if (view) {
      store::Announce(store::ConversationAdded{again->ConversationID, again->FolderId});
    } else {
      store::Announce(store::EmailStatusChanged{*again, saved});
    }
  });
}

}  // namespace

base::Status DownloadPendingEmailWith(const SyncServices& services, const store::QvxUser& user, const QvxEmail& copy_in,
                                      const net::imap::Message& message, bool push, const store::EmailAccount& account,
                                      const std::string& raw_in, const std::string& log_prefix,
                                      const std::optional<VerifyOutcome>& signature, AfterCommitSteps& after) {
  log::Info(log_prefix, "DownloadPendingEmail.Exec..", copy_in.Id, copy_in.Identifier);
  const std::string prefix =
      log_prefix.empty() ? std::string("From DownloadPendingEmail ") : "DownloadPendingEmail.. " + log_prefix;
  auto data = store::GetQvxEmailDataByMessageId(copy_in.EmailAccountId, copy_in.MessageId);
  if (!data) {
    log::Info(prefix, "qvxEmailData is null");
    return base::MakeError("qvxEmailData not found");
  }
  const std::string* section = message.Section("");
  if (!section) {
    log::Error(prefix, "Server didn't returned message body");
    return base::MakeError("Server didn't returned message body");
  }
  const std::string& raw = section->empty() ? raw_in : *section;
  auto parsed = ReadEnvelopeWithRetry(raw);
  if (!parsed) {
    log::Error(prefix, parsed.error());
    return parsed.error();
  }

  DownloadedContent got;
  // Sender: the last From value, decoded.
  std::tie(got.display, got.address) = LastSender(*parsed);
  got.verify_code = parsed->RawHeader("X-QVX-Verify");
  auto parts = ProcessEmailParts(*parsed, account.GetEmailDir(), data->Identifier, prefix);
  if (!parts.Attachments.empty()) log::Info(prefix, "email has attachment");
  got.has_attachments = !parts.Attachments.empty();
  if (!parts.EncryptedFilePath.empty()) {
    log::Warning(prefix, "Encrypted by quorVex");
    got.has_attachments = false;
  }
  got.signature = SignatureMarksOf(parts, signature);

  const QvxEmail copy = SaveDownloadedCopy(copy_in, message);
  SaveDownloadedContent(*data, parts, got);
  if (auto s = StoreEmailRecipientsFromEmailHeader(copy.MessageId, *parsed, prefix); !s) {
    log::Error(prefix, "StoreEmailRecipientsFromEmailHeader failed", s.error());
  }
  const DownloadFollowUp follow_up{user, account, push, prefix};
  if (copy.QvxMessageId.empty()) {
    FollowUpPlainDownload(follow_up, copy, parts, got.verify_code, after);
  } else if (copy.SynchedWithApi == 0) {
    FollowUpUnreportedRelayed(services, follow_up, copy, *data, after);
  }
  return {};
}

}  // namespace internal

base::Status DownloadPendingEmail(const SyncServices& services, const store::QvxUser& user, const QvxEmail& copy,
                                  const net::imap::Message& message, bool push, const store::EmailAccount& account,
                                  const std::string& raw, const std::string& log_prefix) {
  // Outside a transaction: the signature check first, the rows, then the service calls.
  const auto signature = internal::CheckFetchedSignature(user, message, raw);
  internal::AfterCommitSteps after;
  auto s = internal::DownloadPendingEmailWith(services, user, copy, message, push, account, raw, log_prefix, signature,
                                              after);
  for (const auto& call : after.calls) call();
  if (!after.announcements.empty()) {
    internal::RunTask([deferred = std::move(after.announcements)] {
      for (const auto& d : deferred) d();
    });
  }
  return s;
}

base::Result<QvxEmail> DownloadPendingEmailByImap(const SyncServices& services, const store::QvxUser& user,
                                                  const store::EmailAccount& account, const QvxEmail& copy_in,
                                                  bool push) {
  const std::string prefix = "DownloadPendingEmailByImap.Execute[" + account.EmailAccountEmail + "]";
  log::Info(prefix, copy_in.Id);
  QvxEmail copy = copy_in;
  auto data = store::GetQvxEmailDataByMessageId(account.Id, copy.MessageId);
  if (data && data->IsDownloaded == 1) {
    log::Info(prefix, "Already downloaded in separate folder.");
    copy.IsDownloaded = 1;
    (void)internal::UpdateFields(copy, {"IsDownloaded"});
    return copy;
  }
  auto folder = store::GetEmailFolderById(copy.FolderId);
  if (!folder) return folder.error();
  auto settings = store::GetEmailSettingsByEmailAccountId(account.Id);
  if (!settings) return settings.error();
  if (settings->IsAuthenticated == 0) return base::MakeError("Not authenticated");
  log::Info(prefix, "Invoking GetImapConnection");
  auto conn = BorrowImapConnection(services, prefix, account.Id);
  if (!conn) return conn.error();
  auto status = (*conn)->Examine(folder->FullName);
  if (!status) {
    log::Error(prefix, "Folder selection error", status.error());
    return status.error();
  }
  // The copy's UID belongs to the folder as it was: after a change of UIDVALIDITY it may name
  // another message. The folder starts afresh and the copy is answered as one the server no
  // longer has.
  if (internal::StoredUidsStale(account, *folder, status->UidValidity, prefix)) {
    (void)conn->Close();
    return copy_in;
  }
  if (status->Messages == 0) {
    log::Error(prefix, "No Message in this folder");
    return base::MakeError("No Message in this folder");
  }
  std::vector<net::imap::Message> messages;
  std::uint32_t uid = 0;
  try {
    uid = static_cast<std::uint32_t>(std::stoul(copy.UniqueIdentifier));
  } catch (...) {
    uid = 0;
  }
  if (uid != 0) {
    auto st = (*conn)->UidFetch(net::imap::SeqSet::Of({uid}), {"UID", "FLAGS", "BODY.PEEK[]"},
                                [&](net::imap::Message m) { messages.push_back(std::move(m)); });
    if (!st) log::Info(prefix, "full mail download error", st.error());
  }
  (void)conn->Close();
  const std::string caller = account.EmailAccountEmail + " folder: [" + folder->FullName + "]-> ";
  internal::Deferred deferred;
  for (const auto& m : messages) {
    // The signature check and the service calls stay outside the transaction: a slow service
    // must not keep every other writer of the process waiting.
    const auto signature = data ? internal::CheckFetchedSignature(user, m, "") : std::nullopt;
    internal::AfterCommitSteps after;
    base::Status result;
    auto s = store::InTransaction([&] {
      result = internal::DownloadPendingEmailWith(services, user, copy, m, push, account, "", caller, signature, after);
      return base::Status{};
    });
    if (s) {
      for (const auto& call : after.calls) call();
      for (auto& d : after.announcements) deferred.push_back(std::move(d));
    }
    if (s && !result) s = result;
    if (!s) log::Error(prefix, "Storing downloaded imap mail error", s.error());
  }
  for (const auto& d : deferred) d();
  return store::GetQvxEmailById(copy.Id);
}

}  // namespace qvx::sync
