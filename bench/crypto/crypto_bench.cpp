// Our OpenPGP and password-format operations beside the same work done by the rnp/rnpkeys and
// argon2 command-line tools on this machine; prints ours/tool ratios at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.hpp"
#include "crypto/password_format.hpp"
#include "crypto/pgp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qvx::crypto;

// Alice's passphrase unlocks her key for decryption, and Bob's unlocks his for signing.
constexpr const char* kAlicePass = "alice bench pass";
constexpr const char* kBobPass = "bob bench pass";

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so each
// one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The temporary stream closes at the end of the statement, so a command started next finds the
// complete file.
void WriteFile(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

// The measured time includes starting the shell and the tool. A non-zero exit status marks the
// benchmark as failed, and RatioReporter then leaves it out of the ratios.
void Run(const std::string& cmd, benchmark::State& state) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) state.SkipWithError(("command failed: " + cmd).c_str());
}

// The crypto calls take their keys as a JSON array of Base64 texts, so a single key is passed as
// an array of one.
std::string KeyList(const std::string& armored) {
  return nlohmann::json::array({qvx::base::Base64Encode(armored)}).dump();
}

// Two 4096-bit key pairs, a 1 MB message and a scratch folder, made once.
struct Fixture {
  fs::path dir;
  PGPKeyPair alice, bob;
  std::string plaintext;
  std::string message;  // encrypted to alice, signed by bob

  Fixture() {
    std::string templ = (fs::temp_directory_path() / "qvx-crypto-bench-XXXXXX").string();
    dir = mkdtemp(templ.data());
    alice = GenerateKeyPairWithUids(R"([{"Name":"Alice","Email":"alice@bench.example"}])", kAlicePass).value();
    bob = GenerateKeyPairWithUids(R"([{"Name":"Bob","Email":"bob@bench.example"}])", kBobPass).value();
    plaintext.resize(1 << 20);
    // 7919 leaves 15 when divided by 26, so each letter is 15 places after the last, wrapping
    // round: a, p, e, t and so on. All 26 letters appear before the pattern repeats, which makes
    // the text the same on every run and easy to compress.
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<char>('a' + (i * 7919) % 26);
    message = EncryptAndSignString(plaintext, KeyList(alice.PublicKey), bob.PrivateKey, kBobPass)->Message;

    // The same keys in an rnp home for the command-line tools.
    WriteFile(dir / "alice.asc", alice.PrivateKey);
    WriteFile(dir / "bob.asc", bob.PrivateKey);
    WriteFile(dir / "plain.bin", plaintext);
    const std::string home = Quote((dir / "rnp").string());
    // The key home has to exist before the imports, and both keys have to be in it before the
    // encryption below can name alice as recipient and bob as signer.
    fs::create_directories(dir / "rnp");
    std::system(("rnpkeys --homedir " + home + " --import " + Quote((dir / "alice.asc").string()) + " >/dev/null 2>&1").c_str());
    std::system(("rnpkeys --homedir " + home + " --import " + Quote((dir / "bob.asc").string()) + " >/dev/null 2>&1").c_str());
    // Prepares the input of BM_Rnp_DecryptVerify1MB, so each side decrypts a message that it made
    // itself from the same plaintext. The exit status is not looked at here; without cli.gpg the
    // timed command fails and reports it.
    std::system(("rnp --homedir " + home + " -e -s -r alice@bench.example -u bob@bench.example --password " +
                 Quote(kBobPass) + " --overwrite --output " + Quote((dir / "cli.gpg").string()) + " " +
                 Quote((dir / "plain.bin").string()) + " >/dev/null 2>&1")
                    .c_str());
  }
  ~Fixture() {
    std::error_code ec;
    // The error_code overload is used because an exception must not leave a destructor.
    fs::remove_all(dir, ec);
  }
  std::string RnpHome() const { return Quote((dir / "rnp").string()); }
};

// The fixture is built on the first call and shared by all benchmarks. main makes that call before
// running them, so generating its keys falls outside every timing.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Ours_GenerateRsa4096(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = GenerateKeyPairWithUids(R"([{"Name":"Gen","Email":"gen@bench.example"}])", "pass");
    if (!pair) state.SkipWithError(pair.error().message.c_str());
  }
}
void BM_Rnpkeys_GenerateRsa4096(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    // Each iteration gets its own folder, gen0, gen1 and gen2, so the key goes into an empty key
    // store and not into one that already holds the same user id.
    const fs::path home = F().dir / ("gen" + std::to_string(n++));
    fs::create_directories(home);
    Run("rnpkeys --homedir " + Quote(home.string()) +
            " --generate-key --numbits 4096 --userid 'Gen <gen@bench.example>' --password pass",
        state);
  }
}

void BM_Ours_EncryptSign1MB(benchmark::State& state) {
  // The key list is made before the loop, so its encoding is not timed.
  const std::string keys = KeyList(F().alice.PublicKey);
  for (auto _ : state) {
    auto m = EncryptAndSignString(F().plaintext, keys, F().bob.PrivateKey, kBobPass);
    if (!m) state.SkipWithError(m.error().message.c_str());
  }
}
void BM_Rnp_EncryptSign1MB(benchmark::State& state) {
  // Every iteration writes the same out.asc, which is why --overwrite is needed.
  const std::string cmd = "rnp --homedir " + F().RnpHome() + " -e -s -r alice@bench.example -u bob@bench.example --password " +
                          Quote(kBobPass) + " --armor --overwrite --output " + Quote((F().dir / "out.asc").string()) +
                          " " + Quote((F().dir / "plain.bin").string());
  for (auto _ : state) Run(cmd, state);
}

void BM_Ours_DecryptVerify1MB(benchmark::State& state) {
  const std::string priv = KeyList(F().alice.PrivateKey);
  const std::string pub = KeyList(F().bob.PublicKey);
  for (auto _ : state) {
    auto m = DecryptStringWithMultipleKeys(F().message, priv, pub, kAlicePass);
    // A message that decrypts without a verified signature counts as a failure, so the time always
    // stands for both steps.
    if (!m || !m->HasVerifiedSignature) state.SkipWithError("decryption failed");
  }
}
void BM_Rnp_DecryptVerify1MB(benchmark::State& state) {
  // Here -d also checks the signature, since Bob's key was imported into this home. The password
  // is Alice's, because the message is encrypted to her.
  const std::string cmd = "rnp --homedir " + F().RnpHome() + " -d --password " + Quote(kAlicePass) +
                          " --overwrite --output " + Quote((F().dir / "out.bin").string()) + " " +
                          Quote((F().dir / "cli.gpg").string());
  for (auto _ : state) Run(cmd, state);
}

void BM_Ours_PasswordFormatEncrypt(benchmark::State& state) {
  const std::string text(64 * 1024, 'x');
  for (auto _ : state) {
    auto armored = EncryptStringToArmor(text, "message password");
    if (!armored) state.SkipWithError(armored.error().message.c_str());
  }
}
void BM_Argon2Cli_DeriveKey(benchmark::State& state) {
  // Derives a 32-byte Argon2id key in one pass over 65,536 KiB (64 MiB) with 4 lanes. The tool
  // encrypts nothing, whereas the benchmark above also encrypts and armors 64 KiB of text.
  for (auto _ : state) Run("echo -n 'message password' | argon2 somesaltsomesalt -id -t 1 -k 65536 -p 4 -l 32 -r", state);
}

// Wall time is used throughout because the tools work in child processes, whose processor time is
// not counted for this one. Key generation is slow and varies with the search for primes, so it is
// held to three iterations.
BENCHMARK(BM_Ours_GenerateRsa4096)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Rnpkeys_GenerateRsa4096)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Ours_EncryptSign1MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rnp_EncryptSign1MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_DecryptVerify1MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rnp_DecryptVerify1MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_PasswordFormatEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Argon2Cli_DeriveKey)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each benchmark's mean wall time per iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The accumulated time is in seconds, so the division gives the mean seconds per iteration.
    // Failed runs are not stored and show up as n/a in the table.
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) times_[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Ours_GenerateRsa4096", "BM_Rnpkeys_GenerateRsa4096"},
        {"BM_Ours_EncryptSign1MB", "BM_Rnp_EncryptSign1MB"},
        {"BM_Ours_DecryptVerify1MB", "BM_Rnp_DecryptVerify1MB"},
        {"BM_Ours_PasswordFormatEncrypt", "BM_Argon2Cli_DeriveKey"},
    };
    std::printf("\nratio ours/tool (below 1: we are faster)\n");
    for (const auto& [ours, tool] : pairs) {
      const auto a = Find(ours), b = Find(tool);
      // Find gives -1 for a benchmark that failed or was filtered out on the command line. Its
      // pair gets n/a, which also keeps a zero out of the division.
      if (a <= 0 || b <= 0) {
        std::printf("  %-32s n/a\n", ours);
        continue;
      }
      std::printf("  %-32s %8.1f ms vs %8.1f ms  ratio %.2f\n", ours, a * 1e3, b * 1e3, a / b);
    }
  }

 private:
  // Compares only the start of the name because the library appends its settings, as in
  // BM_Ours_GenerateRsa4096/iterations:3/real_time. No benchmark's name may therefore be the
  // beginning of another's.
  double Find(const std::string& prefix) const {
    for (const auto& [name, t] : times_)
      if (name.rfind(prefix, 0) == 0) return t;
    return -1;
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  setenv("HOME", F().dir.c_str(), 1);  // the tools never see the real home
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios can be printed only now, since ReportRuns fills the table while the benchmarks run.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
