/*
 * Brings the encrypted messages that the service lists as received into the signed-in user's IMAP
 * inboxes. One run lists the items, matches them to accounts by lower-cased address, prepares them
 * all (details, files, rows), and then appends and reports mailbox by mailbox. The local row
 * carries progress between runs: an item whose row exists without being marked as processed is
 * looked for in INBOX before it is appended, so an interrupted run leaves no second copy. RowLock
 * is held around the row writes and released before network calls.
 */
#include "relay/intake.hpp"

#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/config.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "mime/message_writer.hpp"
#include "net/download.hpp"
#include "reading/events.hpp"
#include "relay/row_lock.hpp"
#include "sending/outbox.hpp"
#include "service/json_codec.hpp"
#include "service/mail_api.hpp"
#include "service/signin_tokens.hpp"
#include "service/transport.hpp"
#include "store/current_signin.hpp"
#include "store/qvx_user.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_data.hpp"
#include "store/folder.hpp"
#include "store/recipient.hpp"
#include "store/relay_state.hpp"
#include "sync/sync.hpp"

namespace qvx::relay {

namespace log = base::log;

namespace {

// `inbox` gives new rows their folder id; the append itself goes to "INBOX" by name.
struct Mailbox {
  store::EmailAccountWithDetails account;
  store::EmailFolder inbox;
};

// All that the append phase needs, so it fetches no details again. `row` must already have its
// database id, because Report stores the delivery under it.
struct Prepared {
  mime::Message message;
  service::EncryptedEmailDetails details;
  store::QvxEmail row;
  bool known = false;  // the row existed before this intake: the server may hold it already
};

// Read anew for each service call instead of being held through the intake, since any call may
// hand back a renewed access token. Without a sign-in both tokens are empty.
service::TokenPair Tokens() {
  auto token = store::GetCurrentSignin().token;
  if (!token) return {};
  return {token->ServerToken, token->ServerRefreshToken};
}

// One message's details and its raw "time_sent" text (the Date keeps the service's zone).
struct Details {
  service::EncryptedEmailDetails value;
  std::string time_sent;
};

base::Result<Details> FetchDetails(const std::string& serial) {
  const auto tokens = Tokens();
  const std::string path = "encrypted_emails/" + base::PathEscape(serial);
  const service::ApiResult r = service::ExecuteAuthJsonStringRetry("GET", path, tokens.Access, tokens.Refresh, "");
  // Done before the outcome is looked at, so a renewed token is not lost when the request itself
  // fails.
  service::KeepRenewed(r.NewAccessToken);
  if (!r.Error.empty() || r.StatusCode != 200) {
    log::LogApiResponse("error", "GET", "/encrypted_emails/" + serial, r.Error, r.StatusCode);
    return base::MakeError("/encrypted_emails/:serial_num api error");
  }
  log::LogApiResponse("success", "GET", "/encrypted_emails/" + serial, "", 200);
  Details d;
  d.value = service::Decode<service::EncryptedEmailDetails>(r.Response);
  // The answer is parsed a second time because the decoded time is used as Unix seconds, which
  // carry no zone. If "time_sent" is missing or is no string, the text stays empty and so does the
  // date built from it.
  const auto raw = service::ParseLenient(r.Response);
  if (raw.is_object() && raw.contains("time_sent") && raw["time_sent"].is_string()) {
    d.time_sent = raw["time_sent"].get<std::string>();
  }
  return d;
}

mime::Message BuildMessage(const Details& d, const std::string& message_id) {
  const auto& v = d.value;
  mime::Message m;
  m.Subject = v.Subject;
  m.From = {v.Sender.Name, v.Sender.Email};
  for (const auto& r : v.Recipients.To) m.To.push_back(r.Email);
  for (const auto& r : v.Recipients.Cc) m.Cc.push_back(r.Email);
  for (const auto& r : v.Recipients.Bcc) m.Bcc.push_back(r.Email);
  m.IsEncrypted = true;
  m.EncryptedParts = v.Message.Body;
  m.MessageId = message_id;
  // HoldsSerial searches for this header by name. Renaming it in one place only would make a
  // repeated intake miss the message and append it again.
  m.AdditionalHeaders["QVX-Message-ID"] = v.SerialNum;
  m.HardcodedSentTime = ServiceDateText(d.time_sent);
  return m;
}

// The stored password file as the appended message's attachment part.
void AttachPasswordFile(mime::Message& m, std::string data) {
  mime::Attachment a;
  a.Filename = "message2.enc";
  a.DisplayName = "message2.enc";
  a.XAttachmentId = base::CreateAttachmentId(false);
  a.Data = std::move(data);
  m.PasswordAttachment = std::move(a);
  // Reverses the flag BuildMessage set, so this must run after it: the message now counts as
  // encrypted with a password, not to keys.
  m.IsEncrypted = false;
  m.IsSymmetricEncrypted = true;
}

// The first intake of a message: files, then both rows in one transaction.
base::Result<Prepared> FirstIntake(std::int64_t user_id, const Mailbox& box, const Details& d) {
  const auto& v = d.value;
  Prepared p;
  p.details = v;
  // The same cleaned id goes into the message, the row and the data row. A later run rebuilds the
  // message under it and finds the password file through it.
  const std::string message_id = base::CleanMessageId(base::GenerateMessageId(v.Sender.Email));
  p.message = BuildMessage(d, message_id);

  store::QvxEmailData data;
  // This also names the folder below, so each attempt writes into a folder of its own.
  data.Identifier = base::NewUniqueId();
  // The account's own spelling of the address names the folder.
  const std::string folder = base::JoinPath(
      base::JoinPath(base::GetRuntimeKey("qvx_mail_dir"), base::Md5Hex(box.account.EmailAccountEmail, true)),
      base::JoinPath("attachment", data.Identifier));
  // From here to the transaction a failure returns before any row exists, so the next intake
  // treats the message as new and starts over.
  if (auto st = base::MakeDirs(folder); !st) return st.error();
  const std::string encrypted = base::JoinPath(folder, "encrypted.asc");
  if (auto st = base::WriteFileAtomic(encrypted, v.Message.Body); !st) return st.error();
  // The field holds a remote location, not the bytes. The file is saved first and read back, so
  // the message carries what is on disk, and PasswordDataFileName is set only once both steps
  // worked. An empty name means that there is no password file.
  if (!v.Message.PasswordAttachment.empty()) {
    log::Info("qvx message has password attachment");
    const std::string password = base::JoinPath(folder, "message2.enc");
    if (auto st = net::SaveRemoteFile(password, v.Message.PasswordAttachment); !st) {
      log::Error("Password file save failed for message", v.SerialNum, st.error().message);
      return st.error();
    }
    auto bytes = base::ReadFile(password);
    if (!bytes) {
      log::Error("password attachment read error", bytes.error().message);
      return bytes.error();
    }
    AttachPasswordFile(p.message, std::move(*bytes));
    data.PasswordDataFileName = password;
  }

  const std::int64_t sent = v.TimeSent.Unix;
  const std::int64_t expires = v.ExpirationTime.Unix;
  // The row's identifier is separate from data.Identifier; what the two rows share is the
  // Message-ID and the service's serial number.
  store::QvxEmail row = sending::NewCopyRow({base::NewUniqueId(), box.inbox.Id, box.account.Id, user_id, v.Subject,
                                            v.Sender.Name, v.Sender.Email, sent, message_id});
  row.QvxMessageId = v.SerialNum;
  row.NonQvxStatus = v.Status;
  row.ExpiresAt = expires;
  data.EmailAccountId = box.account.Id;
  data.MessageId = message_id;
  data.QvxMessageId = v.SerialNum;
  data.Subject = v.Subject;
  // A sender without a name is shown by address.
  data.FromPersonalString = v.Sender.Name.empty() ? v.Sender.Email : v.Sender.Name;
  data.FromEmailAddress = v.Sender.Email;
  data.ToEmailAddress = v.Mailbox.Email;
  data.TimeSent = sent;
  data.QvxUserId = user_id;
  data.ContentType = "multipart/encrypted;";
  data.EncryptedDataFileName = encrypted;
  data.ExpiresAt = expires;
  {
    std::lock_guard lock(RowLock());
    auto st = store::InTransaction([&]() -> base::Status {
      auto id = store::AddQvxEmail(row);
      if (!id) return id.error();
      // Written through the reference capture: the broadcast below and, later, Report need the new
      // id.
      row.Id = *id;
      auto data_id = store::AddQvxEmailData(data);
      if (!data_id) return data_id.error();
      log::Info("PushEncryptedEmailToImap.Exec", "qvxEmailDataInsertId", *data_id);
      return {};
    });
    if (!st) return st.error();
    // Runs after the transaction but under the same lock. It returns no status, so a participant
    // that cannot be stored does not undo the intake.
    SyncEncryptedEmailAllRecipients(row.Id, message_id, v);
  }
  // In the conversation view the new row belongs to no conversation yet: nothing to show.
  if (!box.account.ConversationViewEnabled) reading::BroadcastSingleEmail(row.Id);
  p.row = row;
  return p;
}

// One list item; nothing when there is nothing to append.
base::Result<std::optional<Prepared>> PrepareEncryptedEmailForImap(std::int64_t user_id, const Mailbox& box,
                                                                   const std::string& serial) {
  log::Info("PushEncryptedEmailToImap.Exec", user_id);
  // Looked up by user and account as well as serial, so a message relayed to two of the user's
  // mailboxes gets a row in each.
  store::ListQuery q;
  q.query = {{"QvxMessageId", store::Value(serial)},
             {"QvxUserId", store::Value(user_id)},
             {"EmailAccountId", store::Value(box.account.Id)}};
  q.limit = 1;
  auto rows = store::GetAllQvxEmail(q);
  if (!rows) {
    log::Error("db error", rows.error().message);
    return rows.error();
  }
  std::optional<store::QvxEmail> found;
  if (!rows->empty()) {
    found = rows->front();
    log::Info("Email exists", serial);
    // The caller skips an item on an error just as on an empty result, so this ends the item
    // before its details are fetched.
    if (found->SynchedWithApi == 1) return base::MakeError("Email was processed already.");
  }
  auto details = FetchDetails(serial);
  if (!details) return details.error();
  // Three cases remain: no row leads to a first intake; a row with an ImapSynchId of 1 or more
  // only has its records completed; another row has its message built again.
  if (!found) {
    auto first = FirstIntake(user_id, box, *details);
    if (!first) return first.error();
    return std::optional<Prepared>(std::move(*first));
  }
  if (found->ImapSynchId >= 1) {
    // Known to the service as delivered but not recorded as reported.
    std::lock_guard lock(RowLock());
    SyncEncryptedEmailAllRecipients(found->Id, found->MessageId, details->value);
    (void)store::MarkCopySynchedWithApi(found->Id);
    // Not a failure: the error tells the caller that there is nothing to append.
    return base::MakeError("Email was processed already.");
  }
  // Built again under the row's own Message-ID, with the password file it stored.
  Prepared p;
  p.details = details->value;
  p.row = *found;
  // Makes AppendAndReport search INBOX first, since an earlier run may have appended the message
  // and stopped before its report was stored.
  p.known = true;
  p.message = BuildMessage(*details, found->MessageId);
  if (auto data = store::GetQvxEmailDataByMessageId(found->EmailAccountId, found->MessageId);
      data.ok() && !data->PasswordDataFileName.empty()) {
    if (auto bytes = base::ReadFile(data->PasswordDataFileName); bytes.ok()) AttachPasswordFile(p.message, std::move(*bytes));
  }
  return std::optional<Prepared>(std::move(p));
}

// Whether the selected mailbox holds a message whose "QVX-Message-ID" is exactly `serial`
// (SEARCH matches substrings).
base::Result<bool> HoldsSerial(net::imap::ImapClient& client, const std::string& serial) {
  // The search narrows the candidates and the fetched header decides. For serial "12" the server
  // may also return a message with "QVX-Message-ID: 123"; the text after the colon trims to "123",
  // differs from "12", and the result stays false.
  net::imap::SearchCriteria c;
  c.Header = {{"QVX-Message-ID", serial}};
  auto uids = client.UidSearch(c);
  if (!uids) return uids.error();
  if (uids->empty()) return false;
  bool exact = false;
  const std::string section = "HEADER.FIELDS (QVX-MESSAGE-ID)";
  // PEEK reads the header without setting the \Seen flag, so the check does not mark the user's
  // mail as read.
  auto st = client.UidFetch(net::imap::SeqSet::Of(*uids), {"UID", "BODY.PEEK[" + section + "]"},
                            [&](net::imap::Message m) {
                              const std::string* header = m.Section(section);
                              if (!header) return;
                              const auto colon = header->find(':');
                              if (colon == std::string::npos) return;
                              if (base::TrimSpace(header->substr(colon + 1)) == serial) exact = true;
                            });
  if (!st) return st.error();
  return exact;
}

// The service is told first and the row is marked afterwards. If the service call fails, the row
// stays unmarked, and the next intake finds the message in INBOX and only reports it. The lock is
// taken after the call so that other row writers do not wait on the network.
void Report(const Prepared& p) {
  auto reported = service::UpdateEncryptedEmail(Tokens(), p.details.SerialNum, p.details.Mailbox.Email);
  service::KeepRenewed(reported.Renewed);
  if (!reported.Ok) return;  // the next intake takes the item again
  std::lock_guard lock(RowLock());
  auto st = store::SaveReportedRelayedDelivery(p.row.Id, p.details.Id, p.details.ExpirationTime.Unix);
  if (!st) log::Error("storing the reported delivery failed", p.row.Id, st.error().message);
}

// Appends and reports message by message: a report never waits on another message's APPEND.
void AppendAndReport(const sync::SyncServices& services, const Mailbox& box, const std::vector<Prepared>& prepared) {
  const std::string prefix = "CopyEmailsToImapFolder.Execute[" + box.account.EmailAccountEmail + "]";
  auto conn = sync::BorrowImapConnection(services, prefix, box.account.Id);
  if (!conn) {
    log::Info("failed ", conn.error().message);
    return;
  }
  // One borrowed connection, with INBOX selected once, serves the whole batch; HoldsSerial
  // searches in this selected mailbox.
  if (auto st = (*conn)->Select("INBOX", false); !st) {
    log::Info("failed ", st.error().message);
    return;
  }
  for (auto p : prepared) {
    if (p.known) {
      auto there = HoldsSerial(**conn, p.details.SerialNum);
      // A failed search must not count as "not there", or the append below could add a second
      // copy. Any failure ends the batch for this mailbox; the remaining messages already have
      // rows, so the next intake takes them as known.
      if (!there) {
        log::Info("failed ", there.error().message);
        return;
      }
      if (*there) {
        Report(p);
        continue;
      }
    }
    // The present time goes to APPEND, while the service's sent time is inside the rendered
    // message.
    auto appended = (*conn)->Append("INBOX", {}, base::NowUnix(), p.message.Render());
    if (!appended) {
      log::Error("Storing email to imap error");
      log::Info("failed ", appended.error().message);
      return;
    }
    Report(p);
  }
  log::Info("success");
}

}  // namespace

// A text that cannot be parsed gives an empty string. As an example, a time of 23:30:00+05:30 is
// 18:00:00 in UTC; the offset of 330 minutes is added back, so the result reads 23:30:00 +0530.
std::string ServiceDateText(const std::string& rfc3339) {
  const auto unix_time = base::ParseRfc3339(rfc3339);
  if (!unix_time) return "";
  // The zone as written: "Z", or "+hh:mm" / "-hh:mm" at the end.
  int offset_minutes = 0;
  const std::size_t n = rfc3339.size();
  auto digit = [&](std::size_t i) { return rfc3339[i] >= '0' && rfc3339[i] <= '9'; };
  // The length test comes first, so no index falls before the start. In "+05:30" the sign sits at
  // n-6, the hours at n-5, the colon at n-3 and the minutes at n-2. Another ending, such as "Z",
  // keeps the offset at zero.
  if (n >= 6 && (rfc3339[n - 6] == '+' || rfc3339[n - 6] == '-') && rfc3339[n - 3] == ':' && digit(n - 5) &&
      digit(n - 4) && digit(n - 2) && digit(n - 1)) {
    auto two = [&](std::size_t i) { return (rfc3339[i] - '0') * 10 + (rfc3339[i + 1] - '0'); };
    offset_minutes = two(n - 5) * 60 + two(n - 2);
    if (rfc3339[n - 6] == '-') offset_minutes = -offset_minutes;
  }
  // Shifting the seconds and then splitting them as UTC gives the wall clock of the written zone,
  // whatever zone this machine is set to.
  const std::time_t local = static_cast<std::time_t>(*unix_time + offset_minutes * 60);
  std::tm tm{};
  gmtime_r(&local, &tm);
  // The date format wants English names, which these tables give in any locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Hours and minutes are taken from the absolute value, with the sign printed apart: -210 becomes
  // 3 and 30, printed as "-0330". Dividing -210 itself would give two negative parts.
  const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

void SyncEncryptedEmailAllRecipients(std::int64_t, const std::string& message_id,
                                     const service::EncryptedEmailDetails& details) {
  // A participant whose user row cannot be made is skipped and the others still go in. The key
  // stored here is the one GetEmailRecipientInfoFromEmailsPublicKeyHash falls back on when this
  // message is replied to.
  auto add = [&](const std::string& address, const std::string& name, const char* role, const std::string& key) {
    auto user = store::FirstOrCreateEmailUser(0, address, name);
    if (!user) return;
    store::RecipientEmail r;
    r.MessageId = message_id;
    r.EmailUserId = user->Id;
    r.RecipientType = role;
    r.PublicKeyContent = key;
    (void)store::CreateOrUpdateRecipientEmail(r);
  };
  add(details.Sender.Email, details.Sender.Name, "From", details.Sender.PublicKey);
  for (const auto& r : details.Recipients.To) add(r.Email, r.Name, "To", r.PublicKey);
  for (const auto& r : details.Recipients.Cc) add(r.Email, r.Name, "Cc", r.PublicKey);
  for (const auto& r : details.Recipients.Bcc) add(r.Email, r.Name, "Bcc", r.PublicKey);
}

void SynchEncryptedEmailsWithImap(const sync::SyncServices& services, std::int64_t requested_by) {
  log::Info("SynchEncryptedEmailsWithImap", requested_by);
  // The intake is the signed-in user's, whoever asked: everything below is read and written
  // for that user, with that user's service tokens.
  const std::int64_t user_id = store::CurrentQvxUserId();
  // The id must be positive and also belong to a stored user; otherwise the run ends before
  // calling the service. `requested_by` is only logged.
  if (user_id <= 0 || !store::GetQvxUserByQvxId(user_id).ok()) {
    log::Error("User is not logged in");
    return;
  }
  int status = 0;
  auto list = service::GetEncryptedEmails(Tokens(), status);
  service::KeepRenewed(list.Renewed);
  if (!list.ok()) {
    log::LogApiResponse("error", "GET", "/encrypted_emails", list.Error ? list.Error->Error : "", status);
    return;
  }
  log::LogApiResponse("success", "GET", "/encrypted_emails", "", 200);

  // The user's accounts by address, letter case aside; each with its first inbox.
  std::map<std::string, Mailbox> boxes;
  for (const auto& account : store::GetAllEmailAccountWithDetails(user_id, "")) {
    Mailbox box;
    box.account = account;
    const auto inboxes = store::GetEmailInboxFolders(account.Id);
    // An account without an inbox stays out of the map, so its items are passed over below.
    if (inboxes.empty()) continue;
    box.inbox = inboxes.front();
    // emplace keeps the first entry: of two accounts whose addresses differ only in letter case,
    // the later one is ignored.
    boxes.emplace(base::ToLower(account.EmailAccountEmail), std::move(box));
  }

  std::map<std::string, std::vector<Prepared>> prepared;
  for (const auto& item : *list.Value) {
    // Only items the service has received and does not yet count as delivered are taken.
    if (item.Status != "received" || item.ImapSynchId != 0) continue;
    auto box = boxes.find(base::ToLower(item.Mailbox.Email));
    if (box == boxes.end() || box->second.account.IsAuthenticated != 1) continue;
    log::Info("do processEncryptedEmail-> ", item.Id);
    auto one = PrepareEncryptedEmailForImap(user_id, box->second, item.SerialNum);
    // A failed item is dropped for this run alone; the loop goes on to the next one.
    if (!one || !*one) continue;
    // Filed under the map's own lower-cased key, so boxes.at() below finds each address.
    prepared[box->first].push_back(std::move(**one));
  }
  for (const auto& [address, messages] : prepared) AppendAndReport(services, boxes.at(address), messages);
  log::Info("completed");
}

}  // namespace qvx::relay
