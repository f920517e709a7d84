// The invitations API: inviting people to become secure contacts, and accepting, declining or
// blocking the invitations the user received.
#include "base/log.hpp"
#include "contacts/api_common.hpp"
#include "contacts/contacts_api.hpp"
#include "contacts/marks.hpp"
#include "contacts/refresh.hpp"
#include "contacts/service_calls.hpp"
#include "service/contacts_api.hpp"
#include "service/signin_tokens.hpp"
#include "store/address_book_contact.hpp"
#include "store/current_signin.hpp"
#include "web/form.hpp"

namespace qvx::contacts::api {

namespace log = base::log;

namespace {

// Sends invitations through the service and returns its status and body to the caller. Only a 202
// leads to local marks, but the refresh is scheduled after any service reply.
void Invite(web::Request& req, web::Response& res, std::chrono::milliseconds refresh_delay) {
  const auto entries = FormList(req, "invites");
  if (entries.empty()) return SendOrdered(res, 401, ErrorBody("validation_error", "No invitation found"));
  // Every entry is checked before anything is marked or sent.
  if (auto invalid = FirstInvalid(entries)) {
    return SendOrdered(res, 401, ErrorBody(invalid->Error, invalid->ErrorDescription));
  }
  std::vector<service::Contact> people;
  for (const auto& [index, e] : entries) people.push_back({e.Email, e.FirstName, e.LastName, ""});
  int status = 0;
  const auto reply = service::SendInvites(service::CurrentTokens(), people, status);
  service::KeepRenewed(reply.Renewed);
  const Json body = SubmitBody(reply);
  if (status == 202) {
    log::LogApiResponse("success", "POST", "/invites/", body.dump(), status);
    // Marked only once the service took the invitations, so nothing shows as invited that
    // never was.
    const std::int64_t me = store::CurrentQvxUserId();
    for (const auto& person : people) {
      // Only people who also have an address-book entry are marked; for the others there is no
      // entry whose state could change.
      if (store::GetAddressBookContactByPrimaryEmail(person.Email)) MarkAddressBookContactTrackInvited(me, person.Email);
    }
  } else {
    log::LogApiResponse("error", "POST", "/invites/", body.dump(), status);
  }
  SendOrdered(res, status, body);
  ScheduleContactRefresh(refresh_delay);
}

enum class Answer { kAccept, kDecline, kBlock };

// Handles accept, decline and block with one loop, as they share the ownership check, the service
// call and the 204 test and differ only in the local step. The loop stops at the first id that
// fails, and answers given before it stand.
void AnswerInvites(web::Request& req, web::Response& res, Answer answer, std::chrono::milliseconds refresh_delay) {
  auto own = OwnRow();
  if (!own) return NoBody(res, 403);
  const char* suffix = answer == Answer::kAccept ? "/accept" : answer == Answer::kDecline ? "/decline" : "/block";
  for (const auto& id : SplitIds(req.Input("id"))) {
    auto inviter = OwnedContact(*own, web::FormIntegerOrZero(id));
    if (!inviter) return NoBody(res, 404);
    int status = 0;
    // Read anew for each id, because KeepRenewed may have replaced the tokens after the previous
    // call.
    const auto tokens = service::CurrentTokens();
    const auto reply = answer == Answer::kAccept    ? service::AcceptInvite(tokens, inviter->QvxId, status)
                       : answer == Answer::kDecline ? service::DeclineInvite(tokens, inviter->QvxId, status)
                                                    : service::BlockInvite(tokens, inviter->QvxId, status);
    service::KeepRenewed(reply.Renewed);
    const std::string path = "/invites/" + std::to_string(inviter->QvxId) + suffix;
    // No local row is changed unless the service confirmed the answer. The caller gets 404 for any
    // other status, while the log keeps the one received.
    if (status != 204) {
      NoBody(res, 404);
      log::LogApiResponse("error", "PUT", path, "", status);
      return;
    }
    // Accepting fetches the contact again from the service, declining drops the local row, and
    // blocking sets the row's status directly, without waiting for the scheduled refresh.
    switch (answer) {
      case Answer::kAccept:
        log::LogApiResponse("success", "PUT", path, "", status);
        (void)FetchSingleContact(inviter->QvxId);
        break;
      case Answer::kDecline:
        RemoveContactForUser(*own, *inviter);
        log::LogApiResponse("success", "PUT", path, "", status);
        break;
      case Answer::kBlock:
        log::LogApiResponse("success", "PUT", path, "", status);
        UpdateContactStatusDirectly(*own, *inviter, "blocked");
        break;
    }
  }
  ScheduleContactRefresh(refresh_delay);
  const Filter filter = ListFilter(req, *own);
  // Built after the loop, so the counters include the answers just given.
  Json meta = TrustMeta(*own, filter);
  meta["total"] = GetTotalUserContactsByType(own->Id, "", filter);
  Json out;
  out["meta"] = std::move(meta);
  SendOrdered(res, 201, out);
}

}  // namespace

// Routes bound to Nothing have no work of their own in this API. The three answer routes share one
// handler and differ only in the Answer value captured with the delay, so a further kind of answer
// needs a suffix, a service call and a switch case as well as a route.
void RegisterInvitationsApi(web::HandlerRegistry& r, const RefreshDelays& delays) {
  const char* c = "InvitationsController";
  r.Route("GET", "/api/invitations", c, "GetAll", Nothing);
  r.Route("POST", "/api/invitations", c, "Post",
          [d = delays.invite](web::Request& q, web::Response& s) { Invite(q, s, d); });
  r.Route("GET", "/api/invitations/:id", c, "GetOne", Nothing);
  r.Route("PUT", "/api/invitations/:id", c, "Put", Nothing);
  r.Route("DELETE", "/api/invitations/:id", c, "Delete", Nothing);
  r.Route("PUT", "/api/invitations/accept", c, "Accept",
          [d = delays.answer](web::Request& q, web::Response& s) { AnswerInvites(q, s, Answer::kAccept, d); });
  r.Route("PUT", "/api/invitations/decline", c, "Decline",
          [d = delays.answer](web::Request& q, web::Response& s) { AnswerInvites(q, s, Answer::kDecline, d); });
  r.Route("PUT", "/api/invitations/block", c, "Block",
          [d = delays.answer](web::Request& q, web::Response& s) { AnswerInvites(q, s, Answer::kBlock, d); });
}

}  // namespace qvx::contacts::api
