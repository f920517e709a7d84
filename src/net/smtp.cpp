#include "net/smtp.hpp"

#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/tls_stream.hpp"

namespace qvx::net::smtp {
namespace {

using base::Error;
using base::MakeError;
using base::Result;
using base::Status;

constexpr std::string_view kLocalName = "localhost";
constexpr std::size_t kMaxReplyLine = 64 * 1024;
constexpr std::size_t kSlowestLink = 64 * 1024;  // bytes per second a message may still go at

enum class Security { kNone, kAcceptAll, kVerified };

Security Classify(std::string_view type) {
  if (type == "plain" || type == "None") return Security::kNone;
  if (type == "ssl_accept_all" || type == "starttls_accept_all" || type == "SSL/TLS (Accept all certificates)" ||
      type == "STARTTLS (Accept all certificates)") {
    return Security::kAcceptAll;
  }
  return Security::kVerified;
}

struct HostPort {
  std::string host;
  std::string port_text;
  int port = 0;
};

Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort out;
  std::string_view port;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return MakeError("smtp: bad server address " + std::string(address), base::ErrorKind::kNetwork);
    }
    out.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos || address.substr(0, colon).find(':') != std::string_view::npos) {
      return MakeError("smtp: bad server address " + std::string(address), base::ErrorKind::kNetwork);
    }
    out.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port <= 0 || out.port > 65535) {
    return MakeError("smtp: bad port in server address " + std::string(address), base::ErrorKind::kNetwork);
  }
  out.port_text = std::string(port);
  return out;
}

struct Reply {
  int code = 0;
  std::string text;  // the lines of a multi-line reply joined by "\n"
};

Error ReplyError(const Reply& r) { return MakeError(std::to_string(r.code) + " " + r.text, base::ErrorKind::kSmtp); }

// A command line may not carry a line break: outside text (an address) must never be able
// to add a command of its own.
Status CheckLine(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    return MakeError("smtp: a command line must not contain CR or LF", base::ErrorKind::kSmtp);
  }
  return {};
}

// Dot-stuffing and CR LF line ends, then the ending "." line.
std::string DataLines(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64 + 8);
  enum { kBeginLine, kData, kCr } state = kBeginLine;
  for (char c : data) {
    if (state == kBeginLine && c == '.') out += '.';
    if (state == kCr) {
      state = c == '\n' ? kBeginLine : kData;
      if (c == '\r') state = kCr;
      out += c;
      continue;
    }
    if (c == '\r') {
      state = kCr;
    } else if (c == '\n') {
      out += '\r';
      state = kBeginLine;
    } else {
      state = kData;
    }
    out += c;
  }
  if (state == kData) out += "\r\n";
  if (state == kCr) out += '\n';
  out += ".\r\n";
  return out;
}

class Client {
 public:
  Client(std::unique_ptr<TlsStream> stream, const Options& options) : stream_(std::move(stream)), options_(options) {
    tls_ = stream_->IsTls();
  }
  ~Client() { stream_->Close(); }

  // Bounds the exchange that starts now (a command and its whole reply) by `limit`.
  void Bound(std::chrono::milliseconds limit) { stream_->SetDeadlineAt(std::chrono::steady_clock::now() + limit); }

  static std::optional<Error> ReplyTooLong(std::size_t lines, std::size_t bytes) {
    if (lines > kMaxReplyLines) {
      return MakeError("smtp: the server's reply is longer than " + std::to_string(kMaxReplyLines) + " lines",
                       base::ErrorKind::kProtocol);
    }
    if (bytes > kMaxReplyBytes) {
      return MakeError("smtp: the server's reply is longer than " + std::to_string(kMaxReplyBytes) + " bytes",
                       base::ErrorKind::kProtocol);
    }
    return std::nullopt;
  }

  Result<Reply> ReadReply() {
    Reply reply;
    std::size_t lines = 0;
    std::size_t bytes = 0;
    for (bool first = true;; first = false) {
      auto line = stream_->ReadLine(kMaxReplyLine);
      if (!line) return line.error();
      bytes += line->size() + 2;
      if (auto too_long = ReplyTooLong(++lines, bytes)) return *too_long;
      const std::string& l = *line;
      int code = 0;
      auto [end, ec] = std::from_chars(l.data(), l.data() + std::min<std::size_t>(l.size(), 3), code);
      if (l.size() < 3 || ec != std::errc() || end != l.data() + 3 || (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
        return MakeError("smtp: malformed server reply: " + l.substr(0, 80), base::ErrorKind::kProtocol);
      }
      if (!first && code != reply.code) return MakeError("smtp: inconsistent multi-line reply", base::ErrorKind::kProtocol);
      reply.code = code;
      if (!first) reply.text += '\n';
      if (l.size() > 4) reply.text += l.substr(4);
      if (l.size() <= 3 || l[3] == ' ') return reply;
    }
  }

  Status WriteLine(std::string_view line) {
    if (auto ok = CheckLine(line); !ok) return ok;
    std::string out(line);
    out += "\r\n";
    return stream_->Write(out);
  }

  Result<Reply> Command(std::string_view line) {
    Bound(options_.command);
    if (auto ok = WriteLine(line); !ok) return ok.error();
    return ReadReply();
  }

  // One command whose reply must carry `expected`.
  Result<Reply> Cmd(int expected, std::string_view line) {
    auto reply = Command(line);
    if (!reply) return reply;
    if (reply->code != expected) return ReplyError(*reply);
    return reply;
  }

  Status Greeting() {
    Bound(options_.command);
    auto reply = ReadReply();
    if (!reply) return reply.error();
    if (reply->code != 220) return ReplyError(*reply);
    return {};
  }

  // EHLO, or HELO when EHLO is refused; done once, its outcome kept for every later step.
  Status Hello() {
    if (did_hello_) return hello_error_ ? Status(*hello_error_) : Status();
    did_hello_ = true;
    auto ehlo = Ehlo();
    if (ehlo.ok()) return {};
    std::optional<Error> failure;
    if (ehlo.error().kind == base::ErrorKind::kSmtp) {  // refused, not a broken connection: try HELO
      ext_.clear();
      auto helo = Cmd(250, "HELO " + std::string(kLocalName));
      if (!helo) failure = helo.error();
    } else {
      failure = ehlo.error();
    }
    hello_error_ = failure;
    return failure ? Status(*failure) : Status();
  }

  Status Ehlo() {
    auto reply = Cmd(250, "EHLO " + std::string(kLocalName));
    if (!reply) return reply.error();
    ext_.clear();
    const auto lines = base::Split(reply->text, "\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      const auto blank = line.find(' ');
      // Keywords are case-insensitive (RFC 5321 2.4): keep them upper-cased.
      std::string key = base::ToUpper(line.substr(0, blank));
      std::string value = blank == std::string::npos ? std::string() : line.substr(blank + 1);
      ext_[key] = value;
    }
    return {};
  }

  std::optional<std::string> Extension(std::string_view name) {
    if (!Hello().ok() || ext_.empty()) return std::nullopt;
    auto it = ext_.find(base::ToUpper(name));
    if (it == ext_.end()) return std::nullopt;
    return it->second;
  }

  Status StartTls(const TlsOptions& tls) {
    if (auto r = Cmd(220, "STARTTLS"); !r) return r.error();
    if (auto ok = stream_->StartTls(tls); !ok) return ok;
    tls_ = true;
    ext_.clear();
    return Ehlo();
  }

  // A refused login (a 5xx answer, or XOAUTH2's failure challenge) has the kind
  // kUnauthorized; a broken connection, a 4xx answer or a mechanism that cannot go on keep
  // their own kinds.
  Status Auth(sasl::Client& mechanism) {
    if (auto ok = Hello(); !ok) return ok;
    auto start = mechanism.Start();
    if (!start) {
      (void)Quit();
      return start.error();
    }
    // No trim: an empty initial response leaves a blank after the mechanism name.
    auto reply = Command("AUTH " + start->mechanism + " " + base::Base64Encode(start->initial_response));
    for (;;) {
      if (!reply) return reply.error();  // the connection broke: nothing more is sent
      std::optional<Error> failure;
      if (reply->code == 235) return {};
      if (reply->code == 334) {
        auto challenge = base::Base64Decode(reply->text);
        if (!challenge) {
          failure = MakeError("smtp: the server's challenge is not valid base64", base::ErrorKind::kSmtp);
        } else {
          auto response = mechanism.Next(*challenge);
          if (!response) {
            failure = response.error();
            // XOAUTH2 answers a good token with 235 at once: any challenge is its refusal.
            if (start->mechanism == "XOAUTH2") failure->kind = base::ErrorKind::kUnauthorized;
          } else {
            reply = Command(base::Base64Encode(*response));
            continue;
          }
        }
      } else {
        failure = ReplyError(*reply);
        if (reply->code >= 500 && reply->code <= 599) failure->kind = base::ErrorKind::kUnauthorized;
      }
      (void)Command("*");  // abort the exchange; the server answers 501
      (void)Quit();
      return *failure;
    }
  }

  Status Mail(std::string_view from) {
    std::string line = "MAIL FROM:<" + std::string(from) + ">";
    if (Extension("8BITMIME")) line += " BODY=8BITMIME";
    auto r = Cmd(250, line);
    return r ? Status() : Status(r.error());
  }

  Status Rcpt(std::string_view to) {
    auto r = Command("RCPT TO:<" + std::string(to) + ">");
    if (!r) return r.error();
    if (r->code < 250 || r->code > 259) return ReplyError(*r);
    return {};
  }

  Status Data(std::string_view data) {
    if (auto r = Cmd(354, "DATA"); !r) return r.error();
    // A large message on a slow line takes its time: the command's time plus its bytes at the
    // slowest rate we still wait for.
    const std::string lines = DataLines(data);
    Bound(options_.command + std::chrono::milliseconds(lines.size() / kSlowestLink * 1000));
    if (auto ok = stream_->Write(lines); !ok) return ok;
    auto deadlines = stream_->deadlines();
    deadlines.io = options_.data_end;
    stream_->SetDeadlines(deadlines);
    Bound(options_.data_end);
    auto reply = ReadReply();
    deadlines.io = options_.command;
    stream_->SetDeadlines(deadlines);
    if (!reply) return reply.error();
    if (reply->code != 250) return ReplyError(*reply);
    return {};
  }

  Status Quit() {
    auto r = Cmd(221, "QUIT");
    stream_->Close();
    return r ? Status() : Status(r.error());
  }

  bool tls() const { return tls_; }
  bool HasAuth() const { return ext_.contains("AUTH"); }
  const std::string& AuthParams() const { return ext_.at("AUTH"); }

 private:
  std::unique_ptr<TlsStream> stream_;
  Options options_;
  bool tls_ = false;
  std::map<std::string, std::string> ext_;  // EHLO keyword -> parameter text
  bool did_hello_ = false;
  std::optional<Error> hello_error_;
};

TlsOptions TlsFor(const HostPort& hp, bool accept_any, const Options& options) {
  TlsOptions tls;
  tls.accept_any_certificate = accept_any;
  tls.server_name = hp.host;
  tls.ca_file = options.ca_file;
  return tls;
}

// Connects (implicit TLS on port 465 unless the type asks for none), reads the greeting and
// says hello.
Result<std::unique_ptr<Client>> Open(const HostPort& hp, Security security, const Options& options) {
  DialOptions dial;
  dial.host = hp.host;
  dial.port = hp.port;
  dial.transport = (security != Security::kNone && hp.port_text == "465") ? Transport::kTls : Transport::kPlain;
  dial.tls = TlsFor(hp, security == Security::kAcceptAll, options);
  dial.deadlines.connect = options.connect;
  dial.deadlines.handshake = options.handshake;
  dial.deadlines.io = options.command;
  auto stream = TlsStream::Dial(dial);
  if (!stream) return stream.error();
  auto client = std::make_unique<Client>(std::move(*stream), options);
  if (auto ok = client->Greeting(); !ok) return ok.error();
  if (auto ok = client->Hello(); !ok) return ok.error();
  return client;
}

Error NoStartTls() {
  return MakeError("smtp: the server does not offer STARTTLS, but the security type requires TLS", base::ErrorKind::kTls);
}

// STARTTLS whenever offered off port 465, also for a type that asks for no TLS: such an
// upgrade is opportunistic, so it does not check the certificate. A TLS type on a server
// without STARTTLS stops here, before any credential is sent.
Status Secure(Client& client, const HostPort& hp, Security security, const Options& options) {
  if (client.tls()) return {};
  if (hp.port_text != "465" && client.Extension("STARTTLS")) {
    return client.StartTls(TlsFor(hp, security != Security::kVerified, options));
  }
  if (security != Security::kNone) return NoStartTls();
  return {};
}

// Picks LOGIN or PLAIN when the caller gave no mechanism, then authenticates when the server
// offers AUTH at all.
Status Authenticate(Client& client, sasl::Client* given, std::string_view username, std::string_view password) {
  std::unique_ptr<sasl::Client> chosen;
  if (given == nullptr && !username.empty() && client.HasAuth()) {
    const std::string& params = client.AuthParams();
    base::log::Debug("auths", params);
    if (params.find("LOGIN") != std::string::npos && params.find("PLAIN") == std::string::npos) {
      base::log::Debug("NewLoginClient");
      chosen = sasl::NewLoginClient(std::string(username), std::string(password));
    } else {
      base::log::Debug("NewPlainClient");
      chosen = sasl::NewPlainClient("", std::string(username), std::string(password));
    }
  }
  sasl::Client* mechanism = given ? given : chosen.get();
  if (mechanism == nullptr || !client.HasAuth()) return {};
  return client.Auth(*mechanism);
}

// A session ready for the mail commands: connected, secured as the type asks and
// authenticated where the server offers AUTH.
Result<std::unique_ptr<Client>> OpenSession(std::string_view address, std::string_view security_type,
                                            sasl::Client* sasl, std::string_view username, std::string_view password,
                                            const Options& options) {
  const Security security = Classify(security_type);
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto opened = Open(*hp, security, options);
  if (!opened) return opened.error();
  if (auto ok = Secure(**opened, *hp, security, options); !ok) return ok.error();
  if (auto ok = Authenticate(**opened, sasl, username, password); !ok) return ok.error();
  return opened;
}

}  // namespace

Status SendMail(std::string_view address, std::string_view security_type, sasl::Client* sasl, std::string_view from,
                std::string_view data, const std::vector<std::string>& recipients, std::string_view username,
                std::string_view password, const Options& options) {
  auto session = OpenSession(address, security_type, sasl, username, password, options);
  if (!session) return session.error();
  Client& client = **session;

  if (auto ok = client.Mail(from); !ok) return ok;
  for (const std::string& to : recipients) {
    if (auto ok = client.Rcpt(to); !ok) return ok;
  }
  if (auto ok = client.Data(data); !ok) return ok;
  // The 250 to the data is the server's promise to deliver: a QUIT that fails after it
  // (no 221, the connection closed) changes nothing about the message.
  if (auto quit = client.Quit(); !quit) {
    base::log::Warning("smtp: the message was accepted; QUIT failed:", quit.error().message);
  }
  return {};
}

Status ValidateSMTPConnection(std::string_view address, std::string_view security_type, sasl::Client* sasl,
                              std::string_view username, std::string_view password, const Options& options) {
  auto session = OpenSession(address, security_type, sasl, username, password, options);
  if (!session) return session.error();
  return (*session)->Quit();
}

Status ValidateSMTPServer(int port, std::string_view host, std::string_view security_type, std::string_view username,
                          std::string_view password, const Options& options) {
  std::string address = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  address += ":" + std::to_string(port);
  auto result = ValidateSMTPConnection(address, security_type, nullptr, username, password, options);
  if (!result) {
    base::log::Info("smtp authentication error", result.error().message);
  } else {
    base::log::Info("smtp authenticated");
  }
  return result;
}

}  // namespace qvx::net::smtp
