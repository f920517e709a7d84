#pragma once
// Service endpoints for secure contacts, invitations, correspondents' public keys and the
// user's own keys kept on the service.
// Convention: tokens first, then the endpoint's arguments, then the caller's status variable.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "service/reply.hpp"

namespace qvx::service {

Reply<ContactSubmit> SubmitContacts(const TokenPair& tokens, const std::vector<Contact>& people, int& status);
Reply<GenericContact> GetContact(const TokenPair& tokens, std::int64_t id, int& status);
// list: "friends", "invited", "not_invited", "requested" or "blocked".
Reply<std::vector<GenericContact>> GetContacts(const TokenPair& tokens, const std::string& list, std::int64_t page,
                                               std::int64_t per_page, int& status);
BoolReply DeleteContact(const TokenPair& tokens, std::int64_t id, int& status);
BoolReply SetPartialTrustOnContact(const TokenPair& tokens, std::int64_t id, int& status);
BoolReply SetFullTrustOnContact(const TokenPair& tokens, std::int64_t id, int& status);
// A 404 means the service knows no key for that address.
Reply<PgpKey> GetPublicKeyByEmail(const TokenPair& tokens, const std::string& address, int& status);
// addresses: joined by ","; the answer maps each address with a known key to that key.
Reply<std::map<std::string, PgpKey>> GetPublicKeysByEmails(const TokenPair& tokens, const std::string& addresses,
                                                           int& status);

Reply<ContactSubmit> SendInvites(const TokenPair& tokens, const std::vector<Contact>& people, int& status);
BoolReply AcceptInvite(const TokenPair& tokens, std::int64_t id, int& status);
BoolReply DeclineInvite(const TokenPair& tokens, std::int64_t id, int& status);
BoolReply BlockInvite(const TokenPair& tokens, std::int64_t id, int& status);

Reply<std::vector<PgpKey>> GetPGPKeys(const TokenPair& tokens, const std::string& purpose, int& status);
Reply<PgpKey> GetPrivatePGPKeys(const TokenPair& tokens, int& status);
Reply<PgpKeyExists> PrivateKeyExists(const TokenPair& tokens, int& status);
Reply<PgpKey> GetPgpKey(const TokenPair& tokens, std::int64_t id, int& status);
Reply<bool> UpdatePgpKey(const TokenPair& tokens, std::int64_t id, const std::string& content,
                         std::int64_t time_to_live, int& status);
Reply<bool> UpdatePgpKeyNew(const TokenPair& tokens, std::int64_t id, const std::map<std::string, std::string>& fields,
                            int& status);
Reply<PgpKey> UploadNewPgpKey(const TokenPair& tokens, const std::string& key_type, const std::string& key_id,
                              const std::string& content, const std::string& purpose, std::int64_t time_to_live,
                              const std::string& device_id, int& status);
Reply<bool> DeletePgpKey(const TokenPair& tokens, std::int64_t id, int& status);

}  // namespace qvx::service
