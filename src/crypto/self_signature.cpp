/*
 * Rebuilds the self-signatures on the user ids of an RSA secret key. The key is split into
 * packets, and the RSA numbers of the first one become an OpenSSL key. The packets are then
 * written out again in order, and each user id the caller named gets one fresh signature in place
 * of those that followed it. The secret part must be unprotected, because the numbers are read
 * straight from the packet. An error at any step returns no partial key.
 */
#include "crypto/self_signature.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "base/encoding.hpp"

namespace qvx::crypto::detail {
namespace {

constexpr int kTagSecretKey = 5;
constexpr int kTagUserId = 13;
constexpr int kTagSignature = 2;
constexpr std::uint8_t kAlgRsa = 1;

struct Packet {
  int tag = 0;
  std::string body;
};

// Splits the data into packets, copying each body. One bad header or length fails the whole parse;
// empty data gives an empty list.
base::Result<std::vector<Packet>> ParsePackets(std::string_view data) {
  std::vector<Packet> out;
  std::size_t pos = 0;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(data[at]); };
  while (pos < data.size()) {
    const std::uint8_t ctb = byte(pos++);
    // The top bit is set in every OpenPGP packet header; the next one tells the new format from
    // the old.
    if (!(ctb & 0x80)) return base::MakeError("openpgp: invalid packet header");
    Packet p;
    std::size_t len = 0;
    if (ctb & 0x40) {  // new format
      p.tag = ctb & 0x3F;
      if (pos >= data.size()) return base::MakeError("openpgp: truncated packet");
      const std::uint8_t l0 = byte(pos++);
      if (l0 < 192) {
        len = l0;
      } else if (l0 < 224) {
        if (pos >= data.size()) return base::MakeError("openpgp: truncated packet");
        // Two octets cover 192 to 8383: 0xC3 0x28 gives (3 << 8) + 40 + 192 = 1000.
        len = ((l0 - 192) << 8) + byte(pos++) + 192;
      } else if (l0 == 255) {
        if (pos + 4 > data.size()) return base::MakeError("openpgp: truncated packet");
        // The first octet is widened before the shift, as 0x80 or more moved up by 24 would not
        // fit an int.
        len = (std::size_t{byte(pos)} << 24) | (byte(pos + 1) << 16) | (byte(pos + 2) << 8) | byte(pos + 3);
        pos += 4;
      } else {
        // First octets 224 to 254 announce a body in chunks, which this parser does not join.
        return base::MakeError("openpgp: partial lengths in a key");
      }
    } else {  // old format
      // The old format keeps the tag in bits 5 to 2 and the length type in the low two: 0x95 is
      // tag 5 with a two-octet length.
      p.tag = (ctb >> 2) & 0x0F;
      const int type = ctb & 0x03;
      if (type == 3) return base::MakeError("openpgp: indeterminate length in a key");
      const std::size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
      if (pos + n > data.size()) return base::MakeError("openpgp: truncated packet");
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | byte(pos + i);
      pos += n;
    }
    // Without this check substr would quietly return a shorter body.
    if (pos + len > data.size()) return base::MakeError("openpgp: truncated packet");
    p.body = std::string(data.substr(pos, len));
    pos += len;
    out.push_back(std::move(p));
  }
  return out;
}

// Writes a new-format header with the shortest length form that ParsePackets reads back; tag 13
// starts with 0xCD.
std::string WritePacket(int tag, std::string_view body) {
  std::string out(1, static_cast<char>(0xC0 | tag));
  const std::size_t len = body.size();
  if (len < 192) {
    out.push_back(static_cast<char>(len));
  } else if (len < 8384) {
    // Inverse of the two-octet form in ParsePackets: for 1000, 808 >> 8 is 3, giving 0xC3, and 808
    // & 0xFF is 0x28.
    out.push_back(static_cast<char>(((len - 192) >> 8) + 192));
    out.push_back(static_cast<char>((len - 192) & 0xFF));
  } else {
    out.push_back(static_cast<char>(0xFF));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  out.append(body);
  return out;
}

// Appends the low `bytes` octets of v, highest first: 258 in two octets is 01 02. Higher bits are
// dropped, so v must fit.
void PutBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads one MPI at pos; returns its magnitude bytes.
bool ReadMpi(std::string_view body, std::size_t& pos, std::string& value) {
  if (pos + 2 > body.size()) return false;
  const std::size_t bits = (static_cast<std::uint8_t>(body[pos]) << 8) | static_cast<std::uint8_t>(body[pos + 1]);
  // The prefix counts bits, not bytes, so it is rounded up: 17 bits take 3 bytes.
  const std::size_t bytes = (bits + 7) / 8;
  pos += 2;
  if (pos + bytes > body.size()) return false;
  value = std::string(body.substr(pos, bytes));
  pos += bytes;
  return true;
}

// Writes a number as a bit count and its bytes. Leading zero bytes must go, since the count starts
// at the highest set bit: 00 01 FF becomes 00 09 01 FF. Zero becomes just 00 00.
std::string Mpi(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == 0) magnitude.remove_prefix(1);
  std::size_t bits = magnitude.size() * 8;
  if (!magnitude.empty()) {
    std::uint8_t top = static_cast<std::uint8_t>(magnitude.front());
    // Takes off one bit for each leading zero of the top byte: 0x01 turns 16 into 9.
    for (int b = 7; b >= 0 && !(top & (1 << b)); --b) --bits;
  }
  std::string out;
  PutBE(out, bits, 2);
  out.append(magnitude);
  return out;
}

// The length octet counts the type as well, so a four-byte time starts with 5. One octet can
// express lengths below 192 only, which limits data to 190 bytes.
std::string Subpacket(std::uint8_t type, std::string_view data) {
  std::string out(1, static_cast<char>(data.size() + 1));
  out.push_back(static_cast<char>(type));
  out.append(data);
  return out;
}

// Clears the number before freeing it, as d, p and q are secret.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn ToBn(std::string_view magnitude) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(magnitude.data()), static_cast<int>(magnitude.size()), nullptr));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct RsaKey {
  std::string public_body;  // the public key packet body, for hashing
  std::string key_id;       // 8 bytes
  Pkey pkey;
};

// The RSA numbers of an unprotected secret key packet.
base::Result<RsaKey> ReadRsaSecretKey(std::string_view body) {
  // Six bytes are the version, four of creation time and the algorithm; the first RSA number
  // follows at offset 6.
  if (body.size() < 6 || body[0] != 4 || static_cast<std::uint8_t>(body[5]) != kAlgRsa)
    return base::MakeError("not an RSA v4 key");
  std::size_t pos = 6;
  std::string n, e, d, p, q, u;
  if (!ReadMpi(body, pos, n) || !ReadMpi(body, pos, e)) return base::MakeError("openpgp: malformed key packet");
  RsaKey key;
  // A secret key packet begins with the public key body, so everything up to the end of e is what
  // fingerprints and signatures hash.
  key.public_body = std::string(body.substr(0, pos));
  // This octet tells how the secret numbers are protected; zero means they follow in plain form.
  if (pos >= body.size() || body[pos] != 0) return base::MakeError("openpgp: secret key is protected");
  ++pos;
  if (!ReadMpi(body, pos, d) || !ReadMpi(body, pos, p) || !ReadMpi(body, pos, q) || !ReadMpi(body, pos, u))
    return base::MakeError("openpgp: malformed secret key packet");

  std::string hashed = "\x99";
  PutBE(hashed, key.public_body.size(), 2);
  hashed.append(key.public_body);
  // The SHA-1 fingerprint of a v4 key has 20 bytes, and the key id is its last 8.
  key.key_id = base::Sha1(hashed).substr(12);

  // u is left out: OpenPGP stores the inverse of p modulo q, while OpenSSL wants that of q modulo
  // p, computed below. With p = 11 and q = 3, u is 2 but iqmp is 4.
  Bn bn_n = ToBn(n), bn_e = ToBn(e), bn_d = ToBn(d), bn_p = ToBn(p), bn_q = ToBn(q);
  Bn dmp1(BN_new()), dmq1(BN_new()), iqmp(BN_new()), p1(BN_new()), q1(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!bn_n || !bn_e || !bn_d || !bn_p || !bn_q || !dmp1 || !dmq1 || !iqmp || !p1 || !q1 || !ctx ||
      !BN_sub(p1.get(), bn_p.get(), BN_value_one()) || !BN_sub(q1.get(), bn_q.get(), BN_value_one()) ||
      !BN_mod(dmp1.get(), bn_d.get(), p1.get(), ctx.get()) || !BN_mod(dmq1.get(), bn_d.get(), q1.get(), ctx.get()) ||
      !BN_mod_inverse(iqmp.get(), bn_q.get(), bn_p.get(), ctx.get()))
    return base::MakeError("openpgp: bad RSA key numbers");

  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The builder keeps pointers to these numbers until OSSL_PARAM_BLD_to_param copies them, so they
  // must live until then.
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get()))
    return base::MakeError("openpgp: cannot build RSA key");
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return base::MakeError("openpgp: cannot build RSA key");
  key.pkey.reset(raw);
  return key;
}

// Expects a finished SHA-256 digest and does not hash again; naming the hash makes the PKCS#1
// padding include its identifier. The first EVP_PKEY_sign call only asks for the buffer size.
base::Result<std::string> SignDigest(EVP_PKEY* pkey, std::string_view digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey, nullptr), EVP_PKEY_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1)
    return base::MakeError("openpgp: cannot sign user id");
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                    reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1)
    return base::MakeError("openpgp: cannot sign user id");
  // The second call sets len to the bytes actually written.
  sig.resize(len);
  return sig;
}

// A positive certification of the user id by the key.
base::Result<std::string> CertifyUserId(const RsaKey& key, std::string_view uid, bool primary, std::int64_t created) {
  std::string subpackets;
  std::string time;
  PutBE(time, static_cast<std::uint64_t>(created), 4);
  subpackets += Subpacket(2, time);                 // signature creation time
  subpackets += Subpacket(16, key.key_id);          // issuer
  subpackets += Subpacket(27, "\x03");              // key flags: certify, sign
  subpackets += Subpacket(11, "\x09");              // preferred symmetric: AES-256
  subpackets += Subpacket(21, "\x08");              // preferred hash: SHA-256
  subpackets += Subpacket(30, std::string(1, '\x01'));  // features: MDC
  // The flag is left out, not written as 0, for a user id that is not primary.
  if (primary) subpackets += Subpacket(25, std::string(1, '\x01'));

  // Version 4, type 0x13 (positive certification), RSA and hash 8 (SHA-256), which must match the
  // digest below. The subpackets take 28 bytes, or 31 with the primary flag.
  std::string hashed_part = {4, 0x13, static_cast<char>(kAlgRsa), 8};
  PutBE(hashed_part, subpackets.size(), 2);
  hashed_part += subpackets;

  // The verifier rebuilds this same byte sequence: key, user id, hashed part, trailer. A change in
  // order or length width makes the signature fail.
  std::string to_hash = "\x99";
  PutBE(to_hash, key.public_body.size(), 2);
  to_hash += key.public_body;
  to_hash.push_back(static_cast<char>(0xB4));
  PutBE(to_hash, uid.size(), 4);
  to_hash += uid;
  to_hash += hashed_part;
  // The trailer closes with the length of the hashed part: 6 + 28 = 34, or 37 with the primary
  // flag.
  to_hash += std::string{4, static_cast<char>(0xFF)};
  PutBE(to_hash, hashed_part.size(), 4);
  const std::string digest = base::Sha256(to_hash);

  auto sig = SignDigest(key.pkey.get(), digest);
  if (!sig) return sig.error();
  std::string body = hashed_part;
  PutBE(body, 0, 2);  // no unhashed subpackets
  // The first two digest octets let a reader spot a mismatch before doing the RSA work.
  body += digest.substr(0, 2);
  body += Mpi(*sig);
  return WritePacket(kTagSignature, body);
}

}  // namespace

base::Result<std::string> ResignUserIds(std::string_view secret_key, const std::map<std::string, bool>& uids,
                                        std::int64_t created) {
  auto packets = ParsePackets(secret_key);
  if (!packets) return packets.error();
  if (packets->empty() || packets->front().tag != kTagSecretKey) return base::MakeError("openpgp: not a secret key");
  const std::string& key_body = packets->front().body;
  // The size test comes first, so that index 5 is there to read.
  if (key_body.size() < 6 || static_cast<std::uint8_t>(key_body[5]) != kAlgRsa)
    return std::string(secret_key);  // other kinds keep librnp's signatures
  auto key = ReadRsaSecretKey(key_body);
  if (!key) return key.error();

  std::string out;
  out.reserve(secret_key.size() + 256);
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const Packet& p = (*packets)[i];
    // Bodies stay byte for byte the same, but headers are written in the new format, so the total
    // size can differ from the input.
    out += WritePacket(p.tag, p.body);
    if (p.tag != kTagUserId) continue;
    // User ids match by exact bytes. One that is not in uids keeps its signatures, which later
    // passes copy.
    const auto it = uids.find(p.body);
    if (it == uids.end()) continue;
    // Replace every signature that follows this user id with the new self-signature.
    while (i + 1 < packets->size() && (*packets)[i + 1].tag == kTagSignature) ++i;
    // i now stands on the last skipped signature. Tags 5, 13, 2, 2, 7, 2 thus become 5, 13, new 2,
    // 7, 2: the signature after the subkey stays.
    auto sig = CertifyUserId(*key, p.body, it->second, created);
    if (!sig) return sig.error();
    out += *sig;
  }
  return out;
}

}  // namespace qvx::crypto::detail
