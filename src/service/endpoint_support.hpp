#pragma once
// The one call path of every endpoint operation (internal to the service room). An endpoint
// describes its exchange as an Endpoint (name, sign-in, method, path, success status, body
// form, error form) and hands it to one of the Call helpers, which pick the transport, print
// the diagnostic line, write the caller's status and turn the answer into the reply.
//
//   Call<T>    a value endpoint: the success status gives the decoded body
//   CallTrue   the success status gives the boolean true
//   CallBool   a boolean endpoint: true exactly on the success status, errors not passed on
//
// The few endpoints with an answer of their own (a raw body, a 304, a refused two-factor
// code, a profile update's reason) use Exchange and Conclude directly.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/json_codec.hpp"
#include "service/reply.hpp"
#include "service/transport.hpp"

namespace qvx::service::detail {

// How an endpoint reports a transport text (no answer, or a mapped status).
enum class Form {
  A,  // Error "Api Error", ErrorDescription the text
  B,  // Error the text, ErrorDescription empty
};

// What the request carries, which also picks the transport.
struct Body {
  enum class Kind {
    kForm,    // form-encoded with the client credentials (Execute); only without sign-in
    kFields,  // a JSON object of texts, "{}" when there are none (ExecuteJson without sign-in,
              // ExecuteAuthJsonRetry with it)
    kBytes,   // the given bytes, nothing at all when empty (ExecuteAuthJsonStringRetry)
  };
  Kind kind = Kind::kFields;
  std::vector<FormData> fields;          // kForm and kFields
  // kBytes: what is sent. nullopt only when a request record did not encode: the call is
  // then not made.
  std::optional<std::string> bytes{""};
};

inline Body Empty() { return {}; }  // "{}"
inline Body Fields(std::vector<FormData> fields) { return {Body::Kind::kFields, std::move(fields), ""}; }
inline Body FormFields(std::vector<FormData> fields) { return {Body::Kind::kForm, std::move(fields), ""}; }
inline Body NoBody() { return {Body::Kind::kBytes, {}, ""}; }
// A request record, encoded once here; a record that cannot be encoded is never sent.
template <class R>
Body Record(const R& record) {
  return {Body::Kind::kBytes, {}, Encode(record)};
}
// A map of texts as one JSON object, keys in ascending order.
inline Body TextObject(const std::map<std::string, std::string>& fields) {
  Json object = Json::object();
  for (const auto& [key, value] : fields) object[key] = value;
  return {Body::Kind::kBytes, {}, Dump(object)};
}

// One endpoint exchange.
struct Endpoint {
  std::string_view name;    // the endpoint's name, for its "returned" line
  const TokenPair* tokens;  // the current sign-in; null for the endpoints that need none
  std::string method;
  std::string path;         // relative to the base URL, already escaped
  int success;              // the endpoint's success status
  Body body;
  Form form = Form::B;
  std::string note;         // added to the "returned" line (the id of the delete endpoints)
};

// "<name> returned" and the transport's outcome on standard output. Bodies are never
// printed here: grants and key answers carry secrets.
void Report(std::string_view name, const ApiResult& r, std::string_view extra = {});

// Sends the request through its transport, prints the "returned" line and writes the final
// status (503 when the service did not answer) into the caller's variable.
ApiResult Exchange(const Endpoint& e, int& status);

template <class E>
E TransportError(const ApiResult& r, Form form) {
  if (form == Form::A) return E{"Api Error", r.Error};
  return E{r.Error, ""};
}

// The shared conclusion: a transport text gives the endpoint's error form, the success status
// the value made from the body, any other status the error record decoded from the body.
// A renewed pair is always passed on: the service may have retired the old refresh token.
template <class T, class E = CommonError, class Make>
Reply<T, E> Conclude(const Endpoint& e, const ApiResult& r, Make make) {
  Reply<T, E> out;
  out.Renewed = r.NewAccessToken;
  if (!r.Error.empty()) {
    out.Error = TransportError<E>(r, e.form);
  } else if (r.StatusCode == e.success) {
    out.Value = make(r.Response);
  } else {
    out.Error = Decode<E>(r.Response);
  }
  return out;
}

// A request record that cannot be encoded: nothing is sent and the status is left alone.
template <class T, class E = CommonError>
Reply<T, E> EncodingFailed() {
  Reply<T, E> out;
  out.Error = E{"JSON encoding Error", "JSON encoding Error"};
  return out;
}

template <class T, class E = CommonError>
Reply<T, E> Call(const Endpoint& e, int& status) {
  if (!e.body.bytes) return EncodingFailed<T, E>();
  return Conclude<T, E>(e, Exchange(e, status), [](const std::string& body) { return Decode<T>(body); });
}

inline Reply<bool> CallTrue(const Endpoint& e, int& status) {
  if (!e.body.bytes) return EncodingFailed<bool>();
  return Conclude<bool>(e, Exchange(e, status), [](const std::string&) { return true; });
}

inline BoolReply CallBool(const Endpoint& e, int& status) {
  if (!e.body.bytes) return {};
  const ApiResult r = Exchange(e, status);
  return BoolReply{r.StatusCode == e.success, r.NewAccessToken};
}

inline std::string Id(std::int64_t id) { return std::to_string(id); }

}  // namespace qvx::service::detail
