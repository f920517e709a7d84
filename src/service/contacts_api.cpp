/*
 * Builds the requests for contacts, invitations and PGP keys and leaves sending, token renewal and
 * decoding to the shared endpoint helpers. All of them need a sign-in, so the tokens are always
 * passed on. Request records are encoded before the exchange, and a failed encoding ends the call
 * with status untouched. Contact and invitation calls use the default error form, whereas those
 * under "keys" name Form::A, which puts a transport text in the description behind "Api Error".
 */
#include "service/contacts_api.hpp"

#include "base/encoding.hpp"
#include "service/endpoint_support.hpp"

namespace qvx::service {
using namespace detail;  // the endpoint helpers

// The list is wrapped in its own record before encoding, and an empty list is still sent. Only 202
// counts as success; even a 200 would be decoded as an error.
Reply<ContactSubmit> SubmitContacts(const TokenPair& tokens, const std::vector<Contact>& people, int& status) {
  Contacts request;
  request.Contacts_ = people;
  return Call<ContactSubmit>({"SubmitContacts", &tokens, "POST", "contacts", 202, Record(request)}, status);
}

Reply<GenericContact> GetContact(const TokenPair& tokens, std::int64_t id, int& status) {
  return Call<GenericContact>({"GetContact", &tokens, "GET", "contacts/" + Id(id), 200, Empty()}, status);
}

Reply<std::vector<GenericContact>> GetContacts(const TokenPair& tokens, const std::string& list, std::int64_t page,
                                               std::int64_t per_page, int& status) {
  // List "friends", page 2 and 50 per page give contacts/friends?page=2&per_page=50. The numbers
  // are not range-checked here.
  std::string path = "contacts/" + base::PathEscape(list) + "?page=" + Id(page) + "&per_page=" + Id(per_page);
  return Call<std::vector<GenericContact>>({"GetContacts", &tokens, "GET", std::move(path), 200, Empty()}, status);
}

BoolReply DeleteContact(const TokenPair& tokens, std::int64_t id, int& status) {
  return CallBool({"DeleteContact", &tokens, "DELETE", "contacts/" + Id(id), 204, Empty()}, status);
}

// The trust level is part of the path, so the body is just "{}" and each level has its own
// operation.
BoolReply SetPartialTrustOnContact(const TokenPair& tokens, std::int64_t id, int& status) {
  return CallBool(
      {"SetPartialTrustOnContact", &tokens, "PUT", "contacts/" + Id(id) + "/trust_partial", 204, Empty()}, status);
}

BoolReply SetFullTrustOnContact(const TokenPair& tokens, std::int64_t id, int& status) {
  return CallBool({"SetFullTrustOnContact", &tokens, "PUT", "contacts/" + Id(id) + "/trust_full", 204, Empty()},
                  status);
}

// The address is encoded exactly as given: a difference in letter case or a stray space yields
// another path.
Reply<PgpKey> GetPublicKeyByEmail(const TokenPair& tokens, const std::string& address, int& status) {
  // The Base64 of an address can hold "/" and "+": escaped so it stays one path segment.
  std::string path = "contacts/" + base::PathEscape(base::Base64Encode(address)) + "/public_key";
  return Call<PgpKey>({"GetPublicKeyByEmail", &tokens, "GET", std::move(path), 200, Empty()}, status);
}

Reply<std::map<std::string, PgpKey>> GetPublicKeysByEmails(const TokenPair& tokens, const std::string& addresses,
                                                           int& status) {
  // The joined list is escaped as one value, so an "&" inside it cannot start a new parameter. It
  // travels in the URL, whose length grows with every address.
  return Call<std::map<std::string, PgpKey>>({"GetPublicKeysByEmails", &tokens, "GET",
                                              "contacts/public_keys?emails=" + base::QueryEscape(addresses), 200,
                                              Empty()},
                                             status);
}

// Differs from SubmitContacts in the wrapping record and the path; the answer type and the 202 are
// the same.
Reply<ContactSubmit> SendInvites(const TokenPair& tokens, const std::vector<Contact>& people, int& status) {
  Invites request;
  request.Invites_ = people;
  return Call<ContactSubmit>({"SendInvites", &tokens, "POST", "invites", 202, Record(request)}, status);
}

// The three invitation answers differ only in the last path segment: id 12 accepted is
// invites/12/accept. A refusal gives false without the service's reason.
BoolReply AcceptInvite(const TokenPair& tokens, std::int64_t id, int& status) {
  return CallBool({"AcceptInvite", &tokens, "PUT", "invites/" + Id(id) + "/accept", 204, Empty()}, status);
}

BoolReply DeclineInvite(const TokenPair& tokens, std::int64_t id, int& status) {
  return CallBool({"DeclineInvite", &tokens, "PUT", "invites/" + Id(id) + "/decline", 204, Empty()}, status);
}

BoolReply BlockInvite(const TokenPair& tokens, std::int64_t id, int& status) {
  return CallBool({"BlockInvite", &tokens, "PUT", "invites/" + Id(id) + "/block", 204, Empty()}, status);
}

Reply<std::vector<PgpKey>> GetPGPKeys(const TokenPair& tokens, const std::string& purpose, int& status) {
  // The purpose travels as a JSON body of the GET, as the service expects.
  return Call<std::vector<PgpKey>>(
      {"GetPGPKeys", &tokens, "GET", "keys", 200, Fields({{"purpose", purpose}}), Form::A}, status);
}

// A fixed path instead of an id, so the caller need not know the key's id.
Reply<PgpKey> GetPrivatePGPKeys(const TokenPair& tokens, int& status) {
  return Call<PgpKey>({"GetPrivatePGPKeys", &tokens, "GET", "keys/private_key", 200, Empty(), Form::A}, status);
}

Reply<PgpKeyExists> PrivateKeyExists(const TokenPair& tokens, int& status) {
  return Call<PgpKeyExists>(
      {"PrivateKeyExists", &tokens, "GET", "keys/private_key/exists", 200, Empty(), Form::A}, status);
}

Reply<PgpKey> GetPgpKey(const TokenPair& tokens, std::int64_t id, int& status) {
  return Call<PgpKey>({"GetPgpKey", &tokens, "GET", "keys/" + Id(id), 200, Empty(), Form::A}, status);
}

// Sends content and lifetime together, and an error reaches the caller. UpdatePgpKeyNew uses the
// same path for a free choice of fields.
Reply<bool> UpdatePgpKey(const TokenPair& tokens, std::int64_t id, const std::string& content,
                         std::int64_t time_to_live, int& status) {
  return CallTrue({"UpdatePgpKey", &tokens, "PUT", "keys/" + Id(id), 204,
                   Record(UpdatePgpKeyRequest{content, time_to_live}), Form::A},
                  status);
}

// Only the keys present in the map are sent, and their values go as JSON strings, numbers
// included.
Reply<bool> UpdatePgpKeyNew(const TokenPair& tokens, std::int64_t id, const std::map<std::string, std::string>& fields,
                            int& status) {
  return CallTrue(
      {"UpdatePgpKeyNew", &tokens, "PUT", "keys/" + Id(id), 204, detail::TextObject(fields), Form::A}, status);
}

Reply<PgpKey> UploadNewPgpKey(const TokenPair& tokens, const std::string& key_type, const std::string& key_id,
                              const std::string& content, const std::string& purpose, std::int64_t time_to_live,
                              const std::string& device_id, int& status) {
  // The record is filled by position and nearly all its members are texts, so two swapped
  // arguments would still compile.
  return Call<PgpKey>(
      {"UploadNewPgpKey", &tokens, "POST", "keys", 201,
       Record(UploadPgpKeyRequest{key_type, key_id, content, purpose, time_to_live, device_id}), Form::A},
      status);
}

// Sends no body. No note is set, so the printed line does not show which key id was deleted.
Reply<bool> DeletePgpKey(const TokenPair& tokens, std::int64_t id, int& status) {
  return CallTrue({"DeletePgpKey", &tokens, "DELETE", "keys/" + Id(id), 204, NoBody(), Form::A}, status);
}

}  // namespace qvx::service
