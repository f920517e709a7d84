#pragma once
// Participants of messages (recipient_email), the distinct addresses seen in mail
// (email_user) and the addresses the user has sent to (saved_email_user).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/mapper.hpp"

namespace qvx::store {

struct RecipientEmail {
  std::int64_t Id = 0;
  std::int64_t EmailUserId = 0;
  std::string MessageId;
  std::string RecipientType;
  std::string PublicKeyContent;

  static const Table<RecipientEmail>& Schema();
};

struct EmailUser {
  std::int64_t Id = 0;
  std::string EmailUserEmailAddress;
  std::string EmailUserPersonalString;

  static const Table<EmailUser>& Schema();
};

struct SavedEmailUser {
  std::int64_t Id = 0;
  std::int64_t QvxUserId = 0;
  std::string EmailAddress;

  static const Table<SavedEmailUser>& Schema();
};

// A participant as views and threading read it.
struct EmailRecipient {
  std::string EmailAddress;
  std::string EmailUserPersonalString;
  std::string RecipientType;
};

Result<std::int64_t> AddRecipientEmail(RecipientEmail& r);
Result<RecipientEmail> GetRecipientEmailById(std::int64_t id);
Status UpdateRecipientEmailById(const RecipientEmail& r);
Result<RecipientEmail> GetRecipientEmailByMessageIdForPublicKey(const std::string& message_id,
                                                                std::int64_t email_user_id);
Result<RecipientEmail> GetRecipientEmailByMessageIdEmailUserIdRecipientType(const std::string& message_id,
                                                                            std::int64_t email_user_id,
                                                                            const std::string& recipient_type);
// The find-or-create and create-or-update operations are each one transaction: two threads
// storing the same participant or address leave one row.
Result<RecipientEmail> FirstOrCreateRecipientEmail(RecipientEmail r);
Result<RecipientEmail> CreateOrUpdateRecipientEmail(const RecipientEmail& r);
std::vector<EmailRecipient> GetEmailRecipientsByMessageId(const std::string& message_id);
std::vector<RecipientEmail> GetEmailRecipientsWithPublicKey(const std::string& message_id);
bool CheckEmailRecipientExistsForConversation(std::int64_t conversation_id, const std::string& address);

Result<std::int64_t> AddEmailUser(EmailUser& u);
Result<EmailUser> GetEmailUserByEmail(const std::string& address);
Result<EmailUser> FirstOrCreateEmailUser(std::int64_t id, const std::string& address, const std::string& name);

// One participant of a message as it arrives: its address, the name its user is created
// with when the address is new, and its role ("From", "To", ...).
struct MessageParticipant {
  std::string address;
  std::string name;
  std::string role;
};
// Stores a message's participants as FirstOrCreateEmailUser and FirstOrCreateRecipientEmail
// do one at a time, in one transaction (or as part of the caller's): the message's rows are
// read once, and an address that comes twice is looked up once.
Status StoreMessageParticipants(const std::string& message_id, const std::vector<MessageParticipant>& participants);

Result<std::int64_t> AddSavedEmailUser(SavedEmailUser& u);
Result<SavedEmailUser> GetSavedEmailUserByEmail(std::int64_t qvx_user_id, const std::string& address);
Result<SavedEmailUser> FirstOrCreateSavedEmailUser(std::int64_t id, std::int64_t qvx_user_id,
                                                   const std::string& address);

}  // namespace qvx::store
