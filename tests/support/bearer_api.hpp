#pragma once
// The local server as a signed-in client sees it: requests carrying the client's bearer token
// and the interface's event socket opened with it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/web_client.hpp"

namespace qvx::test {

// A request with the bearer token; a non-empty form goes as a url-encoded body.
inline HttpReply BearerCall(int port, const std::string& token, const std::string& method, const std::string& target,
                            const std::string& form = "") {
  HeaderList h = {{"Authorization", "Bearer " + token}};
  if (!form.empty()) h.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  return HttpCall(port, method, target, h, form);
}

// The event socket of the token's user, its greeting read.
inline std::unique_ptr<WsClient> OpenEventSocket(int port, const std::string& token) {
  auto ws = std::make_unique<WsClient>();
  EXPECT_TRUE(ws->Connect(port, "/websocket?access_token=" + token,
                          {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}));
  EXPECT_EQ(ws->Read(), "\"\"\n");
  return ws;
}

}  // namespace qvx::test
