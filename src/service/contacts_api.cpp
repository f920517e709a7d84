#include "service/contacts_api.hpp"

#include "base/encoding.hpp"
#include "service/endpoint_support.hpp"

namespace qvx::service {
using detail::Conclude;
using detail::ConcludeBool;
using detail::ConcludeTrue;
using detail::Form;
using detail::Id;

Reply<ContactSubmit> SubmitContacts(const TokenPair& tokens, const std::vector<Contact>& people, int& status) {
  Contacts request;
  request.Contacts_ = people;
  auto body = Encode(request);
  if (!body) return detail::EncodingFailed<ContactSubmit>();
  auto r = ExecuteAuthJsonStringRetry("POST", "contacts", tokens.Access, tokens.Refresh, *body);
  return Conclude<ContactSubmit>("SubmitContacts", r, 202, Form::B, status);
}

Reply<GenericContact> GetContact(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "contacts/" + Id(id), tokens.Access, tokens.Refresh, {});
  return Conclude<GenericContact>("GetContact", r, 200, Form::B, status);
}

Reply<std::vector<GenericContact>> GetContacts(const TokenPair& tokens, const std::string& list, std::int64_t page,
                                               std::int64_t per_page, int& status) {
  const std::string path = "contacts/" + base::PathEscape(list) + "?page=" + Id(page) + "&per_page=" + Id(per_page);
  auto r = ExecuteAuthJsonRetry("GET", path, tokens.Access, tokens.Refresh, {});
  return Conclude<std::vector<GenericContact>>("GetContacts", r, 200, Form::B, status);
}

BoolReply DeleteContact(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonRetry("DELETE", "contacts/" + Id(id), tokens.Access, tokens.Refresh, {});
  return ConcludeBool("DeleteContact", r, 204, &status);
}

BoolReply SetPartialTrustOnContact(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonRetry("PUT", "contacts/" + Id(id) + "/trust_partial", tokens.Access, tokens.Refresh, {});
  return ConcludeBool("SetPartialTrustOnContact", r, 204, &status);
}

BoolReply SetFullTrustOnContact(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonRetry("PUT", "contacts/" + Id(id) + "/trust_full", tokens.Access, tokens.Refresh, {});
  return ConcludeBool("SetFullTrustOnContact", r, 204, &status);
}

Reply<PgpKey> GetPublicKeyByEmail(const TokenPair& tokens, const std::string& address, int& status) {
  // The Base64 of an address can hold "/" and "+": escaped so it stays one path segment.
  const std::string path = "contacts/" + base::PathEscape(base::Base64Encode(address)) + "/public_key";
  auto r = ExecuteAuthJsonRetry("GET", path, tokens.Access, tokens.Refresh, {});
  return Conclude<PgpKey>("GetPublicKeyByEmail", r, 200, Form::B, status);
}

Reply<std::map<std::string, PgpKey>> GetPublicKeysByEmails(const TokenPair& tokens, const std::string& addresses,
                                                           int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "contacts/public_keys?emails=" + base::QueryEscape(addresses), tokens.Access,
                                tokens.Refresh, {});
  return Conclude<std::map<std::string, PgpKey>>("GetPublicKeysByEmails", r, 200, Form::B, status);
}

Reply<ContactSubmit> SendInvites(const TokenPair& tokens, const std::vector<Contact>& people, int& status) {
  Invites request;
  request.Invites_ = people;
  auto body = Encode(request);
  if (!body) return detail::EncodingFailed<ContactSubmit>();
  auto r = ExecuteAuthJsonStringRetry("POST", "invites", tokens.Access, tokens.Refresh, *body);
  return Conclude<ContactSubmit>("SendInvites", r, 202, Form::B, status);
}

BoolReply AcceptInvite(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonRetry("PUT", "invites/" + Id(id) + "/accept", tokens.Access, tokens.Refresh, {});
  return ConcludeBool("AcceptInvite", r, 204, &status);
}

BoolReply DeclineInvite(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonRetry("PUT", "invites/" + Id(id) + "/decline", tokens.Access, tokens.Refresh, {});
  return ConcludeBool("DeclineInvite", r, 204, &status);
}

BoolReply BlockInvite(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonRetry("PUT", "invites/" + Id(id) + "/block", tokens.Access, tokens.Refresh, {});
  return ConcludeBool("BlockInvite", r, 204, &status);
}

Reply<std::vector<PgpKey>> GetPGPKeys(const TokenPair& tokens, const std::string& purpose, int& status) {
  // The purpose travels as a JSON body of the GET, as the service expects.
  auto r = ExecuteAuthJsonRetry("GET", "keys", tokens.Access, tokens.Refresh, {{"purpose", purpose}});
  return Conclude<std::vector<PgpKey>>("GetPGPKeys", r, 200, Form::A, status);
}

Reply<PgpKey> GetPrivatePGPKeys(const TokenPair& tokens, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "keys/private_key", tokens.Access, tokens.Refresh, {});
  return Conclude<PgpKey>("GetPrivatePGPKeys", r, 200, Form::A, status);
}

Reply<PgpKeyExists> PrivateKeyExists(const TokenPair& tokens, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "keys/private_key/exists", tokens.Access, tokens.Refresh, {});
  return Conclude<PgpKeyExists>("PrivateKeyExists", r, 200, Form::A, status);
}

Reply<PgpKey> GetPgpKey(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonRetry("GET", "keys/" + Id(id), tokens.Access, tokens.Refresh, {});
  return Conclude<PgpKey>("GetPgpKey", r, 200, Form::A, status);
}

Reply<bool> UpdatePgpKey(const TokenPair& tokens, std::int64_t id, const std::string& content,
                         std::int64_t time_to_live, int& status) {
  auto body = Encode(UpdatePgpKeyRequest{content, time_to_live});
  if (!body) return detail::EncodingFailed<bool>();
  auto r = ExecuteAuthJsonStringRetry("PUT", "keys/" + Id(id), tokens.Access, tokens.Refresh, *body);
  return ConcludeTrue("UpdatePgpKey", r, 204, Form::A, status);
}

Reply<bool> UpdatePgpKeyNew(const TokenPair& tokens, std::int64_t id, const std::map<std::string, std::string>& fields,
                            int& status) {
  Json object = Json::object();
  for (const auto& [key, value] : fields) object[key] = value;
  auto r = ExecuteAuthJsonStringRetry("PUT", "keys/" + Id(id), tokens.Access, tokens.Refresh, Dump(object));
  return ConcludeTrue("UpdatePgpKeyNew", r, 204, Form::A, status);
}

Reply<PgpKey> UploadNewPgpKey(const TokenPair& tokens, const std::string& key_type, const std::string& key_id,
                              const std::string& content, const std::string& purpose, std::int64_t time_to_live,
                              const std::string& device_id, int& status) {
  auto body = Encode(UploadPgpKeyRequest{key_type, key_id, content, purpose, time_to_live, device_id});
  if (!body) return detail::EncodingFailed<PgpKey>();
  auto r = ExecuteAuthJsonStringRetry("POST", "keys", tokens.Access, tokens.Refresh, *body);
  return Conclude<PgpKey>("UploadNewPgpKey", r, 201, Form::A, status);
}

Reply<bool> DeletePgpKey(const TokenPair& tokens, std::int64_t id, int& status) {
  auto r = ExecuteAuthJsonStringRetry("DELETE", "keys/" + Id(id), tokens.Access, tokens.Refresh, {});
  return ConcludeTrue("DeletePgpKey", r, 204, Form::A, status);
}

}  // namespace qvx::service
