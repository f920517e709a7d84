#pragma once
// The IMAP wire format: server responses (in wire form, literals included) to tokens and
// typed data, modified UTF-7 mailbox names, dates, and the quoting of command arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "net/imap_types.hpp"

namespace qvx::net::imap {

// One token of a response: an atom (numbers and flags are atoms), a string (quoted or
// literal), NIL or a parenthesised list.
struct Value {
  enum class Type { kAtom, kString, kNil, kList };
  Type type = Type::kNil;
  std::string text;
  std::vector<Value> list;

  bool IsList() const { return type == Type::kList; }
  bool IsNil() const { return type == Type::kNil; }
  // Text of an atom or string, "" for NIL and lists.
  const std::string& Text() const;
  // The number of an atom; nullopt when it is no 32-bit number.
  std::optional<std::uint32_t> Number() const;
};

struct Response {
  enum class Kind { kContinuation, kUntagged, kTagged };
  Kind kind = Kind::kUntagged;
  std::string tag;                       // the command tag; "*" or "+" otherwise
  std::optional<StatusResponse> status;  // OK, NO, BAD, BYE, PREAUTH (tagged or not)
  std::string name;                      // untagged data: "CAPABILITY", "LIST", "FETCH"... (upper case)
  std::uint32_t number = 0;              // "* 5 EXISTS" gives 5
  std::vector<Value> values;             // the data after the name
  std::string text;                      // a continuation's text
};

// Parses one whole response. `wire` is the response line without its final CR LF, where
// each literal stands as on the wire: "{n}" CR LF and n bytes.
base::Result<Response> ParseResponse(std::string_view wire);

// The size of the literal that a response line announces at its end ("{n}" or "{n+}"),
// nullopt when it announces none. Status responses and continuations never carry one.
// `first_line` is the response's first line (to tell its kind), `line` the current one.
std::optional<std::uint64_t> AnnouncedLiteral(std::string_view first_line, std::string_view line);

// Capability names (as in a CAPABILITY answer or response code) to what the client uses.
ServerCapabilities ParseCapabilities(const std::vector<std::string>& names);
// The data of a NAMESPACE answer: three lists of (prefix delimiter ...), each possibly NIL.
base::Result<Namespaces> ParseNamespace(const std::vector<Value>& values);
// A UID set without "*" ("3:5,9") as its UIDs in the order written (a range low to high);
// nullopt when it is malformed or stands for more than max_count UIDs.
std::optional<std::vector<std::uint32_t>> ExpandUidSet(std::string_view set, std::size_t max_count);

base::Result<MailboxInfo> ParseMailboxInfo(const std::vector<Value>& values);
base::Result<Message> ParseFetch(std::uint32_t seq_num, const Value& attributes);
Envelope ParseEnvelope(const Value& value);
BodyStructure ParseBodyStructure(const Value& value);
// Fills the mailbox status from a SELECT/EXAMINE response (EXISTS, RECENT, FLAGS and the
// response codes UIDVALIDITY, UIDNEXT, UNSEEN, PERMANENTFLAGS, READ-ONLY/READ-WRITE).
void ApplyToMailbox(const Response& response, MailboxStatus& mailbox);
std::vector<std::string> ParseFlags(const Value& list);

// Modified UTF-7 (RFC 3501 5.1.3): UTF-8 to wire and back. Decode gives nullopt for text
// that is not valid modified UTF-7.
std::string EncodeMailboxName(std::string_view utf8);
std::optional<std::string> DecodeMailboxName(std::string_view wire);

// "17-Jul-1996 02:44:25 -0700" to Unix seconds.
std::optional<std::int64_t> ParseInternalDate(std::string_view text);
std::string FormatSearchDate(std::int64_t unix_seconds);  // "17-Jul-2016" (UTC)
std::string FormatInternalDate(std::int64_t unix_seconds);  // "17-Jul-2016 02:44:25 +0000"

// A command argument as a quoted string, or nullopt when it needs a literal (8-bit bytes,
// CR, LF, or longer than 1000 bytes).
std::optional<std::string> Quote(std::string_view text);

// A command line being built: plain text, and strings that go quoted when they can and as
// literals when they must.
class CommandText {
 public:
  struct Part {
    std::string data;
    bool literal = false;
  };
  CommandText& Raw(std::string_view text);
  CommandText& String(std::string_view text);
  CommandText& Literal(std::string_view data);  // always a literal (message bodies)
  CommandText& Mailbox(std::string_view utf8_name) { return String(EncodeMailboxName(utf8_name)); }
  const std::vector<Part>& parts() const { return parts_; }
  bool HasLiteral() const;
  // The command as text, each literal shown as "{n}" (nothing secret is in a literal's size).
  std::string ForLog() const;

 private:
  std::vector<Part> parts_;
};

// Appends the criteria (without CHARSET) to a command.
void AppendSearchCriteria(const SearchCriteria& criteria, CommandText& out);
// The criteria as the client sends them, for log lines.
std::string FormatSearchCriteria(const SearchCriteria& criteria);

}  // namespace qvx::net::imap
