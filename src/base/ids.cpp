/*
 * Makes random texts and unique ids from two sources: one mutex-guarded Mersenne Twister for texts
 * that only have to differ, and OpenSSL's RAND_bytes for tokens, version 4 UUIDs and a counter's
 * random start. SecureRandomBytes feeds the second group and throws on failure, so its callers can
 * throw too. GenerateMessageId joins a UUID and a time-ordered id to the sender's domain, and the
 * last two functions take received ids apart.
 */
#include "base/ids.hpp"

#include <openssl/rand.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

#include "base/encoding.hpp"
#include "base/text.hpp"

namespace qvx::base {
namespace {

constexpr std::string_view kMixedAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXabcdefghijklmnopqrstuvwx";
constexpr std::string_view kTokenAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// The shared generator for texts that only tell things apart.
std::string DrawMixed(std::size_t n) {
  static std::mutex mu;  // guards engine
  static std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are inclusive, hence the -1: indexes run from 0 to 57.
  std::uniform_int_distribution<std::size_t> pick(0, kMixedAlphabet.size() - 1);
  std::string out(n, '\0');
  std::lock_guard lock(mu);
  for (auto& c : out) c = kMixedAlphabet[pick(engine)];
  return out;
}

// Worked out once per process, from the first three bytes that Md5 returns for the machine-id
// text; the host name stands in when that file cannot be read.
std::uint32_t MachineId() {
  static const std::uint32_t id = [] {
    std::ifstream f("/etc/machine-id");
    std::string s;
    if (!(f >> s) || s.empty()) {
      // Zero-filled and passed one byte short, so the name stays terminated even when it is cut.
      char host[256] = {};
      gethostname(host, sizeof host - 1);
      s = host;
    }
    const std::string d = Md5(s);
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[2]));
  }();
  return id;
}

}  // namespace

std::string GetRandomString(std::size_t n) { return DrawMixed(n); }

std::string CreateBoundary() { return DrawMixed(33); }

std::string CreateAttachmentId(bool inline_part) {
  std::string id = inline_part ? "ii_" + DrawMixed(9) + "_" + DrawMixed(16) : "f_" + DrawMixed(9);
  return ToLower(id);
}

std::string SecureRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // n must fit in an int, the length type of RAND_bytes; n = 0 skips the call and gives an empty
  // text.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

std::string RandStringBytesRmndr(std::size_t n) {
  // Rejection sampling keeps every symbol equally likely: 252 = 7 * 36.
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // Eight spare bytes make a second round unlikely, as only 4 of 256 values are thrown away.
    for (unsigned char b : SecureRandomBytes(n - out.size() + 8)) {
      // 251 maps to index 35, the last symbol; taking 252 to 255 would give "a" to "d" an extra
      // chance.
      if (b >= 252) continue;
      out.push_back(kTokenAlphabet[b % kTokenAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string NewUuidV4() {
  std::string b = SecureRandomBytes(16);
  // Puts version 4 in the high half of byte 6: 0xAB becomes 0x4B.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to the variant 10, so 0xFF becomes 0xBF.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string NewUuidV1() {
  uuid_t u;
  uuid_generate_time_safe(u);  // -1 without uuidd, but the value is still a valid v1
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::string NewUniqueId() {
  // The random start keeps processes with equal time, machine and pid bits apart; if the source
  // throws, the next call tries the initialisation again.
  static std::atomic<std::uint32_t> counter{[] {
    const std::string r = SecureRandomBytes(3);
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(r[0])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(r[1])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(r[2]));
  }()};
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  const std::uint32_t machine = MachineId();
  const auto pid = static_cast<std::uint16_t>(getpid());
  // Keeps 24 bits: 0xFFFFFF is followed by 0, so order within one second is lost at that wrap.
  const std::uint32_t count = counter.fetch_add(1) & 0xFFFFFF;
  const std::array<unsigned char, 12> raw = {
      static_cast<unsigned char>(now >> 24), static_cast<unsigned char>(now >> 16),
      static_cast<unsigned char>(now >> 8),  static_cast<unsigned char>(now),
      static_cast<unsigned char>(machine >> 16), static_cast<unsigned char>(machine >> 8),
      static_cast<unsigned char>(machine), static_cast<unsigned char>(pid >> 8),
      static_cast<unsigned char>(pid),       static_cast<unsigned char>(count >> 16),
      static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
  // Base32hex, most significant bits first: the text sorts like the bytes.
  constexpr std::string_view kBase32Hex = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  out.reserve(20);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // At most 4 bits are left over from the byte before, so 12 live bits fit the buffer easily;
    // older bits above them are masked off.
    while (bits >= 5) {
      out.push_back(kBase32Hex[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  // 96 bits make 19 full groups and one spare bit, which is padded with four zeros: the last
  // character is "0" or "g".
  if (bits > 0) out.push_back(kBase32Hex[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::string GenerateMessageId(std::string_view sender_address) {
  const std::size_t at = sender_address.rfind('@');
  const std::string_view domain = at == std::string_view::npos ? sender_address : sender_address.substr(at + 1);
  return "<" + NewUuidV4() + "_" + NewUniqueId() + "@" + std::string(domain) + ">";
}

std::string CleanMessageId(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id)
    if (c != '<' && c != '>' && c != '"') out.push_back(c);
  return out;
}

std::vector<std::string> ReferenceMessageIds(std::string_view references) {
  std::vector<std::string> out;
  if (references.empty()) return out;
  for (const auto& piece : Split(references, " ")) out.push_back(CleanMessageId(piece));
  return out;
}

}  // namespace qvx::base
