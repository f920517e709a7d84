#pragma once
// The SASL XOAUTH2 initial response shared by the IMAP and SMTP logins.
#include <string>
#include <string_view>

namespace qvx::net {

// Base64 of "user=" user "\x01auth=Bearer " token "\x01\x01".
std::string Xoauth2InitialResponse(std::string_view user, std::string_view access_token);

}  // namespace qvx::net
