#pragma once
// The check of a clear (detached) signature with the sender's public key as keys finds it
// (stored, else the service's).
#include <string>

#include "store/qvx_user.hpp"

namespace qvx::keys {

struct SignatureCheck {
  bool verified = false;
  bool retry_later = false;  // the sender's key could not be had this time
};
// One attempt on the text as given.
struct SingleVerification {
  bool verified = false;
  std::string error;
  bool key_unavailable = false;
};
SingleVerification VerifySignedMessage(const store::QvxUser& user, const std::string& message,
                                       const std::string& signature, const std::string& sender);
// The text, then its quoted-printable form.
SignatureCheck DoRetryVerifySignedMessage(const store::QvxUser& user, const std::string& message,
                                          const std::string& signature, const std::string& sender);
// The two forms above, then both again on the text without leading and trailing line breaks.
SignatureCheck RetryVerifySignedMessage(const store::QvxUser& user, const std::string& message,
                                        const std::string& signature, const std::string& sender);

}  // namespace qvx::keys
