#pragma once
// Typed IMAP4rev1 data as the client hands it out: mailboxes, mailbox status, messages with
// envelope and body structure, capabilities, namespaces, response codes, UID sets, search
// criteria and unsolicited updates.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::net::imap {

// Connection states of RFC 3501; kLogout also stands for a closed or broken connection.
enum class ConnState { kNotAuthenticated, kAuthenticated, kSelected, kLogout };

// One LIST answer. Name is UTF-8 (decoded from modified UTF-7); Delimiter is empty for NIL.
struct MailboxInfo {
  std::vector<std::string> Attributes;  // as sent, e.g. "\HasNoChildren", "\Sent"
  std::string Delimiter;
  std::string Name;
};

// The state of the selected mailbox as SELECT/EXAMINE reported it, kept up to date by
// EXISTS, RECENT and EXPUNGE responses.
struct MailboxStatus {
  std::string Name;
  bool ReadOnly = false;
  std::uint32_t Messages = 0;     // EXISTS
  std::uint32_t Recent = 0;
  std::uint32_t UnseenSeqNum = 0; // first unseen message, 0 when not given
  std::uint32_t UidNext = 0;
  std::uint32_t UidValidity = 0;
  std::vector<std::string> Flags;
  std::vector<std::string> PermanentFlags;
};

struct Address {
  std::string PersonalName;
  std::string AtDomainList;
  std::string MailboxName;
  std::string HostName;
  // "mailbox@host"; the bare mailbox when the host is empty (group syntax).
  std::string Email() const { return HostName.empty() ? MailboxName : MailboxName + "@" + HostName; }
};

// Texts are as the server sent them (RFC 2047 words are left encoded); NIL gives "".
struct Envelope {
  std::string Date;
  std::string Subject;
  std::vector<Address> From, Sender, ReplyTo, To, Cc, Bcc;
  std::string InReplyTo;
  std::string MessageId;
};

struct BodyStructure {
  std::string MIMEType;     // lower case: "text", "multipart"...
  std::string MIMESubType;  // lower case
  std::map<std::string, std::string> Params;  // names lower case
  std::string Id, Description, Encoding;
  std::uint32_t Size = 0;
  std::uint32_t Lines = 0;                   // text/* and message/rfc822
  std::vector<BodyStructure> Parts;          // multipart children, or the message/rfc822 body
  std::optional<Envelope> MessageEnvelope;   // message/rfc822 only
  std::string MD5;
  std::string Disposition;                   // lower case, "" when absent
  std::map<std::string, std::string> DispositionParams;
  std::vector<std::string> Language;
  std::string Location;
};

// One FETCH answer. Only the items the server sent are filled.
struct Message {
  std::uint32_t SeqNum = 0;
  std::uint32_t Uid = 0;
  std::optional<std::vector<std::string>> Flags;
  std::optional<imap::Envelope> Envelope;
  std::optional<imap::BodyStructure> BodyStructure;
  std::optional<std::int64_t> InternalDate;  // Unix seconds
  std::optional<std::uint32_t> Size;         // RFC822.SIZE
  // Body sections by their name as sent inside "BODY[...]": "" for the whole message,
  // "HEADER", "TEXT", "1.2", "HEADER.FIELDS (SUBJECT)". RFC822, RFC822.HEADER and
  // RFC822.TEXT land under "", "HEADER" and "TEXT".
  std::map<std::string, std::string> Sections;

  const std::string* Section(std::string_view name) const {
    auto it = Sections.find(std::string(name));
    return it == Sections.end() ? nullptr : &it->second;
  }
};

// What a server offers, read from its CAPABILITY list. Names are upper case. IMAP4rev2
// includes MOVE, UIDPLUS, NAMESPACE and IDLE, so offering it sets those too.
struct ServerCapabilities {
  std::vector<std::string> Names;
  bool Imap4rev2 = false;
  bool Idle = false;
  bool Move = false;           // RFC 6851
  bool UidPlus = false;        // RFC 4315: UID EXPUNGE, COPYUID, APPENDUID
  bool Namespace = false;      // RFC 2342
  bool LiteralPlus = false;    // RFC 7888
  bool SaslIr = false;         // RFC 4959
  bool StartTls = false;
  bool LoginDisabled = false;

  bool Has(std::string_view name) const;  // any name, compared without regard to case
};

// The server's answer to COPY or MOVE (the COPYUID code): the destination's UIDVALIDITY and,
// position by position, each source UID and the UID its copy got.
struct CopyUid {
  std::uint32_t UidValidity = 0;
  std::vector<std::uint32_t> Source;
  std::vector<std::uint32_t> Destination;
};

// The UIDs that copied or moved messages got, gathered from the COPYUID answers of one
// command (or its pieces): new UID by old UID. Old UIDs the server did not speak of are
// absent; UidValidity is 0 when it spoke of none.
struct CopyResult {
  std::uint32_t UidValidity = 0;
  std::map<std::uint32_t, std::uint32_t> Uids;
};

struct AppendResult {
  std::uint32_t UidValidity = 0;  // from APPENDUID, 0 when the server does not say
  std::uint32_t Uid = 0;
};

// A tagged or untagged status response. The codes the client acts on are also given typed;
// a code whose arguments cannot be read leaves its typed field empty.
struct StatusResponse {
  std::string Tag;    // "*" when untagged
  std::string Type;   // "OK", "NO", "BAD", "BYE", "PREAUTH"
  std::string Code;   // the response code's name, e.g. "UIDVALIDITY", "" when none
  std::string CodeArgs;  // the rest of the bracket, e.g. "3857529045"
  std::string Text;
  std::optional<std::uint32_t> UidValidity;        // [UIDVALIDITY n]
  std::optional<imap::CopyUid> CopyUid;            // [COPYUID v source-set destination-set]
  std::optional<AppendResult> AppendUid;           // [APPENDUID v uid]
  std::optional<ServerCapabilities> Capabilities;  // [CAPABILITY ...]
};

// One namespace of the NAMESPACE answer (RFC 2342): the prefix of its mailbox names (UTF-8)
// and its hierarchy delimiter ("" for NIL).
struct NamespaceEntry {
  std::string Prefix;
  std::string Delimiter;
};

struct Namespaces {
  std::vector<NamespaceEntry> Personal;
  std::vector<NamespaceEntry> OtherUsers;
  std::vector<NamespaceEntry> Shared;
  // Where the user's own mailboxes live: the first personal prefix ("INBOX." on servers
  // that keep every folder below the inbox), "" when there is none.
  std::string PersonalPrefix() const { return Personal.empty() ? std::string() : Personal.front().Prefix; }
};

// What the server told us without being asked (or beside what we asked): delivered to the
// update queue the caller attached to the client.
struct Update {
  // kResync is the queue's own: updates of MailboxName were lost because the queue was
  // full, so that mailbox must be read again from the server.
  enum class Kind { kMailbox, kMessage, kExpunge, kStatus, kResync };
  Kind kind = Kind::kStatus;
  std::string MailboxName;  // the mailbox selected when it arrived, "" when none was
  MailboxStatus Mailbox;    // kMailbox: the mailbox after an EXISTS or RECENT
  imap::Message Message;    // kMessage: an unsolicited FETCH
  std::uint32_t SeqNum = 0; // kExpunge
  StatusResponse Status;    // kStatus: an untagged OK, NO, BAD or BYE
};

// A set of message numbers or UIDs, kept as sorted ranges. 0 as an upper end stands for "*".
class SeqSet {
 public:
  SeqSet() = default;
  static SeqSet Of(const std::vector<std::uint32_t>& numbers);
  static SeqSet Range(std::uint32_t from, std::uint32_t to);  // to 0: from:*
  void Add(std::uint32_t n) { AddRange(n, n); }
  void AddRange(std::uint32_t from, std::uint32_t to);
  bool Empty() const { return ranges_.empty(); }
  // The compact text ("3:5,9", "7:*").
  std::string String() const;
  // The compact text split into pieces of at most max_length characters (one range is
  // never split), for commands that must stay short.
  std::vector<std::string> Split(std::size_t max_length) const;

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges_;  // to 0 means "*"
};

// UID SEARCH criteria; all given criteria must hold (AND). Flags are written as in IMAP
// ("\Seen", "\Deleted", or a keyword).
struct SearchCriteria {
  bool All = false;
  std::vector<std::string> WithFlags;
  std::vector<std::string> WithoutFlags;         // \Deleted gives UNDELETED, \Seen UNSEEN
  std::optional<std::int64_t> Since;             // Unix seconds; the UTC date counts
  std::optional<std::int64_t> Before;
  std::vector<std::pair<std::string, std::string>> Header;  // field, value
  std::optional<SeqSet> Uid;
};

enum class StoreMode { kAdd, kRemove, kReplace };

}  // namespace qvx::net::imap
