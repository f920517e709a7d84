#pragma once
// Shared steps of the endpoint operations (internal to the service room): turning a
// transport result into a value or an error record, and the per-call diagnostic lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "service/json_codec.hpp"
#include "service/reply.hpp"
#include "service/transport.hpp"

namespace qvx::service::detail {

// How an endpoint reports a transport text (no answer, or a mapped status).
enum class Form {
  A,  // Error "Api Error", ErrorDescription the text
  B,  // Error the text, ErrorDescription empty
};

inline CommonError TransportError(const ApiResult& r, Form form) {
  if (form == Form::A) return {"Api Error", r.Error};
  return {r.Error, ""};
}

// "<name> returned" and the transport's outcome on standard output. Bodies are never
// printed here: grants and key answers carry secrets.
void Report(std::string_view name, const ApiResult& r, std::string_view extra = {});

// A value endpoint: the success status gives the decoded body, a transport text the form's
// error, any other status the CommonError of the body.
template <class T>
Reply<T> Conclude(std::string_view name, const ApiResult& r, int success, Form form, int& status) {
  Report(name, r);
  status = r.StatusCode;
  Reply<T> out;
  out.Renewed = r.NewAccessToken;
  if (!r.Error.empty()) {
    out.Error = TransportError(r, form);
  } else if (r.StatusCode == success) {
    out.Value = Decode<T>(r.Response);
  } else {
    out.Error = Decode<CommonError>(r.Response);
  }
  return out;
}

// An endpoint whose success value is the boolean true.
inline Reply<bool> ConcludeTrue(std::string_view name, const ApiResult& r, int success, Form form, int& status) {
  Report(name, r);
  status = r.StatusCode;
  Reply<bool> out;
  out.Renewed = r.NewAccessToken;
  if (!r.Error.empty()) {
    out.Error = TransportError(r, form);
  } else if (r.StatusCode == success) {
    out.Value = true;
  } else {
    out.Error = Decode<CommonError>(r.Response);
  }
  return out;
}

// A boolean endpoint: true exactly on the success status; errors are not passed on.
inline BoolReply ConcludeBool(std::string_view name, const ApiResult& r, int success, int* status,
                              std::string_view extra = {}) {
  Report(name, r, extra);
  if (status) *status = r.StatusCode;
  return BoolReply{r.StatusCode == success, r.NewAccessToken};
}

// A request record that cannot be encoded: nothing is sent and the status is left alone.
template <class T>
Reply<T> EncodingFailed() {
  Reply<T> out;
  out.Error = CommonError{"JSON encoding Error", "JSON encoding Error"};
  return out;
}

inline std::string Id(std::int64_t id) { return std::to_string(id); }

}  // namespace qvx::service::detail
