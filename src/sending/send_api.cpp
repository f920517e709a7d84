// POST /api/emails/send: one route for plain, signed and encrypted mail and for drafts.
#include <chrono>
#include <mutex>
#include <set>
#include <stop_token>

#include "base/log.hpp"
#include "jobs/background.hpp"
#include "jobs/request_queues.hpp"
#include "keys/api_support.hpp"
#include "keys/passphrase.hpp"
#include "mime/header_text.hpp"
#include "mime/html/pretty_printer.hpp"
#include "sending/outbox.hpp"
#include "sending/send.hpp"
#include "sending/send_api.hpp"
#include "session/passphrase.hpp"
#include "session/request_account.hpp"
#include "session/web_session.hpp"
#include "store/account_settings.hpp"
#include "store/current_signin.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "store/email_attachment.hpp"
#include "store/email_data.hpp"
#include "store/pgp_key.hpp"
#include "store/qvx_user.hpp"
#include "store/reading_lookups.hpp"
#include "store/signature_attachment.hpp"
#include "web/error_answer.hpp"

namespace qvx::sending {

namespace log = base::log;
using base::ErrorKind;
using namespace std::chrono_literals;

namespace {

// Gives 0 for empty text, for more than 18 characters and for anything but digits after an
// optional minus. Eighteen digits stay below the int64 limit of about 9.2e18, so the
// multiplication cannot overflow. "-12" builds 1, then 12, and returns -12, while "+5" gives 0.
std::int64_t IntField(const web::Request& req, std::string_view name) {
  const std::string v = req.Input(name);
  if (v.empty() || v.size() > 18) return 0;
  std::int64_t out = 0;
  bool negative = v[0] == '-';
  for (std::size_t i = negative ? 1 : 0; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return 0;
    out = out * 10 + (v[i] - '0');
  }
  return negative ? -out : out;
}

}  // namespace

void Refuse(web::Response& res, std::string description) {
  web::AnswerError(res, base::MakeError(std::move(description), ErrorKind::kInvalid), 401);
}

namespace {

// A line break in the body becomes a blank: removing it would glue the words together.
std::string LineBreaksToBlanks(const std::string& content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r') {
      out += ' ';
      // A CR followed by LF is one line break, so the LF is skipped and the pair gives a single
      // blank.
      if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
    } else if (content[i] == '\n') {
      out += ' ';
    } else {
      out += content[i];
    }
  }
  return out;
}

}  // namespace

std::string PreparedBody(const std::string& content) {
  std::string body = LineBreaksToBlanks(content);
  // An empty or blank body skips the printer. CR and LF need no place in this set, since they are
  // blanks by now.
  if (body.find_first_not_of(" \t\f") == std::string::npos) return body;
  // The printer indents every element; its own line breaks go again, the indentation keeps
  // neighbouring words apart.
  return mime::RemoveNewlinesFromString(mime::html::PrettyPrint(body));
}

namespace {

// The user's copy by identifier; another user's copy is absent.
std::optional<store::QvxEmail> UserCopy(const std::string& identifier, std::int64_t user) {
  // An empty identifier, a failed lookup and another user's copy all give nullopt. Send makes a
  // second lookup where it has to tell them apart.
  if (identifier.empty()) return std::nullopt;
  auto copy = store::GetQvxEmailByIdentifier(identifier);
  if (!copy || copy->QvxUserId != user) return std::nullopt;
  return *copy;
}

}  // namespace

// A true result with `parent` still empty means that the request named no parent, so callers test
// both. On false the answer has been sent and the caller just returns.
bool ParentCopy(web::Request& req, web::Response& res, std::int64_t user, std::optional<store::QvxEmail>& parent) {
  const std::string identifier = req.Input("message_parent_id");
  if (identifier.empty()) return true;
  parent = UserCopy(identifier, user);
  if (parent) return true;
  Refuse(res, "Invalid reply to message.");
  return false;
}

// One row is enough, as the question is whether a key exists. A failed query is answered in the
// same way as a missing key.
bool HasActivePrivateKey(web::Response& res, std::int64_t user) {
  store::ListQuery q;
  q.query = {{"PgpKeyQvxUserId", store::Value(std::to_string(user))},
             {"KeyType", store::Value(std::string("private"))},
             {"IsActive", store::Value(std::string("1"))}};
  q.limit = 1;
  auto keys = store::GetAllPgpKey(q);
  if (keys && !keys->empty()) return true;
  web::AnswerError(res, base::MakeError("No active private key exist", ErrorKind::kNetpgp), 401);
  return false;
}

// Tries the request, then the session, then the stored account settings, and the first value that
// is not empty wins. An unsigned send gets an empty string, which is not the same as nullopt:
// nullopt means that the 401 has been sent.
std::optional<std::string> SigningPassphrase(web::Request& req, web::Response& res, std::int64_t user,
                                             bool is_signed) {
  if (!is_signed) return std::string();
  std::string passphrase = req.Input("passphrase");
  if (!passphrase.empty()) {
    keys::api::RememberKeyPassphrase(user, req.session, passphrase);
    return passphrase;
  }
  if (req.session) passphrase = session::PassphraseFromSession(*req.session, user);
  if (!passphrase.empty()) {
    log::Info("Decrypt :: Reading passphrase from session");
    return passphrase;
  }
  if (auto settings = store::GetAccountSettingsByQvxUserId(user); settings.ok()) {
    passphrase = keys::GetPassphraseValue(*settings);
  }
  if (passphrase.empty()) {
    web::AnswerError(res, base::MakeError("Passphrase is required", ErrorKind::kNetpgp), 401);
    return std::nullopt;
  }
  return passphrase;
}

// The wait happens in a background job, so the caller can answer at once. The user id is read
// after the wait and is therefore the user current at that time. When SleepFor returns false, the
// job ends without queueing a check.
void QueueDelayedMailCheck() {
  jobs::RunInBackground("mail check after sending", [](std::stop_token stop) {
    if (!jobs::SleepFor(stop, 15s)) return;
    jobs::EmailRequestEvent request;
    request.UserId = store::CurrentQvxUserId();
    (void)jobs::Queues().PublishEmailRequest.Push(request, stop);
  });
}

namespace {

// Sends in flight by the draft they replace: a second send of the same draft is refused.
class InFlight {
 public:
  // insert tells whether the draft was new, so test and claim are one step under the lock and two
  // threads cannot both get true. Each true result needs a matching Release, or later sends of
  // that draft stay refused.
  bool Claim(const std::string& draft) {
    std::lock_guard lock(mu_);
    return ids_.insert(draft).second;
  }
  void Release(const std::string& draft) {
    std::lock_guard lock(mu_);
    ids_.erase(draft);
  }

 private:
  std::mutex mu_;  // guards ids_
  std::set<std::string> ids_;
};

// One set serves the whole process; a function-local static is initialised once, even when the
// first requests arrive in parallel.
InFlight& Sends() {
  static InFlight sends;
  return sends;
}

// A send (not a draft save) waiting in the outbox for this draft.
bool WaitingSendFor(const std::string& draft) {
  auto waiting = store::HasWaitingSendOfDraft(draft, kStatusUpload);
  return waiting.ok() && *waiting;
}

}  // namespace

void AnswerModel(web::Response& res, const base::Status& st) {
  if (st) {
    res.SendJson(201, "success");
  } else {
    web::AnswerError(res, st.error(), 401);
  }
}

void RelayNotImplemented(web::Response& res) {
  res.SendError(501, "not_implemented", "Relayed sending is not implemented yet");
}

// Checks the account and the user, then who owns the rows the request names, and then takes the
// encrypted or the plain road. Each failure answers and returns at once, so a request does not get
// two answers. The encrypted road receives `r` with ReplyToMessageId and Passphrase still empty.
void Send(web::Request& req, web::Response& res, const RelayedSending& relayed, const sync::SyncServices& sync_services) {
  const std::int64_t user_id = store::CurrentQvxUserId();
  const std::int64_t is_encrypted = IntField(req, "is_encrypted");
  const std::int64_t is_signed = IntField(req, "is_signed");
  const std::int64_t is_draft = IntField(req, "is_draft");

  auto account = session::RequestAccount(req, user_id, session::AccountNeed::kEnabled);
  if (!account) return web::AnswerStatus(res, 403);
  auto user = store::GetQvxUserByQvxId(user_id);
  if (!user) return web::AnswerStatus(res, 403);

  const std::string to = req.Input("to"), cc = req.Input("cc"), bcc = req.Input("bcc");
  SendEmailRequest r;
  r.To = to;
  r.Cc = cc;
  r.Bcc = bcc;
  r.Subject = req.Input("subject");
  r.Content = PreparedBody(req.Input("content"));
  r.IsEncrypted = is_encrypted;
  r.IsSigned = is_signed;
  r.Attachments = req.Input("attachments");
  r.SignatureAttachments = req.Input("signature_attachments");
  r.IsDraft = is_draft == 1;
  r.DraftEmailIdentifier = req.Input("draft_email_id");

  // Only the user's own rows count; anything else is absent.
  if (!r.DraftEmailIdentifier.empty() && !UserCopy(r.DraftEmailIdentifier, user_id) &&
      store::GetQvxEmailByIdentifier(r.DraftEmailIdentifier).ok()) {
    // The two lookups tell another user's draft, which gets 404, from an identifier that names no
    // row, which passes.
    return web::AnswerStatus(res, 404);
  }
  // A part that is not a number counts as 0 and is skipped. An id without a row passes too, as the
  // check refuses rows that belong to someone else.
  for (std::int64_t id : IdList(r.Attachments)) {
    if (id <= 0) continue;
    auto row = store::GetEmailAttachmentById(id);
    if (row.ok() && row->QvxUserId != user_id) return web::AnswerStatus(res, 404);
  }
  for (std::int64_t id : IdList(r.SignatureAttachments)) {
    if (id <= 0) continue;
    auto row = store::GetSignatureAttachmentById(id);
    if (row.ok() && row->QvxUserId != user_id) return web::AnswerStatus(res, 404);
  }

  if (is_encrypted == 1) {
    // The encrypted road: the regular encrypted send and the relayed kinds.
    return EncryptedSend(req, res, *account, user_id, r, relayed, sync_services);
  }

  // A draft may be saved without recipients, but a send needs at least one in to, cc or bcc.
  if (is_draft == 0 && to.empty() && cc.empty() && bcc.empty()) return Refuse(res, "Recipient list is empty.");
  std::optional<store::QvxEmail> parent;
  if (!ParentCopy(req, res, user_id, parent)) return;
  if (parent) r.ReplyToMessageId = parent->MessageId;
  // A parent named in the request wins. Otherwise the reply id saved with the draft is carried
  // over, so a reply finished from a draft keeps its thread.
  if (r.ReplyToMessageId.empty() && !r.DraftEmailIdentifier.empty()) {
    if (auto draft = UserCopy(r.DraftEmailIdentifier, user_id)) r.ReplyToMessageId = draft->InReplyToMessageId;
  }
  log::Info("sendEmailRequest.ReplyToMessageId..", r.ReplyToMessageId);
  // The key is checked before the passphrase, so a user without a key is told that and not asked
  // for a passphrase.
  if (is_signed == 1 && !HasActivePrivateKey(res, user_id)) return;
  auto passphrase = SigningPassphrase(req, res, user_id, is_signed == 1);
  if (!passphrase) return;
  r.Passphrase = *passphrase;

  // The lambda may capture by reference because SendOnce runs it before returning. A refused send
  // comes back as an ordinary error status, so AnswerModel handles it like any other failure.
  auto st = SendOnce(r, [&] { return SendEmail(sync_services, *account, user_id, r); });
  AnswerModel(res, st);
  if (st) QueueDelayedMailCheck();
}

DraftSendGuard::DraftSendGuard(const SendEmailRequest& r) {
  // Draft saves are never refused; a send of a draft already on its way is.
  if (r.IsDraft || r.DraftEmailIdentifier.empty()) return;
  // The claim must come before the outbox check. The other way round, a first send could store its
  // copy and release its claim between the two steps, and this one would then pass both.
  if (!Sends().Claim(r.DraftEmailIdentifier)) {
    refused_ = true;
    return;
  }
  if (WaitingSendFor(r.DraftEmailIdentifier)) {
    // Released by hand because claimed_ is still empty here, and the destructor frees what
    // claimed_ names.
    Sends().Release(r.DraftEmailIdentifier);
    refused_ = true;
    return;
  }
  claimed_ = r.DraftEmailIdentifier;
}

// A refused guard has an empty claimed_, so it cannot free the claim of the send that is still
// running.
DraftSendGuard::~DraftSendGuard() {
  if (!claimed_.empty()) Sends().Release(claimed_);
}

base::Error DraftSendGuard::Busy() { return base::MakeError("Message is already being sent.", ErrorKind::kInvalid); }

}  // namespace qvx::sending
