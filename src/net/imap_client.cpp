/*
 * Speaks the client side of IMAP over one stream: Dial connects, Greet reads the greeting and may
 * switch to TLS, then come a login, Select and the mailbox commands. Most commands go through
 * Execute, which writes them under a fresh tag and reads until the answer with that tag. The
 * command's handler sees untagged responses first; HandleUntagged takes the rest, refreshing the
 * cached capabilities and mailbox and offering updates to the UpdateQueue. A refused command
 * normally leaves the connection open, while an I/O or protocol failure closes it through Broken.
 * XOAUTH2 and IDLE run exchanges of their own.
 */
#include "net/imap_client.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "base/encoding.hpp"
#include "net/imap_parser.hpp"
#include "net/xoauth2.hpp"
#include "base/text.hpp"

namespace qvx::net::imap {

using base::Error;
using base::MakeError;
using base::Result;
using base::Status;
using Clock = std::chrono::steady_clock;

namespace {

// Sets go out in pieces so that no command line grows beyond a few kilobytes.
constexpr std::size_t kMaxSetText = 4000;
// New UIDs kept from the COPYUID answers of one command, whatever the server repeats.
constexpr std::size_t kMaxCopiedUids = 1u << 20;

// Turns a tagged NO or BAD into an error and leaves the stream alone: the exchange ended in order,
// so the next command can still be sent. Compare Broken, which closes the connection.
Error Refused(const StatusResponse& status) {
  std::string text = status.Text.empty() ? "IMAP command failed: " + status.Type : status.Text;
  return MakeError(std::move(text), base::ErrorKind::kImap);
}

// A flag or keyword must be one atom; anything else could change the command.
bool IsFlag(std::string_view flag) {
  // An empty flag would leave a stray gap in the list, so it is refused as well.
  if (flag.empty()) return false;
  for (std::size_t i = 0; i < flag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(flag[i]);
    // Refuses controls, the space, DEL and all bytes from 0x80 up; the cast to unsigned is what
    // makes bytes above 0x7F compare as large and not as negative.
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("(){%*\"]").find(static_cast<char>(c)) != std::string_view::npos) return false;
    // A backslash may only lead, as in \Seen; a name such as a\b is refused.
    if (c == '\\' && i != 0) return false;
  }
  return true;
}

// Builds the parenthesised list and fails on the first bad flag, before its callers have sent
// anything. The flags \Seen and Work give "(\Seen Work)", and no flags give "()".
Result<std::string> FlagList(const std::vector<std::string>& flags) {
  std::string out = "(";
  for (const auto& f : flags) {
    if (!IsFlag(f)) return MakeError("invalid IMAP flag: " + f, base::ErrorKind::kInvalid);
    if (out.size() > 1) out.push_back(' ');
    out += f;
  }
  out.push_back(')');
  return out;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

ImapClient::ImapClient(ClientOptions options) : options_(std::move(options)) {}

ImapClient::~ImapClient() = default;

Result<std::unique_ptr<ImapClient>> ImapClient::Dial(const ClientOptions& options) {
  DialOptions dial;
  dial.host = options.host;
  dial.port = options.port;
  // A STARTTLS connection also starts out plain; Greet upgrades it before Dial hands the client
  // back.
  dial.transport = options.security == Security::kTls ? Transport::kTls : Transport::kPlain;
  dial.tls = options.tls;
  dial.deadlines = options.deadlines;
  dial.keepalive = options.keepalive;
  auto stream = TlsStream::Dial(dial);
  if (!stream) return stream.error();
  std::unique_ptr<ImapClient> client(new ImapClient(options));
  client->stream_ = std::move(*stream);
  // A client leaves Dial only after a good greeting; on failure it is closed and destroyed here.
  if (auto st = client->Greet(); !st) {
    client->Close();
    return st.error();
  }
  return client;
}

bool ImapClient::IsTls() const { return stream_ && stream_->IsTls(); }

Status ImapClient::SetKeepAlive(const KeepAlive& keepalive) {
  if (!stream_ || !stream_->IsOpen()) return MakeError("IMAP connection is closed", base::ErrorKind::kClosed);
  return stream_->SetKeepAlive(keepalive);
}

// Tags are not reused on a connection, which lets the readers tell a late answer to an earlier
// command from their own: after Q7 comes Q8.
std::string ImapClient::NextTag() { return "Q" + std::to_string(next_tag_++); }

// Ends the connection after a failure that leaves the position in the byte stream unknown. The
// kLogout state makes later commands fail at once. If the server said BYE before it hung up, its
// text replaces the bare "closed" message; errors of other kinds keep their own text.
Error ImapClient::Broken(Error error) {
  if (stream_) stream_->Close();
  state_ = ConnState::kLogout;
  if (error.kind == base::ErrorKind::kClosed && !bye_text_.empty()) error.message = "connection closed by server: " + bye_text_;
  return error;
}

// Bounds of what a server may send. A server is whatever host the user typed in: a broken
// or hostile one must cost its own connection an error, never the process's memory or time.
// Each command carries an overall deadline and a count of the mailboxes it listed; a response
// read outside a command (an update during IDLE) gets the same deadline of its own.
namespace {
// The slowest link a large message may still come or go over: literals add their bytes at
// this rate to the command's time, so only a server that holds back gains nothing.
constexpr std::size_t kSlowestLink = 64 * 1024;  // bytes per second
// Whole seconds, rounded down: 1,000,000 bytes give 15 full units of 65,536 and so 15,000 ms, and
// anything below 65,536 bytes adds nothing. Dividing before multiplying keeps the product within
// 64 bits for every input.
std::chrono::milliseconds TimeFor(std::uint64_t bytes) {
  return std::chrono::milliseconds(bytes / kSlowestLink * 1000);
}
}  // namespace

// Scope guard that sets the limits for one command, or for a single response when the command is
// null, and lifts them on every way out. It must live until the tagged answer was read. Because it
// sets the stream's overall deadline, a ReadResponse inside that scope finds one and does not
// create a second guard, which would reset the mailbox count in the middle of a listing.
class ImapClient::CommandBounds {
 public:
  CommandBounds(ImapClient& client, const CommandText* command) : client_(client) {
    client_.mailboxes_listed_ = 0;
    client_.body_literals_ = command != nullptr && FetchesBodies(*command);
    // Only literals earn extra time, at the rate of TimeFor; a 10 MiB APPEND adds 160 seconds to
    // command_limit.
    std::uint64_t sent = 0;
    if (command != nullptr)
      for (const CommandText::Part& part : command->parts()) sent += part.literal ? part.data.size() : 0;
    if (client_.stream_) client_.stream_->SetDeadlineAt(Clock::now() + client_.options_.command_limit + TimeFor(sent));
  }
  ~CommandBounds() {
    client_.body_literals_ = false;
    if (client_.stream_) client_.stream_->SetDeadlineAt(std::nullopt);
  }
  CommandBounds(const CommandBounds&) = delete;
  CommandBounds& operator=(const CommandBounds&) = delete;

 private:
  // A FETCH whose items ask for message text: its answer carries the large literals.
  static bool FetchesBodies(const CommandText& command) {
    // Literal parts are left out, so that data which happens to contain "BODY[" does not raise the
    // allowance. The rest is upper-cased because IMAP keywords are compared without case.
    std::string text;
    for (const CommandText::Part& part : command.parts())
      if (!part.literal) text += base::ToUpper(part.data);
    if (!text.starts_with("FETCH ") && !text.starts_with("UID FETCH ")) return false;
    for (std::string_view item : {"BODY[", "BODY.PEEK[", "BINARY[", "BINARY.PEEK["})
      if (text.find(item) != std::string::npos) return true;
    // RFC822, RFC822.HEADER and RFC822.TEXT carry text; RFC822.SIZE is a number.
    for (std::size_t at = text.find("RFC822"); at != std::string::npos; at = text.find("RFC822", at + 6))
      if (text.compare(at, 11, "RFC822.SIZE") != 0) return true;
    return false;
  }
  ImapClient& client_;
};

// How many bytes of literals one response may carry: a message's worth for the answer of a
// FETCH of bodies, a small amount anywhere else.
std::size_t ImapClient::ResponseAllowance(std::string_view first_line) const {
  // Even during a FETCH of bodies the large allowance goes only to lines of the form "* 12 FETCH
  // ...". Seven characters after the digits are compared, so "* 12 FETCHED" does not match, and
  // any other response keeps the small limit.
  if (!body_literals_) return options_.max_unrequested_literal;
  // "* <number> FETCH ..."
  std::string_view rest = first_line;
  if (!rest.starts_with("* ")) return options_.max_unrequested_literal;
  rest.remove_prefix(2);
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || !base::ToUpper(std::string(rest.substr(digits, 7))).starts_with(" FETCH ")) {
    return options_.max_unrequested_literal;
  }
  return options_.max_literal_size;
}

Status ImapClient::CheckResponseBounds(const Response& response) {
  // The count goes up only for LIST and LSUB lines and runs on until the next CommandBounds resets
  // it. Exactly max_mailboxes entries pass; the next one fails.
  if (response.kind == Response::Kind::kUntagged && (response.name == "LIST" || response.name == "LSUB") &&
      ++mailboxes_listed_ > options_.max_mailboxes) {
    return MakeError("IMAP server listed more than " + std::to_string(options_.max_mailboxes) + " mailboxes",
                     base::ErrorKind::kProtocol);
  }
  return {};
}

// Reads one complete response: a line, then, as long as the last line announces a literal, that
// many bytes and the line after them. The pieces are joined in `wire` with the line breaks that
// ReadLine took off, since the parser needs the text as it was sent. Every failure once reading
// has begun goes through Broken, because the rest of the response would otherwise be taken for the
// next one.
Result<Response> ImapClient::ReadResponse() {
  if (!stream_ || !stream_->IsOpen()) return MakeError("IMAP connection is closed", base::ErrorKind::kClosed);
  std::optional<CommandBounds> own;  // outside a command: this response alone is bounded
  if (!stream_->deadline_at()) own.emplace(*this, nullptr);
  auto line = stream_->ReadLine(options_.max_line_length);
  if (!line) return Broken(line.error());
  const std::string first = *line;
  std::string wire = std::move(*line);
  std::string current = first;
  const std::size_t allowance = ResponseAllowance(first);
  std::size_t literal_bytes = 0;
  while (auto size = AnnouncedLiteral(first, current)) {
    // Refused on its announcement, before a byte of it is read or kept.
    if (*size > allowance - literal_bytes) {
      return Broken(MakeError("IMAP literal of " + std::to_string(*size) + " bytes is too large", base::ErrorKind::kProtocol));
    }
    literal_bytes += static_cast<std::size_t>(*size);
    // Moves the existing deadline by the time this literal is due, without starting it afresh from
    // now, so time already wasted stays spent.
    if (auto at = stream_->deadline_at()) stream_->SetDeadlineAt(*at + TimeFor(*size));
    wire += "\r\n";
    if (auto st = stream_->ReadExact(static_cast<std::size_t>(*size), wire); !st) return Broken(st.error());
    auto next = stream_->ReadLine(options_.max_line_length);
    if (!next) return Broken(next.error());
    // Applies the line limit to all text outside the literals together. Without it a server could
    // send endless short lines joined by empty literals, none of them too long by itself.
    if (wire.size() - literal_bytes + next->size() > options_.max_line_length) {
      return Broken(MakeError("IMAP response is too long", base::ErrorKind::kProtocol));
    }
    wire += *next;
    current = std::move(*next);
  }
  auto response = ParseResponse(wire);
  if (!response) return Broken(response.error());
  if (auto st = CheckResponseBounds(*response); !st) return Broken(st.error());
  return response;
}

// The caller holds mu_, as for the other methods whose names end in Locked.
bool UpdateQueue::MarkedLocked(const std::string& mailbox) const {
  return std::find(resync_.begin(), resync_.end(), mailbox) != resync_.end();
}

// Never blocks the connection's thread. When the queue is full the update is dropped and its
// mailbox marked instead; until that mark is taken, further updates for the mailbox are dropped
// too, so a mailbox stands in resync_ at most once. With a capacity of 2, a third INBOX update is
// lost, and the consumer gets the first two and then one kResync for INBOX.
bool UpdateQueue::Offer(Update update) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (MarkedLocked(update.MailboxName)) return false;  // the pending resynchronisation covers it
  if (items_.size() >= capacity_) {
    resync_.push_back(std::move(update.MailboxName));
    ready_.notify_one();
    return false;
  }
  items_.push_back(std::move(update));
  ready_.notify_one();
  return true;
}

std::optional<Update> UpdateQueue::TakeLocked() {
  if (!items_.empty()) {
    Update u = std::move(items_.front());
    items_.pop_front();
    return u;
  }
  // Only after the queued updates: what was queued before the overflow is still news, and
  // nothing of the mailbox was queued after it.
  if (!resync_.empty()) {
    Update u;
    u.kind = Update::Kind::kResync;
    u.MailboxName = std::move(resync_.front());
    // Taking the mark lets updates of this mailbox into the queue again, so the consumer should
    // read the mailbox's state after it receives the kResync, not before.
    resync_.erase(resync_.begin());
    return u;
  }
  return std::nullopt;
}

std::optional<Update> UpdateQueue::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The result of the wait is ignored on purpose: after a stop an update that is already queued is
  // still handed out, and nullopt means that nothing was there. PopFor treats its time limit the
  // same way.
  ready_.wait(lock, stop, [&] { return ReadyLocked(); });
  return TakeLocked();
}

std::optional<Update> UpdateQueue::PopFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  ready_.wait_for(lock, wait, [&] { return ReadyLocked(); });
  return TakeLocked();
}

std::optional<Update> UpdateQueue::TryPop() {
  std::lock_guard lock(mu_);
  return TakeLocked();
}

void UpdateQueue::Close() {
  std::lock_guard lock(mu_);
  // Later offers are refused, but what is already queued stays and can still be taken. All waiters
  // are woken, since none of them can expect another update.
  closed_ = true;
  ready_.notify_all();
}

std::size_t UpdateQueue::Size() const {
  std::lock_guard lock(mu_);
  // Pending resynchronisations are not counted, so zero does not mean that TryPop has nothing to
  // return.
  return items_.size();
}

// Copies the queue pointer under the lock and offers outside it: the queue stays alive even if
// SetUpdates replaces it meanwhile, and updates_mu_ is never held together with the queue's own
// mutex. An update that arrives with no mailbox selected carries an empty name. The result of
// Offer needs no check, as an overflow leaves its own mark.
void ImapClient::Deliver(Update update) {
  std::shared_ptr<UpdateQueue> queue;
  {
    std::lock_guard lock(updates_mu_);
    queue = updates_;
  }
  if (!queue) return;
  update.MailboxName = state_ == ConnState::kSelected ? mailbox_.Name : std::string();
  queue->Offer(std::move(update));
}

void ImapClient::SetUpdates(std::shared_ptr<UpdateQueue> queue) {
  std::lock_guard lock(updates_mu_);
  updates_ = std::move(queue);
}

// Applies a response that no command claimed to the client's cached state and passes it on as an
// update. The readers also send a tagged answer here when it carries a CAPABILITY code, so a
// status response is not always untagged.
void ImapClient::HandleUntagged(const Response& r) {
  if (r.status) {
    const StatusResponse& s = *r.status;
    if (s.Capabilities) {
      capabilities_ = *s.Capabilities;
      capabilities_known_ = true;
    }
    // Kept for Broken, which puts it into the error when the server then closes the connection.
    if (s.Type == "BYE") bye_text_ = s.Text;
    if (state_ == ConnState::kSelected) ApplyToMailbox(r, mailbox_);
    if (s.Type != "PREAUTH") {
      Update u;
      u.kind = Update::Kind::kStatus;
      u.Status = s;
      Deliver(std::move(u));
    }
    return;
  }
  if (r.name == "CAPABILITY") {
    std::vector<std::string> names;
    for (const Value& v : r.values) names.push_back(v.Text());
    capabilities_ = ParseCapabilities(names);
    capabilities_known_ = true;
  } else if (r.name == "EXISTS" || r.name == "RECENT") {
    ApplyToMailbox(r, mailbox_);
    Update u;
    u.kind = Update::Kind::kMailbox;
    u.Mailbox = mailbox_;
    Deliver(std::move(u));
  } else if (r.name == "EXPUNGE") {
    // Stops at zero, so an unexpected EXPUNGE cannot wrap the count or drive it below zero.
    if (mailbox_.Messages > 0) --mailbox_.Messages;
    Update u;
    u.kind = Update::Kind::kExpunge;
    u.SeqNum = r.number;
    Deliver(std::move(u));
  } else if (r.name == "FETCH" && !r.values.empty()) {
    // A FETCH that cannot be parsed is dropped here without an error: no command asked for it, and
    // the connection is still in step.
    auto m = ParseFetch(r.number, r.values[0]);
    if (m) {
      Update u;
      u.kind = Update::Kind::kMessage;
      u.Message = std::move(*m);
      Deliver(std::move(u));
    }
  } else if (r.name == "FLAGS") {
    ApplyToMailbox(r, mailbox_);
  }
}

// Reads until the answer with our tag and returns its outcome. A handler returns true to claim a
// response; false, or no handler at all, leaves it to HandleUntagged. Handlers run in the middle
// of the exchange, so they must not start another command on the same client.
Status ImapClient::WaitForTagged(const std::string& tag, const UntaggedHandler& handler, StatusResponse* tagged) {
  for (;;) {
    auto r = ReadResponse();
    if (!r) return r.error();
    if (r->kind == Response::Kind::kContinuation) continue;  // not asked for: nothing to send
    if (r->kind == Response::Kind::kTagged) {
      if (r->tag != tag) continue;  // a stale tag cannot be ours
      const StatusResponse& s = *r->status;
      if (s.Code == "CAPABILITY") HandleUntagged(*r);  // the capability list, as a side effect
      // Filled in before the type is looked at, so the caller has the status of a refusal as well.
      if (tagged) *tagged = s;
      if (s.Type == "OK") return {};
      return Refused(s);
    }
    if (handler && handler(*r)) continue;
    HandleUntagged(*r);
  }
}

Status ImapClient::Execute(const CommandText& command, const UntaggedHandler& handler, StatusResponse* tagged) {
  if (!stream_ || !stream_->IsOpen() || state_ == ConnState::kLogout)
    return MakeError("IMAP connection is closed", base::ErrorKind::kClosed);
  // Set before the first write, so one deadline covers sending, the waits between literals and the
  // final answer.
  const CommandBounds bounds(*this, &command);
  const std::string tag = NextTag();
  const bool literal_plus = capabilities_.LiteralPlus;
  std::string out = tag + " ";
  for (const CommandText::Part& part : command.parts()) {
    if (!part.literal) {
      out += part.data;
      continue;
    }
    if (part.data.find('\0') != std::string::npos) return MakeError("IMAP argument holds a NUL byte", base::ErrorKind::kInvalid);
    // With LITERAL+ the data follows its length at once and the command goes out in one write:
    // "{5+}" and then "hello". Without it "{5}" ends a write, and "hello" waits for the server's
    // continuation.
    if (literal_plus) {
      out += "{" + std::to_string(part.data.size()) + "+}\r\n";
      out += part.data;
      continue;
    }
    out += "{" + std::to_string(part.data.size()) + "}\r\n";
    if (auto st = stream_->Write(out); !st) return Broken(st.error());
    out.clear();
    // The server must agree before the literal goes out; it may refuse with the tag.
    for (;;) {
      auto r = ReadResponse();
      if (!r) return r.error();
      if (r->kind == Response::Kind::kContinuation) break;
      if (r->kind == Response::Kind::kTagged && r->tag == tag) {
        if (tagged) *tagged = *r->status;
        // Even a tagged OK is an error at this point: the literal has not been sent, so the server
        // cannot have carried out the command.
        return r->status->Type == "OK" ? Status(MakeError("IMAP server ended the command early", base::ErrorKind::kProtocol))
                                       : Status(Refused(*r->status));
      }
      if (r->kind == Response::Kind::kUntagged && !(handler && handler(*r))) HandleUntagged(*r);
    }
    // The agreed literal opens the next write, and the parts after it are appended to it.
    out = part.data;
  }
  out += "\r\n";
  if (auto st = stream_->Write(out); !st) return Broken(st.error());
  return WaitForTagged(tag, handler, tagged);
}

Status ImapClient::Greet() {
  // Both limits are tightened for the greeting: the one for a single read and the one for the
  // whole. They are put back before the result is examined, so no return path leaves the short
  // limits behind.
  Deadlines normal = stream_->deadlines();
  Deadlines greeting = normal;
  greeting.io = options_.greeting;
  stream_->SetDeadlines(greeting);
  stream_->SetDeadlineAt(Clock::now() + options_.greeting);  // the whole greeting, not each byte
  auto r = ReadResponse();
  stream_->SetDeadlineAt(std::nullopt);
  stream_->SetDeadlines(normal);
  if (!r) return r.error();
  if (r->kind != Response::Kind::kUntagged || !r->status)
    return Broken(MakeError("unexpected IMAP greeting", base::ErrorKind::kProtocol));
  const StatusResponse& s = *r->status;
  if (s.Type == "BYE") return Broken(MakeError("IMAP server refused the connection: " + s.Text, base::ErrorKind::kImap));
  if (s.Code == "CAPABILITY") HandleUntagged(*r);
  // PREAUTH means that the server already regards the connection as logged in, and Login will then
  // refuse to run.
  state_ = s.Type == "PREAUTH" ? ConnState::kAuthenticated : ConnState::kNotAuthenticated;
  if (options_.security != Security::kStartTls) return {};

  // STARTTLS is allowed only before authentication. Going on after a PREAUTH would leave the
  // session in plain text although TLS was asked for, so the connection is given up.
  if (state_ != ConnState::kNotAuthenticated)
    return Broken(MakeError("IMAP server skipped authentication before STARTTLS", base::ErrorKind::kTls));
  auto offered = Capabilities();
  if (!offered || !offered->StartTls) return Broken(MakeError("IMAP server does not offer STARTTLS", base::ErrorKind::kTls));
  CommandText cmd;
  cmd.Raw("STARTTLS");
  if (auto st = Execute(cmd, nullptr); !st) return Broken(st.error());
  TlsOptions tls = options_.tls;
  if (auto st = stream_->StartTls(tls); !st) return Broken(st.error());
  // What the server said before TLS cannot be trusted.
  capabilities_ = {};
  // Forces the next Capabilities() call to ask again, now over TLS.
  capabilities_known_ = false;
  return {};
}

// Returns the cached list or asks for it. The command has no handler: HandleUntagged stores the
// answer and sets capabilities_known_ while Execute is still reading. An OK without any list
// therefore shows as the flag still being false.
Result<ServerCapabilities> ImapClient::Capabilities() {
  if (capabilities_known_) return capabilities_;
  CommandText cmd;
  cmd.Raw("CAPABILITY");
  if (auto st = Execute(cmd, nullptr); !st) return st.error();
  if (!capabilities_known_) return MakeError("IMAP server sent no capabilities", base::ErrorKind::kProtocol);
  return capabilities_;
}

Result<std::vector<std::string>> ImapClient::Capability() {
  auto caps = Capabilities();
  if (!caps) return caps.error();
  return caps->Names;
}

bool ImapClient::HasCapability(std::string_view name) {
  auto caps = Capabilities();
  // A failed query also reads as false, so this does not tell a missing capability from a lost
  // connection.
  return caps && caps->Has(name);
}

Result<Namespaces> ImapClient::Namespace() {
  // Asked once per client. A server without the capability gets an empty answer, which is cached
  // in the same way.
  if (namespaces_) return *namespaces_;
  if (state_ != ConnState::kAuthenticated && state_ != ConnState::kSelected)
    return MakeError("IMAP connection is not logged in", base::ErrorKind::kInvalid);
  auto caps = Capabilities();
  if (!caps) return caps.error();
  if (!caps->Namespace) {
    namespaces_ = Namespaces{};
    return *namespaces_;
  }
  CommandText cmd;
  cmd.Raw("NAMESPACE");
  // Two layers tell three outcomes apart: no NAMESPACE line at all, one that could not be parsed,
  // and a good one.
  std::optional<Result<Namespaces>> answer;
  auto st = Execute(cmd, [&](const Response& r) {
    if (r.name != "NAMESPACE") return false;
    answer = ParseNamespace(r.values);
    return true;
  });
  if (!st) return st.error();
  if (!answer) return MakeError("IMAP server sent no namespaces", base::ErrorKind::kProtocol);
  if (!*answer) return answer->error();
  namespaces_ = **answer;
  return *namespaces_;
}

Status ImapClient::Login(std::string_view user, std::string_view password) {
  if (state_ != ConnState::kNotAuthenticated) return MakeError("IMAP connection is not waiting for a login", base::ErrorKind::kInvalid);
  // A failed capability query does not stop the login here; if the connection is gone, Execute
  // reports that.
  auto caps = Capabilities();
  if (caps && caps->LoginDisabled) return MakeError("IMAP server does not allow LOGIN on this connection", base::ErrorKind::kImap);
  CommandText cmd;
  cmd.Raw("LOGIN ").String(user).Raw(" ").String(password);
  StatusResponse tagged;
  // Cleared before the command and not after it, because the tagged OK may bring the new list,
  // which sets the flag again. The old list itself stays in place, as Execute still reads
  // LiteralPlus from it.
  capabilities_known_ = false;  // they change with authentication
  if (auto st = Execute(cmd, nullptr, &tagged); !st) return st;
  state_ = ConnState::kAuthenticated;
  return {};
}

// Does not use Execute, because the server's challenges have to be answered in the middle of the
// exchange. There is no CommandBounds either, so each response is read under a deadline of its
// own.
Status ImapClient::AuthenticateXoauth2(std::string_view user, std::string_view access_token) {
  if (state_ != ConnState::kNotAuthenticated) return MakeError("IMAP connection is not waiting for a login", base::ErrorKind::kInvalid);
  const std::string response = Xoauth2InitialResponse(user, access_token);
  auto caps = Capabilities();
  const bool initial_response = caps && caps->SaslIr;
  // The capability query above may have closed the connection, so the state is checked again
  // before writing.
  if (state_ == ConnState::kLogout) return MakeError("IMAP connection is closed", base::ErrorKind::kClosed);
  const std::string tag = NextTag();
  std::string line = tag + " AUTHENTICATE XOAUTH2";
  if (initial_response) line += " " + response;
  if (auto st = stream_->Write(line + "\r\n"); !st) return Broken(st.error());
  capabilities_known_ = false;
  // Tells the two kinds of challenge apart. With SASL-IR the response went out on the command
  // line, so the first challenge is already an explanation of a refusal.
  bool sent = initial_response;
  std::optional<std::string> failure_status;
  for (;;) {
    auto r = ReadResponse();
    if (!r) return r.error();
    if (r->kind == Response::Kind::kContinuation) {
      std::string reply;
      if (!sent) {
        reply = response;  // the server's empty challenge asks for the response
        sent = true;
      } else {
        // A challenge after the response explains a refusal: JSON with a status. An empty
        // line ends the exchange; the server then answers NO.
        std::string status = "unknown";
        if (auto decoded = base::Base64Decode(r->text)) {
          // Parsing is told not to throw; bad JSON gives a value that is not an object, and the
          // status stays "unknown". A status sent as the number 401 is turned into the text 401.
          auto json = nlohmann::json::parse(*decoded, nullptr, false);
          if (json.is_object() && json.contains("status")) {
            status = json["status"].is_string() ? json["status"].get<std::string>() : json["status"].dump();
          }
        }
        failure_status = status;
      }
      if (auto st = stream_->Write(reply + "\r\n"); !st) return Broken(st.error());
      continue;
    }
    if (r->kind == Response::Kind::kTagged) {
      if (r->tag != tag) continue;
      const StatusResponse& s = *r->status;
      if (s.Code == "CAPABILITY") HandleUntagged(*r);
      if (s.Type == "OK") {
        state_ = ConnState::kAuthenticated;
        return {};
      }
      // The status from the challenge says more than the text of the final NO, so it is preferred
      // when there was one.
      if (failure_status) return MakeError("XOAUTH2 authentication error (" + *failure_status + ")", base::ErrorKind::kImap);
      return Refused(s);
    }
    HandleUntagged(*r);
  }
}

Status ImapClient::Logout() {
  if (!stream_ || !stream_->IsOpen() || state_ == ConnState::kLogout) {
    Close();
    return {};
  }
  CommandText cmd;
  cmd.Raw("LOGOUT");
  // The BYE is expected here, so the handler claims it and it is not queued as an update. The
  // connection is closed afterwards whatever the outcome.
  Status st = Execute(cmd, [](const Response& r) { return r.status && r.status->Type == "BYE"; });
  Close();
  return st;
}

void ImapClient::Close() {
  if (stream_) stream_->Close();
  state_ = ConnState::kLogout;
}

Status ImapClient::Noop() {
  CommandText cmd;
  cmd.Raw("NOOP");
  return Execute(cmd, nullptr);
}

Status ImapClient::List(std::string_view reference, std::string_view pattern,
                        const std::function<void(MailboxInfo)>& on_mailbox) {
  CommandText cmd;
  cmd.Raw("LIST ").Mailbox(reference).Raw(" ").Mailbox(pattern);
  // Holds the first entry that could not be read. Reading goes on to the tagged answer all the
  // same, so the connection stays usable; by the time the error is returned, on_mailbox may have
  // received other entries.
  Status bad_entry;
  auto st = Execute(cmd, [&](const Response& r) {
    if (r.name != "LIST") return false;
    auto info = ParseMailboxInfo(r.values);
    if (info) on_mailbox(std::move(*info));
    else if (bad_entry.ok()) bad_entry = info.error();
    return true;
  });
  if (!st) return st;
  return bad_entry;  // a listing with an unreadable entry is not the whole list
}

Result<std::vector<MailboxInfo>> ImapClient::List(std::string_view reference, std::string_view pattern) {
  std::vector<MailboxInfo> out;
  if (auto st = List(reference, pattern, [&](MailboxInfo m) { out.push_back(std::move(m)); }); !st) return st.error();
  return out;
}

Status ImapClient::Create(std::string_view mailbox) {
  CommandText cmd;
  cmd.Raw("CREATE ").Mailbox(mailbox);
  return Execute(cmd, nullptr);
}

Status ImapClient::Rename(std::string_view from, std::string_view to) {
  CommandText cmd;
  cmd.Raw("RENAME ").Mailbox(from).Raw(" ").Mailbox(to);
  return Execute(cmd, nullptr);
}

Status ImapClient::Delete(std::string_view mailbox) {
  CommandText cmd;
  cmd.Raw("DELETE ").Mailbox(mailbox);
  return Execute(cmd, nullptr);
}

// Collects the answer in a local status and replaces mailbox_ only after the server's OK, so
// counts of the mailbox selected before never mix with those of the new one.
Result<MailboxStatus> ImapClient::Select(std::string_view mailbox, bool read_only) {
  if (state_ == ConnState::kNotAuthenticated) return MakeError("IMAP connection is not logged in", base::ErrorKind::kInvalid);
  CommandText cmd;
  cmd.Raw(read_only ? "EXAMINE " : "SELECT ").Mailbox(mailbox);
  MailboxStatus status;
  status.Name = std::string(mailbox);
  status.ReadOnly = read_only;
  StatusResponse tagged;
  auto st = Execute(
      cmd,
      [&](const Response& r) {
        // Claims the data that describes the new mailbox: counts, flags and an untagged OK with a
        // code, such as UIDVALIDITY. Everything else is left to HandleUntagged.
        if (r.status ? !r.status->Code.empty() && r.status->Type == "OK"
                     : (r.name == "EXISTS" || r.name == "RECENT" || r.name == "FLAGS")) {
          ApplyToMailbox(r, status);
          return true;
        }
        return false;
      },
      &tagged);
  if (!st) {
    // A failed SELECT leaves no mailbox selected.
    if (state_ == ConnState::kSelected) state_ = ConnState::kAuthenticated;
    return st.error();
  }
  // ApplyToMailbox takes a Response, so the tagged status is wrapped in one.
  Response tail;
  tail.status = tagged;
  ApplyToMailbox(tail, status);  // READ-ONLY / READ-WRITE
  mailbox_ = status;
  state_ = ConnState::kSelected;
  return status;
}

Result<std::vector<std::uint32_t>> ImapClient::UidSearch(const SearchCriteria& criteria) {
  CommandText cmd;
  cmd.Raw("UID SEARCH ");
  // The charset is named only when a header name or value needs it, so plain ASCII searches do not
  // depend on the server supporting UTF-8.
  bool ascii = std::all_of(criteria.Header.begin(), criteria.Header.end(),
                           [](const auto& h) { return IsAscii(h.first) && IsAscii(h.second); });
  if (!ascii) cmd.Raw("CHARSET UTF-8 ");
  AppendSearchCriteria(criteria, cmd);
  std::vector<std::uint32_t> uids;
  auto st = Execute(cmd, [&](const Response& r) {
    if (r.name != "SEARCH") return false;
    // UIDs from several SEARCH lines add up, and values that are not numbers are skipped.
    for (const Value& v : r.values)
      if (auto n = v.Number()) uids.push_back(*n);
    return true;
  });
  if (!st) return st.error();
  return uids;
}

// Shared by Fetch and UidFetch. A long set becomes several commands, run one after another; the
// first failure ends the loop, with the messages of earlier pieces already handed over. on_message
// is called without a check, so it must not be empty.
Status ImapClient::FetchCommand(bool uid, const SeqSet& set, const std::vector<std::string>& items,
                                const std::function<void(Message)>& on_message) {
  std::string item_text = "(";
  for (const auto& item : items) {
    if (item_text.size() > 1) item_text.push_back(' ');
    item_text += item;
  }
  item_text.push_back(')');
  for (const std::string& piece : set.Split(kMaxSetText)) {
    CommandText cmd;
    cmd.Raw(uid ? "UID FETCH " : "FETCH ").Raw(piece).Raw(" ").Raw(item_text);
    Status bad_entry;
    auto st = Execute(cmd, [&](const Response& r) {
      if (r.name != "FETCH" || r.values.empty()) return false;
      auto m = ParseFetch(r.number, r.values[0]);
      if (!m) {
        // Keeps the first error and claims the response, so that the rest of this answer is still
        // read before the error is returned.
        if (bad_entry.ok()) bad_entry = m.error();
        return true;
      }
      // The answer to a UID FETCH always includes the UID, so a FETCH without one reports a flag
      // change from elsewhere and is passed on as news.
      if (uid && m->Uid == 0) return false;  // not part of our answer: an update
      on_message(std::move(*m));
      return true;
    });
    if (!st) return st;
    if (!bad_entry) return bad_entry;
  }
  return {};
}

Status ImapClient::Fetch(const SeqSet& set, const std::vector<std::string>& items,
                         const std::function<void(Message)>& on_message) {
  return FetchCommand(false, set, items, on_message);
}

Status ImapClient::UidFetch(const SeqSet& set, const std::vector<std::string>& items,
                            const std::function<void(Message)>& on_message) {
  return FetchCommand(true, set, items, on_message);
}

// Changes flags piece by piece, so after an error the pieces already answered keep their change.
// Unlike in the fetch methods, on_message may be empty.
Status ImapClient::UidStore(const SeqSet& set, StoreMode mode, bool silent, const std::vector<std::string>& flags,
                            const std::function<void(Message)>& on_message) {
  auto list = FlagList(flags);
  if (!list) return list.error();
  // Adding silently gives "+FLAGS.SILENT", which asks the server not to send the new flags back;
  // replacing gives plain "FLAGS".
  std::string op = mode == StoreMode::kAdd ? "+FLAGS" : mode == StoreMode::kRemove ? "-FLAGS" : "FLAGS";
  if (silent) op += ".SILENT";
  for (const std::string& piece : set.Split(kMaxSetText)) {
    CommandText cmd;
    cmd.Raw("UID STORE ").Raw(piece).Raw(" ").Raw(op).Raw(" ").Raw(*list);
    auto st = Execute(cmd, [&](const Response& r) {
      if (r.name != "FETCH" || r.values.empty()) return false;
      auto m = ParseFetch(r.number, r.values[0]);
      if (!m || m->Uid == 0) return false;
      if (on_message) on_message(std::move(*m));
      return true;
    });
    if (!st) return st;
  }
  return {};
}

// Our own expunges are answers, not news: they only adjust the message count.
bool ImapClient::CountOwnExpunge(const Response& r) {
  // Returning true claims the expunge, so no kExpunge update reaches the queue; anything else is
  // left to HandleUntagged.
  if (r.name != "EXPUNGE") return false;
  if (mailbox_.Messages > 0) --mailbox_.Messages;
  return true;
}

Result<CopyResult> ImapClient::CopyOrMove(const char* verb, const SeqSet& set, std::string_view mailbox) {
  CopyResult result;
  bool consistent = true;
  // Merges one COPYUID into the result. Source and Destination are paired by position and must be
  // equally long: sources 4, 5 with destinations 101, 102 give 4 to 101 and 5 to 102.
  auto take = [&](const StatusResponse& s) {
    if (!s.CopyUid) return;
    const CopyUid& c = *s.CopyUid;
    // Zero means that no piece has reported yet. If one piece reports 7 and a later one 8, the
    // mailbox was replaced in between, and UIDs from the two cannot stand side by side.
    if (result.UidValidity != 0 && result.UidValidity != c.UidValidity) consistent = false;
    result.UidValidity = c.UidValidity;
    for (std::size_t i = 0; i < c.Source.size() && result.Uids.size() < kMaxCopiedUids; ++i) {
      result.Uids[c.Source[i]] = c.Destination[i];
    }
  };
  const bool move = std::string_view(verb) == "MOVE";
  for (const std::string& piece : set.Split(kMaxSetText)) {
    CommandText cmd;
    cmd.Raw("UID ").Raw(verb).Raw(" ").Raw(piece).Raw(" ").Mailbox(mailbox);
    StatusResponse tagged;
    auto st = Execute(
        cmd,
        [&](const Response& r) {
          // MOVE tells the new UIDs before its expunges, in an untagged OK.
          if (r.status && r.status->Type == "OK" && r.status->CopyUid) {
            take(*r.status);
            return true;
          }
          // During a COPY an expunge was caused by someone else, so it is not claimed and goes out
          // as an update.
          return move && CountOwnExpunge(r);
        },
        &tagged);
    if (!st) return st.error();
    // A COPY reports its UIDs in the tagged answer; a status without COPYUID changes nothing.
    take(tagged);
  }
  if (!consistent) return CopyResult{};  // two UIDVALIDITYs: none of it can be trusted
  // An empty mapping is still a success: the messages were copied, but the server did not say
  // where.
  return result;
}

Result<CopyResult> ImapClient::UidCopy(const SeqSet& set, std::string_view mailbox) {
  return CopyOrMove("COPY", set, mailbox);
}

Result<CopyResult> ImapClient::UidMove(const SeqSet& set, std::string_view mailbox) {
  return CopyOrMove("MOVE", set, mailbox);
}

Status ImapClient::Expunge(const std::optional<SeqSet>& uids) {
  auto count_only = [this](const Response& r) { return CountOwnExpunge(r); };
  // An empty set means nothing to remove, while no set at all means the whole mailbox. Without
  // this return an empty set could fall through to the plain EXPUNGE below.
  if (uids && uids->Empty()) return {};
  auto caps = Capabilities();
  if (uids && caps && caps->UidPlus) {
    for (const std::string& piece : uids->Split(kMaxSetText)) {
      CommandText cmd;
      cmd.Raw("UID EXPUNGE ").Raw(piece);
      if (auto st = Execute(cmd, count_only); !st) return st;
    }
    return {};
  }
  // Also reached with a set when the server lacks UIDPLUS. A plain EXPUNGE takes no set and
  // removes every message marked \Deleted in the selected mailbox.
  CommandText cmd;
  cmd.Raw("EXPUNGE");
  return Execute(cmd, count_only);
}

Result<AppendResult> ImapClient::Append(std::string_view mailbox, const std::vector<std::string>& flags,
                                        std::optional<std::int64_t> internal_date, std::string_view message) {
  auto list = FlagList(flags);
  if (!list) return list.error();
  CommandText cmd;
  cmd.Raw("APPEND ").Mailbox(mailbox).Raw(" ").Raw(*list);
  if (internal_date) cmd.Raw(" \"" + FormatInternalDate(*internal_date) + "\"");
  // The message goes as a literal, so its size extends the command's deadline and its line breaks
  // need no quoting.
  cmd.Raw(" ").Literal(message);
  StatusResponse tagged;
  if (auto st = Execute(cmd, nullptr, &tagged); !st) return st.error();
  // Without an APPENDUID in the answer the default result is returned; the message was stored all
  // the same.
  return tagged.AppendUid.value_or(AppendResult{});
}

// Each turn of the outer loop is one IDLE, from the command to its tagged answer, and the turns
// repeat until a stop is requested, which counts as success. Updates reach the queue through
// HandleUntagged.
Status ImapClient::Idle(std::stop_token stop, std::chrono::milliseconds reissue_period) {
  if (stop.stop_requested()) return {};
  auto caps = Capabilities();
  if (!caps || !caps->Idle) return MakeError("IMAP server does not support IDLE", base::ErrorKind::kImap);
  if (!stream_ || !stream_->IsOpen()) return MakeError("IMAP connection is closed", base::ErrorKind::kClosed);
  TlsStream* stream = stream_.get();
  // Runs on the thread that requests the stop and ends a WaitReadable in progress. It holds a
  // plain pointer, so stream_ must not be replaced while this method runs.
  std::stop_callback wake(stop, [stream] { stream->Interrupt(); });
  struct ClearOnExit {
    TlsStream* s;
    ~ClearOnExit() { s->ClearInterrupt(); }
  } clear{stream};

  while (!stop.stop_requested()) {
    const std::string tag = NextTag();
    if (auto st = stream_->Write(tag + " IDLE\r\n"); !st) return Broken(st.error());
    bool ended = false;  // the server answered the IDLE with its tag already
    for (;;) {
      auto r = ReadResponse();
      if (!r) return r.error();
      if (r->kind == Response::Kind::kContinuation) break;
      if (r->kind == Response::Kind::kTagged && r->tag == tag) {
        if (r->status->Type != "OK") return Refused(*r->status);
        ended = true;
        break;
      }
      if (r->kind == Response::Kind::kUntagged) HandleUntagged(*r);
    }
    if (ended) continue;

    // A fixed end for this IDLE, not restarted by updates: with a period of 60 seconds and an
    // update after 20, the next wait lasts at most 40.
    const auto until = Clock::now() + reissue_period;
    while (!ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      auto ready = stream_->WaitReadable(left);
      if (!ready) {
        if (ready.error().kind == base::ErrorKind::kInterrupted) break;  // stop requested
        return Broken(ready.error());
      }
      if (!*ready) break;  // time to re-issue
      auto r = ReadResponse();
      if (!r) return r.error();
      if (r->kind == Response::Kind::kTagged && r->tag == tag) {
        if (r->status->Type != "OK") return Refused(*r->status);
        ended = true;  // the server ended the IDLE itself
      } else if (r->kind == Response::Kind::kUntagged) {
        HandleUntagged(*r);
      }
    }
    // The server finished the command, so a DONE now would be read as a new and invalid one; the
    // loop issues a fresh IDLE instead.
    if (ended) continue;
    // After a stop the interruption is still pending. It is cleared so that DONE and the tagged
    // answer can pass, which leaves the connection fit for further commands.
    stream_->ClearInterrupt();
    if (auto st = stream_->Write("DONE\r\n"); !st) return Broken(st.error());
    if (auto st = WaitForTagged(tag, nullptr, nullptr); !st) return st;
  }
  return {};
}

}  // namespace qvx::net::imap
