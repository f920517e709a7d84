/*
 * Fills in a relayed copy's message from its stored JSON request. CompleteRelayedMessage reads and
 * parses the request, asks HasVerifiedRecipients which recipient lists apply, and sets the
 * message's recipients and then the envelope from those lists. A password file, when the copy has
 * one, is attached last under the id found in the request. If that file cannot be read, the error
 * comes back with the recipients and envelope already replaced.
 */
#include "sending/relayed_copy.hpp"

#include "base/fs.hpp"
#include "mime/message_writer.hpp"

namespace qvx::sending {

using Json = nlohmann::ordered_json;  // the request keeps its key order

bool HasVerifiedRecipients(const Json& request) {
  const Json* verified = nullptr;
  // Each level is checked with contains first, because operator[] on a const json must not be
  // given a missing key.
  if (request.contains("recipients") && request["recipients"].is_object() &&
      request["recipients"].contains("verified")) {
    verified = &request["recipients"]["verified"];
  }
  if (!verified || !verified->is_object()) return false;
  for (const char* role : {"to", "cc", "bcc"}) {
    if (verified->contains(role) && (*verified)[role].is_array() && !(*verified)[role].empty()) return true;
  }
  return false;
}

base::Status CompleteRelayedMessage(const store::QvxEmailMeta& meta, const store::QvxEmailData& data,
                                    mime::Message& message, std::vector<std::string>& envelope) {
  auto text = base::ReadFile(meta.RequestDataFilePath);
  if (!text) return text.error();
  // Not const: a missing member reads as null.
  Json request = Json::parse(*text, nullptr, false);
  // With exceptions switched off, parse reports bad text as a discarded value, so that is tested
  // before the request is indexed.
  if (request.is_discarded() || !request.is_object() || !request["recipients"].is_object()) {
    return base::MakeError("json decode failed");
  }
  const bool verified = HasVerifiedRecipients(request);
  auto list = [&](const char* role) {
    std::vector<std::string> out;
    // The choice is made once for the three roles: with a verified "to" of [a] and a plain "cc" of
    // [b], To becomes a and Cc stays empty.
    Json& source = verified ? request["recipients"]["verified"][role] : request["recipients"][role];
    if (!source.is_array()) return out;
    for (const auto& entry : source) {
      if (entry.is_string()) out.push_back(entry.get<std::string>());
      if (entry.is_object() && entry.contains("email") && entry["email"].is_string()) {
        out.push_back(entry["email"].get<std::string>());
      }
    }
    return out;
  };
  message.To = list("to");
  message.Cc = list("cc");
  message.Bcc = list("bcc");
  envelope.clear();
  for (const auto* role : {&message.To, &message.Cc, &message.Bcc}) envelope.insert(envelope.end(), role->begin(), role->end());

  if (!data.PasswordDataFileName.empty()) {
    auto file = base::ReadFile(data.PasswordDataFileName);
    if (!file) return file.error();
    // The password file keeps the id the service request gave it.
    std::string id;
    Json& m = request["message"];
    for (const char* key : {"attachments", "encrypted-attachments"}) {
      if (!m.is_object() || !m.contains(key) || !m[key].is_array()) continue;
      for (const auto& a : m[key]) {
        if (a.is_object() && a.value("filename", "") == "message2.enc") id = a.value("identifier", "");
      }
    }
    mime::Attachment a;
    a.Filename = "message2.enc";
    a.DisplayName = "message2.enc";
    a.Data = std::move(*file);
    a.XAttachmentId = id;
    message.PasswordAttachment = std::move(a);
    message.IsEncrypted = false;
    message.IsSymmetricEncrypted = true;
  }
  return {};
}

}  // namespace qvx::sending
