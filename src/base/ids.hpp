#pragma once
// Random texts, unique ids and Message-IDs.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::base {

// 58 symbols: "0"-"9", "A"-"X", "a"-"x". Not secrets: they only tell parts apart.
std::string GetRandomString(std::size_t n);
// 33 symbols of the mixed alphabet.
std::string CreateBoundary();
// "ii_" + 9 + "_" + 16 symbols for inline parts, "f_" + 9 otherwise; lower case.
std::string CreateAttachmentId(bool inline_part);
// n symbols of "abcdefghijklmnopqrstuvwxyz0123456789" from the secure source: access tokens.
std::string RandStringBytesRmndr(std::size_t n);
// n bytes from the operating system's secure source.
std::string SecureRandomBytes(std::size_t n);

// Version 4 UUID, 36 lower-case characters with hyphens.
std::string NewUuidV4();
// Version 1 UUID (the device id), 36 lower-case characters.
std::string NewUuidV1();
// 20-character time-ordered unique id (base32hex "0"-"9","a"-"v" of 4 bytes of seconds,
// 3 bytes of machine id, 2 of process id, 3 of counter); sorts by creation second.
std::string NewUniqueId();

// "<" uuid4 "_" unique-id "@" domain ">"; the domain is the text after the last "@" of the
// sender's address, or the whole address when it has none.
std::string GenerateMessageId(std::string_view sender_address);
// Removes every "<", ">" and double quote.
std::string CleanMessageId(std::string_view id);
// Splits a References header at single blanks and cleans each piece (empty pieces stay).
std::vector<std::string> ReferenceMessageIds(std::string_view references);

}  // namespace qvx::base
