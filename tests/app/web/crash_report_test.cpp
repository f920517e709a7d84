#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "session/filters.hpp"
#include "base/config.hpp"
#include "net/crash_report.hpp"
#include "support/web_client.hpp"
#include "web/server.hpp"
#include "support/request_collector.hpp"

namespace qvx {
namespace {

using Collector = test::RequestCollector;

TEST(CrashReport, DsnForms) {
  auto d = net::ParseSentryDsn("https://0123456789abcdef0123456789abcdef@o1.ingest.example/42");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(d->StoreUrl(), "https://o1.ingest.example/api/42/store/");
  auto prefixed = net::ParseSentryDsn("http://k:secret@127.0.0.1:9000/sub/7");
  ASSERT_TRUE(prefixed.ok());
  EXPECT_EQ(prefixed->StoreUrl(), "http://127.0.0.1:9000/sub/api/7/store/");
  for (const char* bad : {"not a dsn", "ftp://k@h/1", "https://h/1", "https://k@h/", "https://k@h/abc", "https://@h/1"})
    EXPECT_FALSE(net::ParseSentryDsn(bad).ok()) << bad;
  net::CrashReporter off;
  EXPECT_TRUE(off.Init("", true).ok());
  EXPECT_FALSE(off.Enabled());
  EXPECT_EQ(off.CaptureMessage("x"), "");
  EXPECT_FALSE(off.Init("https://h/1", true).ok());
}

TEST(CrashReport, AFailingHandlerIsLoggedReportedOnceAndAnswers500) {
  Collector collector;
  auto& reporter = net::CrashReporter::Global();
  ASSERT_TRUE(reporter.Init("http://feedc0de@127.0.0.1:" + std::to_string(collector.port()) + "/5", true, "2.2.3").ok());
  reporter.SetTag("app_version", "2.2.3");

  web::Router router;
  router.Add(web::Route{"GET", "/api/boom", "T", "Boom", [](web::Request&, web::Response&) {
                          throw std::runtime_error("kaput");
                        }});
  web::FilterChain filters;
  web::Server server({}, router, filters);
  server.GetDispatcher().SetFailureHandler(session::recoverPanic);
  const int port = *server.Start(0);
  auto r = test::HttpCall(port, "GET", "/api/boom?access_token=secret", {{"Authorization", "Bearer secret"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "internal_error");
  EXPECT_TRUE(reporter.Flush(std::chrono::seconds(10)));

  auto requests = collector.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& req = requests[0];
  EXPECT_TRUE(req.starts_with("POST /api/5/store/ ")) << req.substr(0, 80);
  EXPECT_NE(req.find("sentry_key=feedc0de"), std::string::npos);
  auto body = nlohmann::json::parse(req.substr(req.find("\r\n\r\n") + 4));
  const std::string message = body["message"]["formatted"];
  EXPECT_TRUE(message.starts_with("the request url is /api/boom\r\nHandler crashed with error: kaput\r\nstack trace: \r\n"))
      << message;
  EXPECT_EQ(message.find("secret"), std::string::npos);
  EXPECT_EQ(body["tags"]["app_version"], "2.2.3");
  EXPECT_EQ(body["event_id"].get<std::string>().size(), 32u);
}

}  // namespace
}  // namespace qvx
