/*
 * Checks a detached signature against up to four forms of a message: as given, quoted-printable,
 * and both again with outer line breaks removed. Each attempt looks the sender's key up anew and
 * the first match ends the search. A missing key is kept apart from a failed check, so the caller
 * can tell "not valid" from "try later".
 */
#include "keys/signature_check.hpp"

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "crypto/pgp.hpp"
#include "keys/public_key_lookup.hpp"

namespace qvx::keys {

namespace log = base::log;

namespace {

// The key list form the verification takes: one base64 entry for the sender's key.
std::string SenderKeyList(const std::string& armored) {
  return nlohmann::json::array({base::Base64Encode(armored)}).dump();
}

}  // namespace

SingleVerification VerifySignedMessage(const store::QvxUser& user, const std::string& message,
                                       const std::string& signature, const std::string& sender) {
  log::Info("VerifySignedMessage.Exec");
  log::Info("len(message)", message.size(), "len(trimmed message)", message.size());
  auto key = GetPublicKeyByEmail(&user, sender);
  // No key means no check took place. After a 404 `retry` is false, so the missing key then counts
  // as a final answer.
  if (key.key.empty()) return {false, "Invalid signature", key.retry};
  log::Info("len(senderPublicKey)", key.key.size());
  auto ok = crypto::VerifyCleartextMessageArmored(SenderKeyList(key.key), message, signature);
  // An error means the check could not be carried out, a false value that the signature does not
  // match. Both are final, since the key was at hand.
  if (!ok) return {false, ok.error().message, false};
  if (!*ok) return {false, "Invalid signature", false};
  return {true, "", false};
}

SignatureCheck DoRetryVerifySignedMessage(const store::QvxUser& user, const std::string& message,
                                          const std::string& signature, const std::string& sender) {
  log::Info("DoRetryVerifySignedMessage len(rawMessage)", message.size());
  auto first = VerifySignedMessage(user, message, signature, sender);
  if (!first.error.empty()) log::Error("Verification error", first.error);
  if (first.verified) {
    log::Info("Verification success");
    return {true, false};
  }
  // A signature made over the encoded text fails on the plain one: "a=b" is encoded as "a=3Db",
  // which is different signed bytes.
  auto second = VerifySignedMessage(user, base::QuotedPrintableEncode(message), signature, sender);
  if (!second.error.empty()) log::Error("Verification error with quote printable", second.error);
  if (second.verified) {
    log::Info("Verification success with quote printable.");
    return {true, false};
  }
  // Without the sender's key nothing was checked: an outage must not end checking for good.
  return {false, first.key_unavailable || second.key_unavailable};
}

SignatureCheck RetryVerifySignedMessage(const store::QvxUser& user, const std::string& message,
                                        const std::string& signature, const std::string& sender) {
  log::Info("RetryVerifySignedMessage with raw message");
  auto raw = DoRetryVerifySignedMessage(user, message, signature, sender);
  // Trimming cannot help while the key is out of reach, so that result goes back at once.
  if (raw.verified || raw.retry_later) return raw;
  log::Info("RetryVerifySignedMessage after trimming newlines to support legacy messages.");
  // For "\r\nHi\r\n" the first kept index is 2 and the last 3, so the length is 3 - 2 + 1 = 2 and
  // "Hi" remains. Text of line breaks alone has no such index and becomes empty, as substr would
  // throw on npos.
  const auto first = message.find_first_not_of("\r\n");
  const std::string trimmed =
      first == std::string::npos ? std::string() : message.substr(first, message.find_last_not_of("\r\n") - first + 1);
  return DoRetryVerifySignedMessage(user, trimmed, signature, sender);
}

}  // namespace qvx::keys
