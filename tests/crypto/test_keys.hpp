#pragma once
// Key pairs made once per test program (RSA generation is slow, above all under ASan).
#include <string>

#include "crypto/pgp.hpp"

namespace qvx::crypto::testing {

inline constexpr int kTestKeyBits = 2048;

struct TestKeys {
  PGPKeyPair alice;  // three user ids, passphrase "alice pass"
  PGPKeyPair bob;    // one user id, the empty passphrase
  PGPKeyPair carol;  // one user id, passphrase "alice pass" (shares it with alice)
};

inline const TestKeys& Keys() {
  static const TestKeys keys = [] {
    TestKeys k;
    k.alice = GenerateKey(
                  R"([{"Name":"Alice Liddell","Comment":"never used","Email":"alice@example.com"},)"
                  R"({"Name":"Alice Work","Comment":"office","Email":"alice@work.example"},)"
                  R"({"Name":"A","Email":"third@example.com"}])",
                  "alice pass", "rsa", kTestKeyBits)
                  .value();
    k.bob = GenerateKey(R"([{"Name":"Bob Builder","Email":"bob@example.com"}])", "", "rsa", kTestKeyBits).value();
    k.carol = GenerateKey(R"([{"Name":"Carol","Email":"carol@example.com"}])", "alice pass", "rsa", kTestKeyBits)
                  .value();
    return k;
  }();
  return keys;
}

}  // namespace qvx::crypto::testing
