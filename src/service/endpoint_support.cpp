/*
 * Runs the exchange for the endpoint helpers: the body's kind and the presence of tokens pick the
 * transport, then the outcome is printed and the status handed over.
 */
#include "service/endpoint_support.hpp"

#include <cstdio>

namespace qvx::service::detail {

void Report(std::string_view name, const ApiResult& r, std::string_view extra) {
  std::string line(name);
  line += " returned";
  if (!extra.empty()) {
    line += ' ';
    line += extra;
  }
  line += "\nerror: " + r.Error + " status: " + std::to_string(r.StatusCode) +
          " reloaded: " + (r.AccessTokenReloaded ? "true" : "false") + "\n";
  std::fputs(line.c_str(), stdout);  // one write, so lines of parallel calls do not interleave
  std::fflush(stdout);
}

ApiResult Exchange(const Endpoint& e, int& status) {
  // Stands in when there is no sign-in, so the token reference stays valid.
  static const TokenPair kNobody;
  const TokenPair& tokens = e.tokens ? *e.tokens : kNobody;
  ApiResult r;
  switch (e.body.kind) {
    case Body::Kind::kForm:
      r = Execute(e.method, e.path, e.body.fields);
      break;
    case Body::Kind::kFields:
      r = e.tokens ? ExecuteAuthJsonRetry(e.method, e.path, tokens.Access, tokens.Refresh, e.body.fields)
                   : ExecuteJson(e.method, e.path, e.body.fields);
      break;
    case Body::Kind::kBytes:
      // Callers going through Call, CallTrue or CallBool have already stopped on a missing body,
      // so the fallback is for direct callers.
      r = ExecuteAuthJsonStringRetry(e.method, e.path, tokens.Access, tokens.Refresh, e.body.bytes.value_or(""));
      break;
  }
  Report(e.name, r, e.note);
  status = r.StatusCode;
  return r;
}

}  // namespace qvx::service::detail
