#pragma once
// The handler sets of the contacts room (inside the room only; routes.cpp binds them).
#include <optional>
#include <string>

#include "contacts/refresh.hpp"
#include "sending/request.hpp"
#include "store/email.hpp"
#include "store/qvx_user.hpp"
#include "web/registry.hpp"

namespace qvx::contacts::api {

// A change on the service schedules a refresh of the mirror after the matching delay.
void RegisterContactsApi(web::HandlerRegistry& registry, const RefreshDelays& delays);
void RegisterInvitationsApi(web::HandlerRegistry& registry, const RefreshDelays& delays);

// The key of a recipient: the user's or the service's key for the address, else the one
// stored with the participant row of the parent message.
sending::EmailRecipientInfo GetEmailRecipientInfo(const store::QvxUser& user, const std::optional<store::QvxEmail>& parent,
                                                  const std::string& address);

}  // namespace qvx::contacts::api
