#pragma once
// The send route's handlers (internal to the sending room).
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sending/protection.hpp"
#include "sending/request.hpp"
#include "store/email.hpp"
#include "store/email_account.hpp"
#include "sync/services.hpp"
#include "web/http.hpp"

namespace qvx::sending {

// POST /api/emails/send; the relayed kinds go to `relayed`; a draft the send replaces is removed
// on its server through `sync_services`.
void Send(web::Request& req, web::Response& res, const RelayedSending& relayed, const sync::SyncServices& sync_services);

// The encrypted road, after the account, the user and ownership were checked.
void EncryptedSend(web::Request& req, web::Response& res, const store::EmailAccount& account, std::int64_t user_id,
                   SendEmailRequest request, const RelayedSending& relaying, const sync::SyncServices& sync_services);

// The body as the sends store it: each line break becomes a blank, then the HTML is
// re-indented by the pretty-printer and its line breaks are removed.
std::string PreparedBody(const std::string& content);

// Shared rules of the handlers; each that returns a bool or an optional answered on failure.
void Refuse(web::Response& res, std::string description);  // 401 "validation_error"
// The user's copy that `message_parent_id` names, when it names one.
bool ParentCopy(web::Request& req, web::Response& res, std::int64_t user, std::optional<store::QvxEmail>& parent);
bool HasActivePrivateKey(web::Response& res, std::int64_t user);
std::optional<std::string> SigningPassphrase(web::Request& req, web::Response& res, std::int64_t user, bool is_signed);
// The mail check 15 seconds after a plain, signed or regular encrypted send.
void QueueDelayedMailCheck();
void AnswerModel(web::Response& res, const base::Status& st);  // 201 "success" or 401 with the error
void RelayNotImplemented(web::Response& res);

// Holds the draft a send replaces while the send runs; refused when another send of the same
// draft is in flight or waiting in the outbox.
class DraftSendGuard {
 public:
  explicit DraftSendGuard(const SendEmailRequest& r);
  ~DraftSendGuard();
  DraftSendGuard(const DraftSendGuard&) = delete;
  DraftSendGuard& operator=(const DraftSendGuard&) = delete;
  bool Refused() const { return refused_; }
  static base::Error Busy();  // "Message is already being sent."

 private:
  bool refused_ = false;
  std::string claimed_;
};

// Runs `send` unless another send of the same draft is in flight or waiting in the outbox.
template <class F>
base::Status SendOnce(const SendEmailRequest& r, F&& send) {
  DraftSendGuard guard(r);
  if (guard.Refused()) return DraftSendGuard::Busy();
  return send();
}

}  // namespace qvx::sending
