#pragma once
// What is known of one recipient's key for an encrypted send: a key from the batch lookup, or
// one stored with the participant row of the relayed message that is replied to.
#include <map>
#include <optional>
#include <string>

#include "sending/request.hpp"
#include "store/email.hpp"

namespace qvx::relay {

sending::EmailRecipientInfo GetEmailRecipientInfoFromEmailsPublicKeyHash(
    const std::optional<store::QvxEmail>& parent, const std::string& address,
    const std::map<std::string, std::string>& keys);

}  // namespace qvx::relay
