#pragma once
// The steps every call to the Quorvex service shares here: the token pair of the current
// sign-in, storing a renewed pair as soon as the call returns (a refresh retires the old
// pair, so a dropped renewal loses the sign-in) and the one log line of the call.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/json_codec.hpp"
#include "service/reply.hpp"
#include "service/signin_tokens.hpp"

namespace qvx::keys {

// The error value of a failed call as the interface and the log see it.
nlohmann::ordered_json ErrorJson(const service::CommonError& error);

// Stores the renewal and writes the call's LogApiResponse line: "success" when the value
// came back, otherwise "error" with the error value. `path` is the service path with its
// leading "/".
template <class T>
void Conclude(const service::Reply<T>& reply, std::string_view method, std::string_view path, int status,
              service::TokenPair* tokens = nullptr);

void LogCall(bool ok, std::string_view method, std::string_view path, const std::string& result, int status);

template <class T>
void Conclude(const service::Reply<T>& reply, std::string_view method, std::string_view path, int status,
              service::TokenPair* tokens) {
  service::KeepRenewed(reply.Renewed, tokens);
  if (reply.ok()) {
    LogCall(true, method, path, "", status);
  } else {
    LogCall(false, method, path, reply.Error ? ErrorJson(*reply.Error).dump() : std::string(), status);
  }
}

}  // namespace qvx::keys
