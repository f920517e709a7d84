/*
 * Pins how an error becomes an HTTP answer: AnswerError takes status and body from the error's
 * kind, an extra argument replaces the status alone, and ErrorBody builds the JSON by itself. The
 * tests write into bare Response objects, so no server or router takes part. Answers are compared
 * as whole strings where member order and spacing count, and as JSON where the members or mere
 * validity do.
 */
#include "web/error_answer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qvx::web {
namespace {

using base::ErrorKind;
using base::MakeError;

// Every kind's status and "error" code; an empty code means the status alone.
TEST(ErrorAnswer, EachKindHasItsStatusAndBody) {
  struct Case {
    ErrorKind kind;
    int status;
    const char* code;  // nullptr: no body
  };
  const Case cases[] = {
      {ErrorKind::kInvalid, 401, "validation_error"},
      {ErrorKind::kUnauthorized, 401, "unauthorized"},
      {ErrorKind::kNetpgp, 401, "netpgp"},
      {ErrorKind::kSmtp, 401, "smtp"},
      {ErrorKind::kDb, 401, "db"},
      {ErrorKind::kMail, 401, "mail"},
      {ErrorKind::kAttachment, 401, "attachment"},
      {ErrorKind::kMaxUploadLimit, 401, "max_upload_limit"},
      {ErrorKind::kForbidden, 403, nullptr},
      {ErrorKind::kNotFound, 404, nullptr},
      {ErrorKind::kBadRequest, 400, "bad_request"},
      {ErrorKind::kConflict, 400, "conflict"},
      {ErrorKind::kTooLarge, 413, "too_large"},
      {ErrorKind::kFailure, 500, ""},
      {ErrorKind::kImap, 500, "imap"},
      {ErrorKind::kSasl, 500, "sasl"},
      {ErrorKind::kProtocol, 500, "protocol"},
      {ErrorKind::kClosed, 500, "closed"},
      {ErrorKind::kTls, 500, "tls"},
      {ErrorKind::kNetwork, 500, "network"},
      {ErrorKind::kTimeout, 500, "timeout"},
      {ErrorKind::kInterrupted, 500, "interrupted"},
      {ErrorKind::kPoolExhausted, 500, "pool_exhausted"},
      {ErrorKind::kCharset, 500, "charset"},
      {ErrorKind::kService, 500, "service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(base::KindName(c.kind)));
    Response res;
    res.SetHeader("Content-Type", "text/html");  // what a half-made answer may have left
    AnswerError(res, MakeError("what went wrong", c.kind));
    EXPECT_TRUE(res.answered);
    EXPECT_EQ(res.status, c.status);
    // A null code and an empty one expect different answers: kForbidden must give no body at all,
    // while kFailure with "" must give {"error":"","error_description":"what went wrong"}.
    if (c.code == nullptr) {
      EXPECT_EQ(res.body, "");
      // The text/html set before the call must be gone, or an empty body would still be announced
      // as HTML.
      EXPECT_FALSE(res.headers.Has("Content-Type"));
    } else {
      EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(res.body, std::string(R"({"error":")") + c.code + R"(","error_description":"what went wrong"})");
    }
  }
}

TEST(ErrorAnswer, PassphraseAndMissingKeyAreMarkedForTheInterface) {
  struct Case {
    ErrorKind kind;
    const char* message;
    const char* extra;  // the added member, nullptr for none
  };
  const Case cases[] = {
      {ErrorKind::kNetpgp, "Bad Passphrase for key 0x1", "bad_passphrase"},
      {ErrorKind::kNetpgp, "No active private key exist", "no_privateKey"},
      {ErrorKind::kNetpgp, "sealkit: error in unlocking key: wrong", nullptr},
      {ErrorKind::kNetpgp, "the bad passphrase", nullptr},  // only at the start
      {ErrorKind::kSmtp, "bad passphrase", nullptr},        // only for key operations
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto body = ErrorBody(MakeError(c.message, c.kind));
    EXPECT_EQ(body["error_description"], c.message);  // in its own case
    EXPECT_EQ(body.size(), c.extra ? 3u : 2u);
    if (c.extra) {
      // The marker has to be the last member, which needs an object that keeps insertion order:
      // sorted by key, bad_passphrase would stand before error.
      EXPECT_EQ(body.back(), true);
      EXPECT_TRUE(body.contains(c.extra));
    }
  }
}

TEST(ErrorAnswer, RouteStatusKeepsTheKindsBodyAndStatusAloneHasNone) {
  Response send;
  AnswerError(send, MakeError("connection lost"), 401);  // a send answers every failure 401
  EXPECT_EQ(send.status, 401);
  // An error made without a kind still gets a full body, with an empty code.
  EXPECT_EQ(send.body, R"({"error":"","error_description":"connection lost"})");

  Response missing;
  AnswerError(missing, base::Error::NotFound(), 401);  // a missing account on a route that says 401
  EXPECT_EQ(missing.status, 401);
  // Replacing the status does not give a kind without a body one.
  EXPECT_EQ(missing.body, "");

  Response count;
  AnswerStatus(count, 422);
  EXPECT_TRUE(count.answered);
  EXPECT_EQ(count.status, 422);
  EXPECT_EQ(count.body, "");

  // A message that is not UTF-8 still gives a JSON answer.
  Response odd;
  // The byte 0xff cannot occur in UTF-8, and nlohmann::json by default throws when it serialises
  // such a string, so the answer has to be built with that case handled.
  AnswerError(odd, MakeError("bad \xff byte", ErrorKind::kMail));
  EXPECT_EQ(odd.status, 401);
  EXPECT_TRUE(nlohmann::json::accept(odd.body)) << odd.body;
}

}  // namespace
}  // namespace qvx::web
