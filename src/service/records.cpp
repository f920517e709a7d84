/*
 * Holds the few record methods that compute something from members already filled in; none of them
 * changes its record.
 */
#include "service/records.hpp"

#include "base/encoding.hpp"

namespace qvx::service {

bool AccessTokenError::IsOtpError() const { return Error == kOtpCodeRequired || Error == kInvalidOtpCode; }

std::string QvxUser::FullName() const {
  // With only FirstName "Ann" set the result is "Ann ", trailing blank included.
  if (FirstName.empty() && LastName.empty()) return PrimaryEmailAddress;
  return FirstName + " " + LastName;
}

namespace {
// Looks only at the verified lists: three To recipients with nothing under Verified still give
// false.
bool AnyVerified(const EncryptedEmailVerifiedRecipients& v) {
  return !v.To.empty() || !v.Cc.empty() || !v.Bcc.empty();
}
}  // namespace

bool EncryptedEmail::HasVerifiedRecipient() const { return AnyVerified(Recipients.Verified); }
bool EncryptedEmailReply::HasVerifiedRecipient() const { return AnyVerified(Recipients.Verified); }

base::Result<std::string> EncryptedEmailAttachment::Base64DecodedContent() const {
  auto bytes = base::Base64Decode(Content);
  if (!bytes) return base::MakeError("attachment \"" + Filename + "\" is not valid Base64");
  return std::move(*bytes);
}

}  // namespace qvx::service
