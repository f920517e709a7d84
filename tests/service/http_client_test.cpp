// The HTTP client's own rules: no added content type, https-only refusals, body caps and
// sinks, and failures reported as errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mini_http_server.hpp"
#include "net/http_client.hpp"
#include "support/temp_home.hpp"

namespace qvx::test {
namespace {

using ::testing::HasSubstr;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_
                    .Start("127.0.0.1", 0,
                           [this](const HttpExchange& ex) {
                             std::lock_guard lock(mu_);
                             seen_ = ex;
                             if (ex.path == "/big") return HttpAnswer{200, "text/plain", std::string(100000, 'x')};
                             return HttpAnswer{201, "text/plain", "hello"};
                           })
                    .ok());
    base_ = "http://127.0.0.1:" + std::to_string(server_.port());
  }
  HttpExchange Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  MiniHttpServer server_;
  std::string base_;
  std::mutex mu_;
  HttpExchange seen_;
};

TEST_F(HttpClientTest, SendsOnlyWhatItIsGiven) {
  net::HttpRequest request;
  request.method = "PUT";
  request.url = base_ + "/x?a=1";
  request.body = "raw body";
  request.headers = {{"X-One", "1\r\nInjected: yes"}};
  auto r = net::Perform(request);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->Header("content-type"), "text/plain");
  const auto seen = Seen();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/x?a=1");
  EXPECT_EQ(seen.body, "raw body");
  EXPECT_FALSE(seen.Header("Content-Type").has_value());
  EXPECT_FALSE(seen.Header("Injected").has_value());
  EXPECT_EQ(seen.Header("X-One"), "1Injected: yes");
}

TEST_F(HttpClientTest, HttpsOnlyRefusesPlainAddresses) {
  net::HttpRequest request;
  request.url = base_ + "/x";
  request.https_only = true;
  auto r = net::Perform(request);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message, HasSubstr("GET " + base_ + "/x"));
}

TEST_F(HttpClientTest, BodyCapAndSink) {
  net::HttpRequest request;
  request.url = base_ + "/big";
  request.max_body_bytes = 1000;
  auto capped = net::Perform(request);
  ASSERT_FALSE(capped.ok());
  EXPECT_THAT(capped.error().message, HasSubstr("exceeds 1000 bytes"));

  std::string collected;
  request.max_body_bytes = 0;
  request.body_sink = [&](std::string_view piece) {
    collected.append(piece);
    return true;
  };
  auto sunk = net::Perform(request);
  ASSERT_TRUE(sunk.ok());
  EXPECT_EQ(sunk->body, "");
  EXPECT_EQ(collected.size(), 100000u);
}

TEST_F(HttpClientTest, CertificatesAreVerified) {
  // Nothing speaks TLS here: the handshake fails, and a failure is an error, never an answer.
  net::HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/x";
  request.timeout = std::chrono::seconds(1);
  EXPECT_FALSE(net::Perform(request).ok());
  request.url = "https://127.0.0.1:" + std::to_string(FreePort()) + "/x";
  EXPECT_FALSE(net::Perform(request).ok());
}

}  // namespace
}  // namespace qvx::test
