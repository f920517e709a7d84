#pragma once
// Byte encodings and digests: Base64, quoted-printable, CRC-24, hex, MD5, SHA-256, HMAC,
// URL escaping.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvx::base {

std::string Base64Encode(std::string_view data);            // standard, padded
std::string Base64EncodeRaw(std::string_view data);         // standard, unpadded
std::string Base64UrlEncode(std::string_view data);         // URL alphabet, padded
std::string Base64UrlEncodeRaw(std::string_view data);      // URL alphabet, unpadded
// Standard alphabet; white space is skipped, padding is optional. nullopt on other input.
std::optional<std::string> Base64Decode(std::string_view text);
// Strict unpadded standard alphabet: no white space, no "=", no stray bits.
std::optional<std::string> Base64DecodeRawStrict(std::string_view text);
std::optional<std::string> Base64UrlDecode(std::string_view text);  // padding optional
// Breaks text into lines of `width` characters joined by `eol` (no break after the last).
std::string WrapLines(std::string_view text, std::size_t width, std::string_view eol = "\r\n");

// Quoted-printable (RFC 2045) with CRLF line breaks and soft breaks at 76 characters.
std::string QuotedPrintableEncode(std::string_view data);
std::string QuotedPrintableDecode(std::string_view text);  // lenient: bad escapes stay as they are

// OpenPGP armor checksum (RFC 4880 6.1).
std::uint32_t Crc24(std::string_view data);

std::string HexEncode(std::string_view data, bool upper = false);
std::optional<std::string> HexDecode(std::string_view text);
std::string Md5(std::string_view data);  // raw digest
std::string Md5Hex(std::string_view data, bool upper = false);
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha1(std::string_view key, std::string_view data);
// Constant-time comparison for tokens and signatures.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Percent-encoding: a query value (space as "+") and a path segment (space as "%20").
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);
// Decodes "%XX" (and "+" as space when plus_as_space); nullopt on a broken escape.
std::optional<std::string> UrlUnescape(std::string_view s, bool plus_as_space);

}  // namespace qvx::base
