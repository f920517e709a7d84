#pragma once
// An IMAP4rev1 client on one connection: implicit TLS, STARTTLS or plain text; LOGIN and
// AUTHENTICATE XOAUTH2; mailbox and message commands; IDLE. Every network step has a
// deadline. Mailbox names are UTF-8 here and modified UTF-7 on the wire.
//
// One thread drives a client at a time. From other threads only the stop token of Idle()
// and SetUpdates() may be used.
//
// Errors: a NO or BAD answer gives kind "imap" with the server's text; network failures
// keep the transport's kinds ("timeout", "closed", "tls", "network", and "interrupted" when
// the thread's work or every network call is stopped); a response we cannot
// read gives "protocol". After a network or protocol failure the connection is closed and
// the state is kLogout.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/imap_types.hpp"
#include "net/tls_stream.hpp"

namespace qvx::net::imap {

enum class Security {
  kPlain,     // plain text throughout
  kStartTls,  // plain text, upgraded with STARTTLS before anything else; refused if not offered
  kTls,       // TLS from the first byte
};

struct ClientOptions {
  std::string host;
  int port = 993;
  Security security = Security::kTls;
  TlsOptions tls;
  // connect and handshake bound those steps; io bounds every wait for a response line
  // during a command (the command deadline: the longest silence we accept).
  Deadlines deadlines{std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(120)};
  std::chrono::milliseconds greeting{std::chrono::seconds(30)};
  std::size_t max_line_length = 32u << 20;    // a SEARCH answer of a large mailbox is long
  std::size_t max_literal_size = 512u << 20;  // the largest message we accept
  // Bounds of what a server may send unasked. Only the answer to a FETCH of message bodies
  // may carry literals up to max_literal_size; literals anywhere else (a mailbox name, an
  // envelope, a stray update) hold at most this many bytes in all per response.
  std::size_t max_unrequested_literal = 1u << 20;
  std::size_t max_mailboxes = 20000;  // LIST entries of one command
  // The whole of one command, however steadily its answer trickles in (io alone restarts with
  // every byte), plus the time its literals need at 64 KiB/s. The greeting is bounded by
  // `greeting` the same way.
  std::chrono::milliseconds command_limit{std::chrono::minutes(15)};
  std::optional<KeepAlive> keepalive;          // TCP keepalive from the start, when given
};

// Where a client's unsolicited updates go. Offering never waits: the connection's reader must
// not stall behind a consumer, which may itself be waiting to use the same connection.
// When the queue is full, an update is not queued; its mailbox is marked for
// resynchronisation instead, and while that mark is pending every further update of the
// mailbox is absorbed by it (once one EXPUNGE is lost, the sequence numbers of the later ones
// mean nothing). The consumer gets the queued updates in order, then one kResync update per
// marked mailbox (in the order they overflowed), after which that mailbox's updates are
// queued again. A mark for "" means only status responses outside a mailbox were lost.
// Marks go by mailbox name, so clients that share one queue must not select mailboxes of the
// same name (one queue per connection is the plain way).
class UpdateQueue {
 public:
  explicit UpdateQueue(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Never waits. False when the update was not queued: the queue was full, its mailbox is
  // marked, or the queue is closed (closed: dropped without a mark).
  bool Offer(Update update);

  // The next update, or nullopt once the queue is closed and drained (or when stopped, or
  // when the wait passed).
  std::optional<Update> Pop(std::stop_token stop = {});
  std::optional<Update> PopFor(std::chrono::milliseconds wait);
  std::optional<Update> TryPop();

  void Close();
  std::size_t Size() const;  // queued updates, marks not counted
  std::size_t Capacity() const { return capacity_; }

 private:
  bool ReadyLocked() const { return closed_ || !items_.empty() || !resync_.empty(); }
  std::optional<Update> TakeLocked();
  bool MarkedLocked(const std::string& mailbox) const;

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_, resync_ and closed_
  std::condition_variable_any ready_;
  std::deque<Update> items_;
  std::vector<std::string> resync_;  // mailboxes whose updates overflowed, oldest first
  bool closed_ = false;
};

class CommandText;
struct Response;

class ImapClient {
 public:
  // Connects, reads the greeting (within the greeting deadline) and, for kStartTls,
  // upgrades the connection. A greeting of BYE is an error.
  static base::Result<std::unique_ptr<ImapClient>> Dial(const ClientOptions& options);
  ~ImapClient();

  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  ConnState State() const { return state_; }
  bool IsTls() const;
  // Switches TCP keepalive on for the rest of the connection (for one that waits long, as in
  // IDLE, so a peer that vanished silently is noticed).
  base::Status SetKeepAlive(const KeepAlive& keepalive);

  // The server's capabilities, asked once per connection state (they change with
  // authentication and STARTTLS) when the server has not told them unasked.
  base::Result<ServerCapabilities> Capabilities();
  // Their names, upper case.
  base::Result<std::vector<std::string>> Capability();
  bool HasCapability(std::string_view name);  // false when they cannot be had
  // The server's namespaces (RFC 2342), asked once per connection; when the server does not
  // offer NAMESPACE, none (every mailbox name is then taken as it is).
  base::Result<Namespaces> Namespace();

  base::Status Login(std::string_view user, std::string_view password);
  // AUTHENTICATE XOAUTH2, with the initial response when the server offers SASL-IR. A
  // refusal that the server explains with a challenge is answered with an empty line and
  // becomes "XOAUTH2 authentication error (<status>)".
  base::Status AuthenticateXoauth2(std::string_view user, std::string_view access_token);
  // LOGOUT, then closes the connection. The answer's outcome is only informative.
  base::Status Logout();
  // Closes the connection without LOGOUT.
  void Close();
  base::Status Noop();

  // LIST: each mailbox is handed to on_mailbox as it arrives.
  base::Status List(std::string_view reference, std::string_view pattern,
                    const std::function<void(MailboxInfo)>& on_mailbox);
  base::Result<std::vector<MailboxInfo>> List(std::string_view reference, std::string_view pattern);
  base::Status Create(std::string_view mailbox);
  base::Status Rename(std::string_view from, std::string_view to);
  base::Status Delete(std::string_view mailbox);

  // SELECT (read_only false) or EXAMINE (read_only true).
  base::Result<MailboxStatus> Select(std::string_view mailbox, bool read_only);
  base::Result<MailboxStatus> Examine(std::string_view mailbox) { return Select(mailbox, true); }
  // The selected mailbox as last reported, nullptr when none is selected.
  const MailboxStatus* Mailbox() const { return state_ == ConnState::kSelected ? &mailbox_ : nullptr; }

  base::Result<std::vector<std::uint32_t>> UidSearch(const SearchCriteria& criteria);

  // FETCH / UID FETCH of the items as written in IMAP ("UID", "FLAGS", "ENVELOPE",
  // "BODYSTRUCTURE", "INTERNALDATE", "RFC822.SIZE", "BODY.PEEK[HEADER]", "BODY.PEEK[]"...).
  // Each message is handed to on_message as soon as it has arrived. Long sets go out in
  // several commands. During UID FETCH, a FETCH without UID is an unsolicited update.
  base::Status Fetch(const SeqSet& set, const std::vector<std::string>& items,
                     const std::function<void(Message)>& on_message);
  base::Status UidFetch(const SeqSet& set, const std::vector<std::string>& items,
                        const std::function<void(Message)>& on_message);

  // UID STORE with +FLAGS, -FLAGS or FLAGS (.SILENT when silent). The new flags that the
  // server reports go to on_message when given.
  base::Status UidStore(const SeqSet& set, StoreMode mode, bool silent, const std::vector<std::string>& flags,
                        const std::function<void(Message)>& on_message = nullptr);
  // UID COPY; the new UIDs as far as the server reports them (COPYUID).
  base::Result<CopyResult> UidCopy(const SeqSet& set, std::string_view mailbox);
  // UID MOVE (RFC 6851), only for a server that offers MOVE: the messages leave the selected
  // mailbox (their EXPUNGE answers only adjust the message count). The new UIDs as far as
  // the server reports them.
  base::Result<CopyResult> UidMove(const SeqSet& set, std::string_view mailbox);
  // With UIDs and UIDPLUS offered: UID EXPUNGE of those messages. Otherwise EXPUNGE, which
  // removes every message marked \Deleted in the mailbox.
  base::Status Expunge(const std::optional<SeqSet>& uids = std::nullopt);
  base::Result<AppendResult> Append(std::string_view mailbox, const std::vector<std::string>& flags,
                                    std::optional<std::int64_t> internal_date, std::string_view message);

  // IDLE until `stop` is requested or a failure: re-issued (DONE, then IDLE) every
  // `reissue_period`. A stop ends the wait at once; DONE is then sent and answered before
  // Idle returns without error. Updates arrive on the attached queue meanwhile. The stop of
  // the thread's work or the end of all network calls ends it too, without waiting for the
  // answer to DONE: an error of kind "interrupted".
  base::Status Idle(std::stop_token stop, std::chrono::milliseconds reissue_period);

  // Where unsolicited responses go (EXISTS, RECENT, EXPUNGE, FETCH, status responses);
  // nullptr detaches. Without a queue they only update Mailbox(). Delivery never waits: a
  // full queue marks the selected mailbox for resynchronisation (see UpdateQueue); a closed
  // queue drops them.
  void SetUpdates(std::shared_ptr<UpdateQueue> queue);

 private:
  explicit ImapClient(ClientOptions options);
  using UntaggedHandler = std::function<bool(const Response&)>;

  base::Status Greet();
  base::Status Execute(const CommandText& command, const UntaggedHandler& handler,
                       StatusResponse* tagged = nullptr);
  base::Status SendCommand(const std::string& tag, const CommandText& command);
  base::Result<Response> ReadResponse();
  base::Status WaitForTagged(const std::string& tag, const UntaggedHandler& handler, StatusResponse* tagged);
  void HandleUntagged(const Response& response);
  void Deliver(Update update);
  base::Error Broken(base::Error error);
  base::Result<CopyResult> CopyOrMove(const char* verb, const SeqSet& set, std::string_view mailbox);
  bool CountOwnExpunge(const Response& response);
  base::Status FetchCommand(bool uid, const SeqSet& set, const std::vector<std::string>& items,
                            const std::function<void(Message)>& on_message);
  std::string NextTag();

  // Bounds of the read path: the deadline and counts of one command, and what one response
  // may carry.
  class CommandBounds;
  std::size_t ResponseAllowance(std::string_view first_line) const;
  base::Status CheckResponseBounds(const Response& response);

  ClientOptions options_;
  std::unique_ptr<TlsStream> stream_;
  ConnState state_ = ConnState::kNotAuthenticated;
  ServerCapabilities capabilities_;
  bool capabilities_known_ = false;
  std::optional<Namespaces> namespaces_;
  MailboxStatus mailbox_;
  std::uint64_t next_tag_ = 1;
  std::string bye_text_;  // the server's BYE, to explain a closed connection
  bool body_literals_ = false;       // the command in progress fetches message bodies
  std::size_t mailboxes_listed_ = 0;  // LIST entries of the command in progress

  mutable std::mutex updates_mu_;  // guards updates_
  std::shared_ptr<UpdateQueue> updates_;
};

}  // namespace qvx::net::imap
