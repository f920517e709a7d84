/*
 * Chooses how a send is protected by counting the recipients whose keys are known. The address
 * fields become one list, the keys are fetched in one batch, and each address is then judged
 * against that batch and the message replied to. The resulting counts select the type, which is
 * returned with the per-address findings.
 */
#include "sending/protection.hpp"

#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "sending/recipient_keys.hpp"
#include "store/email_data.hpp"
#include "store/recipient.hpp"

namespace qvx::sending {

namespace log = base::log;

namespace {
std::string TrimBlanks(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == ' ') ++b;
  while (e > b && s[e - 1] == ' ') --e;
  return s.substr(b, e - b);
}
}  // namespace

base::Status RelayedSending::Check() const {
  if (!SendRelayed) return base::MakeError("relayed sending: SendRelayed is not set");
  return {};
}

Protection GetEncryptionTypeFromRecipients(std::int64_t user_id, const std::optional<store::QvxEmail>& parent,
                                           const std::string& to, const std::string& cc, const std::string& bcc) {
  log::Info("GetEncryptionTypeFromRecipients.Exec");
  std::vector<std::string> addresses;
  for (const std::string* field : {&to, &cc, &bcc}) {
    if (field->empty()) continue;
    std::size_t start = 0;
    // Splits at commas: in "a, b" the first pass takes "a" and moves start to 2, and the second
    // trims " b" to "b".
    for (;;) {
      const auto comma = field->find(',', start);
      addresses.push_back(TrimBlanks(field->substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  const KeyLookup found = LookUpRecipientKeys(user_id, addresses);
  if (found.error) log::Error("public key lookup error", found.error->message);
  log::Info("len(emailsPublicKeyHash)", found.keys.size());

  Protection p;
  std::size_t verified = 0, keyed = 0;
  for (const auto& address : addresses) {
    const EmailRecipientInfo info = GetEmailRecipientInfoFromEmailsPublicKeyHash(parent, address, found.keys);
    if (info.Verified) ++verified;
    // Of three recipients, two verified and one with only a key kept from the parent message give
    // verified 2 and keyed 3, so a reply becomes encrypted_replies.
    if (info.Verified || !info.PublicKey.empty()) ++keyed;
    p.recipients[address] = info;
  }
  const std::size_t n = addresses.size();
  if (verified == n) {
    p.type = kRegularEncryption;
  } else if (!parent) {
    p.type = kEncryptedEmails;
  } else if (keyed == n) {
    p.type = kEncryptedReplies;
  } else {
    p.type = kEncryptedEmails;
    // Symmetric replies need a parent stored as symmetrically encrypted and every address among
    // its participants. One new address, or a failed read of the parent's data, leaves
    // encrypted_emails.
    auto data = store::GetQvxEmailDataByMessageId(parent->EmailAccountId, parent->MessageId);
    if (data.ok() && data->IsSymmetricallyEncrypted()) {
      std::set<std::string> participants;
      for (const auto& r : store::GetEmailRecipientsByMessageId(parent->MessageId)) participants.insert(r.EmailAddress);
      if (std::all_of(addresses.begin(), addresses.end(), [&](const std::string& a) { return participants.count(a) > 0; })) {
        p.type = kSymmetricEncryptedReplies;
      }
    }
  }
  return p;
}

}  // namespace qvx::sending
