#pragma once
// The service request the outbox keeps beside a relayed copy (the relayed kinds): whether it
// names verified recipients, and the parts of the copy's message only that request knows.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "store/email_data.hpp"

namespace qvx::mime {
struct Message;
}  // namespace qvx::mime

namespace qvx::sending {

// Whether the request lists any verified recipient (to, cc or bcc).
bool HasVerifiedRecipients(const nlohmann::ordered_json& request);

// Fills the recipients, envelope and password file of a relayed copy rebuilt for SMTP or a
// server folder, from its stored request: the verified recipients when there are any, else
// all the others.
base::Status CompleteRelayedMessage(const store::QvxEmailMeta& meta, const store::QvxEmailData& data,
                                    mime::Message& message, std::vector<std::string>& envelope);

}  // namespace qvx::sending
