#include "relay/upload.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/config.hpp"
#include "base/encoding.hpp"
#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "jobs/task_queue.hpp"
#include "keys/key_store.hpp"
#include "mime/message_writer.hpp"
#include "sending/copy.hpp"
#include "sending/delivery.hpp"
#include "sending/email_job.hpp"
#include "sending/outbox.hpp"
#include "sending/relayed_copy.hpp"
#include "service/json_codec.hpp"
#include "service/signin_tokens.hpp"
#include "service/transport.hpp"
#include "session/events.hpp"
#include "store/current_signin.hpp"
#include "store/db.hpp"
#include "store/email_account.hpp"
#include "store/email_settings.hpp"
#include "store/qvx_user.hpp"
#include "store/relay_state.hpp"
#include "store/task.hpp"

namespace qvx::relay {

namespace log = base::log;
using Json = nlohmann::ordered_json;  // the request keeps its key order

namespace {

constexpr const char* kTopic = "SendQvxEncryptedEmailTask";

std::string JobInput(std::int64_t email_id) { return "{\"EmailId\":" + std::to_string(email_id) + "}"; }

// The stored request as JSON; a file that is not a JSON object is logged with "json decode
// failed" and fails with the decoder's error.
base::Result<Json> ReadRequest(const std::string& tag, const store::QvxEmail& copy, const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return text.error();
  std::string error;
  Json request;
  try {
    request = Json::parse(*text);
    if (!request.is_object()) error = std::string("cannot decode ") + request.type_name() + " into a request object";
  } catch (const Json::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    log::Error(tag, "json decode failed", error);
    session::BroadcastEmailSendFailed(copy.Identifier);
    return base::MakeError(error);
  }
  return request;
}

// Column writes: a copy's other columns may change meanwhile (synchronisation, the user).
base::Status SetState(std::int64_t meta_id, const std::string& state) {
  return store::SetEmailMetaState(meta_id, state);
}

// Moves the state from `from` to `to`; false when another run moved it first.
base::Result<bool> MoveState(std::int64_t meta_id, const std::string& from, const std::string& to) {
  return store::MoveEmailMetaState(meta_id, sending::kStatusUpload, from, to);
}

// The copy's next step once the service holds it.
void QueueNextStep(const store::QvxEmail& copy, bool verified) {
  auto st = verified ? sending::ScheduleUploadedEmailsTask(copy.Id)
                     : sending::ScheduleCopyToImapFolderTask(copy.Id, "sent", 1);
  if (!st) log::Error("queueing the step after the upload failed", copy.Id, st.error().message);
}

// The copy will not go out: it is marked so that no sign-in takes it up again, and one copy
// is queued for the server's Drafts folder. A refused message is filed there for good; a
// reply stays to be uploaded again by the user.
void EndAsFailed(const store::QvxEmail& copy, std::int64_t meta_id, bool reply) {
  if (auto marked = store::SetEmailMetaUploadFailedAt(meta_id, base::NowUnix()); !marked) {
    log::Error("marking the failed upload failed", copy.Id, marked.error().message);
  }
  if (auto st = sending::ScheduleCopyToImapFolderTask(copy.Id, "draft", reply ? 0 : 1); !st) {
    log::Error("queueing the Drafts copy failed", copy.Id, st.error().message);
  }
}

bool Unfinished(const store::Task& t) {
  return t.Status == "pending" || t.Status == "running" || t.Status == "retry" || t.Status == "failed";
}

bool HasUnfinishedJob(const std::string& topic, const std::string& input) {
  auto rows = store::GetTasksByTopic(topic);
  if (!rows) return true;  // unknown: queue nothing rather than twice
  for (const auto& t : *rows) {
    if (t.Input == input && Unfinished(t)) return true;
  }
  return false;
}

// Whether the copy waits to be posted now; every other state is told and left alone. A
// copy left "posting" by a run that died while its call was out is ended instead.
bool ReadyToPost(const std::string& tag, const store::QvxEmail& copy, const store::QvxEmailMeta& meta, bool reply) {
  if (meta.EmailType != sending::kTypeQvxApiEncrypted && !reply) {
    log::Info(tag, "Not qvx api encrypted email[" + meta.Status + "].");
    return false;
  }
  if (meta.Status != sending::kStatusUpload) {
    log::Info(tag, "Already process[" + meta.Status + "].");
    return false;
  }
  if (meta.State == kStatePosting) {
    // The service may hold the copy. It is never posted again; it ends as a last refused
    // attempt does.
    log::Error(tag, "the outcome of an earlier upload is unknown; not posting again");
    session::BroadcastEmailSendFailed(copy.Identifier);
    EndAsFailed(copy, meta.Id, reply);
    return false;
  }
  if (meta.State != sending::kStateStart) {
    log::Info(tag, "Already process[" + meta.State + "].");
    return false;
  }
  return true;
}

// The stored passphrase, protected with the user's key, opened for the service.
base::Status OpenPassphrase(const std::string& tag, const store::QvxEmail& copy, Json& request) {
  if (!request.contains("passphrase") || !request["passphrase"].is_string() ||
      request["passphrase"].get<std::string>().empty()) {
    return {};
  }
  auto decoded = base::Base64Decode(request["passphrase"].get<std::string>());
  if (!decoded) {
    log::Error(tag, "passphrase base64 decode failed:", "not Base64");
    session::BroadcastEmailSendFailed(copy.Identifier);
    return base::MakeError("passphrase base64 decode failed");
  }
  auto digest = keys::DecryptEmailPassword(copy.QvxUserId, *decoded);
  if (!digest) {
    log::Error(tag, "passphrase decrypt failed:", digest.error().message);
    session::BroadcastEmailSendFailed(copy.Identifier);
    return digest.error();
  }
  request["passphrase"] = *digest;
  return {};
}

// The one call to the service, under the current sign-in, with how long it took.
service::ApiResult PostRequest(const std::string& tag, const store::QvxEmail& copy, const std::string& path,
                               const std::string& body) {
  const auto token = store::GetCurrentSignin().token;
  const auto started = std::chrono::steady_clock::now();
  service::ApiResult r = service::ExecuteAuthJsonStringRetry("POST", path, token ? token->ServerToken : "",
                                                             token ? token->ServerRefreshToken : "", body);
  log::Info(tag, ":: SendEncryptedEmail api took",
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
            "ms");
  session::BroadcastEmailApi(copy.Identifier);
  service::KeepRenewed(r.NewAccessToken);
  return r;
}

// One posting of a copy: what its answer is handled with.
struct Posting {
  const std::string& tag;
  const store::QvxEmail& copy;
  std::int64_t meta_id;
  bool reply;
  std::string path;  // the service's collection
};

// The service holds the copy: its serial number is kept and its next step queued.
void FinishUploaded(const Posting& p, bool verified, const service::ApiResult& r) {
  log::LogApiResponse("success", "POST", "/" + p.path, r.Response, r.StatusCode);
  const auto answer = service::Decode<service::EncryptedEmailSend>(r.Response);
  log::Info(p.tag, p.reply ? "qvx encrypt email reply result" : "qvx encrypt email result",
            service::ToJson(answer).dump());
  // The serial number and the state that needs it, both or neither: a copy left "posting"
  // is ended by its job without posting again.
  (void)store::InTransaction([&]() -> base::Status {
    if (auto saved = store::SaveCopyQvxMessageId(p.copy.Id, answer.SerialNum); !saved) {
      log::Error(p.tag, "storing the serial number failed", saved.error().message);
      return saved;
    }
    if (auto st = SetState(p.meta_id, verified ? sending::kStateQvxApi : sending::kStateSmtp); !st) {
      log::Error(p.tag, "storing the uploaded state failed", st.error().message);
      return st;
    }
    return {};
  });
  if (!verified) session::BroadcastEmailSent(p.copy.Identifier);
  QueueNextStep(p.copy, verified);
  if (!p.reply) log::Info(p.tag, "completed");
}

// Refused (or the service could not be reached): the copy waits to be posted again, unless
// this was its last attempt.
base::Status FinishRefused(const Posting& p, const service::ApiResult& r, const sending::JobAttempt& attempt) {
  std::string error = r.Error.empty() ? service::Decode<service::CommonError>(r.Response).Error : "Api Error";
  if (error.empty()) error = "Api Error";
  // The service's answer; without one, the failure that kept it away.
  log::LogApiResponse("error", "POST", "/" + p.path, r.Response.empty() ? r.Error : r.Response, r.StatusCode);
  if (auto st = SetState(p.meta_id, sending::kStateStart); !st) log::Error(p.tag, "storing the start state failed", st.error().message);
  session::BroadcastEmailSendFailed(p.copy.Identifier);
  if (attempt.IsLast()) EndAsFailed(p.copy, p.meta_id, p.reply);
  return base::MakeError(error, base::ErrorKind::kService);
}

}  // namespace

std::string SendQvxEncryptedEmailTask::TaskSpec() const { return base::Config().CheckEmailTaskInterval; }

base::Status ScheduleSendQvxEncryptedEmailTask(std::int64_t email_id) {
  return sending::ScheduleEmailJobOnce<SendQvxEncryptedEmailTask>("ScheduleSendQvxEncryptedEmailTask", email_id);
}

base::Status SendQvxApiEncryptedEmailFromDraft(const store::QvxEmail& copy, const sending::JobAttempt& attempt) {
  auto meta = store::GetQvxEmailMetaByEmailId(copy.Id);
  const bool reply = meta.ok() && meta->EmailType == sending::kTypeQvxApiEncryptedReply;
  const std::string tag = std::string(reply ? "SendQvxApiEncryptedEmailReplyFromDraft[" : "SendQvxApiEncryptedEmailFromDraft[") +
                          std::to_string(copy.Id) + "]";
  if (!meta) {
    log::Error(tag, "qvx email meta not found.");
    if (!meta.error().IsNotFound()) log::Error(tag, "qvx email meta not found error", meta.error().message);
    return base::MakeError("qvx email meta not found.", base::ErrorKind::kNotFound);
  }
  log::Info(tag, reply ? "" : "started");
  if (!ReadyToPost(tag, copy, *meta, reply)) return {};
  if (auto owner = sending::LoadCopyOwner(copy); !owner) return owner.error();

  auto request = ReadRequest(tag, copy, meta->RequestDataFilePath);
  if (!request) return request.error();
  if (!reply) {
    if (auto st = OpenPassphrase(tag, copy, *request); !st) return st;
  }
  const bool verified = sending::HasVerifiedRecipients(*request);
  const std::string body = request->dump();

  // From here until the answer the copy is "posting": a run that finds it so never posts.
  auto moved = MoveState(meta->Id, sending::kStateStart, kStatePosting);
  if (!moved) return moved.error();
  if (!*moved) {
    log::Info(tag, "Already process[another run].");
    return {};
  }
  const Posting posting{tag, copy, meta->Id, reply, reply ? "encrypted_replies" : "encrypted_emails"};
  const int success = reply ? 201 : 202;
  const service::ApiResult r = PostRequest(tag, copy, posting.path, body);
  if (r.Error.empty() && r.StatusCode == success) {
    FinishUploaded(posting, verified, r);
    return {};
  }
  if (r.Unanswered) {
    // The call left but no answer came: the service may hold the copy. Never post again.
    log::LogApiResponse("error", "POST", "/" + posting.path, r.Error, r.StatusCode);
    log::Error(tag, "no answer to the upload; its outcome is unknown, not posting again");
    session::BroadcastEmailSendFailed(copy.Identifier);
    EndAsFailed(copy, meta->Id, reply);
    return {};
  }
  return FinishRefused(posting, r, attempt);
}

base::Status SendQvxEncryptedEmailTask::Exec(std::stop_token, std::uint64_t worker_id) {
  const std::string tag = std::string("SendQvxEncryptedEmailTask[") + base::NewUniqueId() + "]";
  log::Info(tag, "execution started. EmailId", EmailId);
  const bool signed_in = store::EnsureCurrentOauthAccessToken();
  log::Info(tag, "SendQvxEncryptedEmailTask hasAccessToken : ", signed_in);
  if (signed_in && EmailId > 0) {
    if (auto copy = store::GetQvxEmailById(EmailId); copy.ok()) {
      if (copy->QvxUserId != store::CurrentQvxUserId()) {
        // Posted only under its owner's sign-in; the sweep at that sign-in queues it again.
        log::Info(tag, "not the signed-in user's copy; left for its owner", EmailId);
        return {};
      }
      const std::string input = Encode().value_or("");
      const sending::JobAttempt attempt{Topic(), worker_id, input};
      const auto started = std::chrono::steady_clock::now();
      log::Info(tag, "Invoking SendQvxApiEncryptedEmailFromDraft");
      auto st = SendQvxApiEncryptedEmailFromDraft(*copy, attempt);
      if (!st) log::Error(tag, "SendQvxEncryptedEmailTask error for ", copy->Id, st.error().message);
      log::Info(tag, "SendQvxApiEncryptedEmailFromDraft Completed within",
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
                "ms");
      return st;
    }
  }
  log::Info(tag, "execution completed");
  return {};
}

namespace {

base::Status Resume(const store::QvxEmail& copy, const store::QvxEmailMeta& meta) {
  const std::string tag = "RetryQvxApiEncryptedEmailFromLocalDraft[" + std::to_string(copy.Id) + "]";
  auto request = ReadRequest(tag, copy, meta.RequestDataFilePath);
  if (!request) return base::MakeError(request.error().message, base::ErrorKind::kDb);
  QueueNextStep(copy, sending::HasVerifiedRecipients(*request));
  return {};
}

}  // namespace

base::Status RetryQvxApiEncryptedEmailFromLocalDraft(const store::QvxEmail& copy, const store::QvxEmailMeta& meta) {
  return Resume(copy, meta);
}

base::Status RetryQvxApiEncryptedReplyEmailFromLocalDraft(const store::QvxEmail& copy,
                                                          const store::QvxEmailMeta& meta) {
  return Resume(copy, meta);
}

void SweepRelayOutbox(std::int64_t user_id) {
  if (user_id <= 0) return;
  auto rows = store::GetUserEmailMetas(user_id, sending::kStatusUpload,
                                       {sending::kTypeQvxApiEncrypted, sending::kTypeQvxApiEncryptedReply});
  if (!rows) {
    log::Error("relay outbox sweep failed", rows.error().message);
    return;
  }
  for (const auto& meta : *rows) {
    base::Status st;
    if (meta.State == sending::kStateStart || meta.State == kStatePosting) {
      // A "posting" copy is taken up by its job, which ends it without posting. An upload
      // that ended as failed has been told so: only the user sends it again.
      if (meta.UploadFailedAt == 0 && !HasUnfinishedJob(kTopic, JobInput(meta.EmailId))) {
        st = ScheduleSendQvxEncryptedEmailTask(meta.EmailId);
      }
    } else if (meta.State == sending::kStateQvxApi) {
      if (!HasUnfinishedJob("UploadedEmailsTask", JobInput(meta.EmailId))) {
        st = sending::ScheduleUploadedEmailsTask(meta.EmailId);
      }
    } else if (meta.State == sending::kStateSmtp) {
      const std::string input = "{\"EmailId\":" + std::to_string(meta.EmailId) + ",\"Folder\":\"sent\",\"UpdateStatus\":1}";
      if (!HasUnfinishedJob("CopyToImapFolderTask", input)) st = sending::ScheduleCopyToImapFolderTask(meta.EmailId, "sent", 1);
    }
    if (!st) log::Error("relay outbox sweep: queueing failed for", meta.EmailId, st.error().message);
  }
}

}  // namespace qvx::relay
