#pragma once
// RFC 2047 encoded words and RFC 5322 mailboxes for the headers of outgoing mail.
#include <string>
#include <string_view>

namespace qvx::mime {

// The folding between two encoded words of one header value.
inline constexpr std::string_view kHeaderFold = "\r\n ";

// UTF-8 text as "=?UTF-8?B?...?=" words of at most 75 characters each, split between
// characters and joined by a header fold. Empty text gives the one empty word "=?UTF-8?B??=".
std::string EncodeWordsB(std::string_view text);
// The same with the Q encoding (for words that stand in a phrase: only letters, digits and
// "!*+-/" stay as they are, a blank becomes "_").
std::string EncodeWordsQ(std::string_view text);

// The RFC 5322 mailbox: "<address>" alone when the name is empty, else the name and the
// address in angle brackets. A name of printable ASCII is a quoted string; any other name is
// encoded (B when it holds RFC 5322 specials, else Q). A local part that is not a dot-atom
// is quoted. CR, LF and NUL are removed from both.
std::string FormatMailbox(std::string_view name, std::string_view address);

}  // namespace qvx::mime
