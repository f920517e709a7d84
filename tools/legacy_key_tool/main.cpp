// netPGPclt: exports the armored secret key of one key id from the user's classic keyring
// (the "secring.gpg" file of the folder named by QVX_LEGACY_KEYRING_DIR, by default
// $HOME/.gnupg) after checking the passphrase against it.
//
//   netPGPclt --export-secret-key --keyid ID --passphrase PASS --armor --output FILE
//
// The key is written exactly as the keyring holds it, still protected by its passphrase.
// Exit status 0 on success; otherwise 1 with one line of explanation on standard error; a
// wrong passphrase gives the line "Invalid passphrase provided: <reason>".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "crypto/armor.hpp"
#include "crypto/rnp_support.hpp"

namespace {

using qvx::base::MakeError;
using qvx::base::Result;
using qvx::base::Status;
namespace detail = qvx::crypto::detail;

struct Options {
  std::string key_id;
  std::string passphrase;
  std::string output;
  bool armor = false;
};

// The arguments; the passphrase is wiped from the process's argument memory once copied, so
// that it shows in the process list for as short a time as we can make it.
Result<Options> ParseArguments(int argc, char** argv) {
  Options o;
  bool export_secret = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string& into) -> Status {
      if (i + 1 >= argc) return MakeError(std::string(a) + " needs a value");
      into = argv[++i];
      return {};
    };
    Status st;
    if (a == "--export-secret-key") {
      export_secret = true;
    } else if (a == "--armor") {
      o.armor = true;
    } else if (a == "--keyid") {
      st = value(o.key_id);
    } else if (a == "--output") {
      st = value(o.output);
    } else if (a == "--passphrase") {
      st = value(o.passphrase);
      if (st) OPENSSL_cleanse(argv[i], std::strlen(argv[i]));
    } else {
      return MakeError("unknown argument " + std::string(a));
    }
    if (!st) return st.error();
  }
  if (!export_secret) return MakeError("only --export-secret-key is supported");
  if (o.key_id.empty()) return MakeError("--keyid is missing");
  if (o.output.empty()) return MakeError("--output is missing");
  return o;
}

std::string KeyringFolder() {
  if (const char* dir = std::getenv("QVX_LEGACY_KEYRING_DIR"); dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.gnupg";
}

// What went wrong with the passphrase, apart from other failures.
struct Failure {
  std::string text;
  bool passphrase = false;
};

// A librnp context whose diagnostics go nowhere: the tool's output is its caller's error text.
class Context {
 public:
  Context() {
    if (rnp_ffi_create(&ffi_, "GPG", "GPG") != RNP_SUCCESS) ffi_ = nullptr;
    null_fd_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (ffi_ && null_fd_ >= 0) rnp_ffi_set_log_fd(ffi_, null_fd_);
  }
  ~Context() {
    if (ffi_) rnp_ffi_destroy(ffi_);
    if (null_fd_ >= 0) ::close(null_fd_);
  }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  rnp_ffi_t get() const { return ffi_; }

 private:
  rnp_ffi_t ffi_ = nullptr;
  int null_fd_ = -1;
};

// Tries the passphrase on the key and its secret subkeys, leaving them locked again.
std::optional<Failure> CheckPassphrase(rnp_key_handle_t key, const std::string& passphrase) {
  auto check = [&](rnp_key_handle_t k) -> std::optional<Failure> {
    bool is_protected = false;
    if (!detail::HasSecret(k) || rnp_key_is_protected(k, &is_protected) != RNP_SUCCESS || !is_protected) return {};
    if (rnp_result_t rc = rnp_key_unlock(k, passphrase.c_str()); rc != RNP_SUCCESS)
      return Failure{"Invalid passphrase provided: " + detail::RnpText(rc), true};
    rnp_key_lock(k);
    return {};
  };
  if (auto f = check(key)) return f;
  for (const auto& sub : detail::Subkeys(key))
    if (auto f = check(sub.get())) return f;
  return {};
}

Status WriteOutput(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return MakeError("cannot open " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      return MakeError("cannot write " + path + ": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return MakeError("cannot write " + path + ": " + std::strerror(errno));
  return {};
}

std::optional<Failure> ExportSecretKey(const Options& o) {
  Context ctx;
  if (!ctx.get()) return Failure{"cannot create an OpenPGP context"};
  const std::string keyring = KeyringFolder() + "/secring.gpg";
  auto bytes = qvx::base::ReadFile(keyring);
  if (!bytes) return Failure{"cannot read the keyring: " + bytes.error().message};
  detail::Input in = detail::MemoryInput(*bytes);
  if (!in) return Failure{"cannot read the keyring " + keyring};
  if (rnp_result_t rc = rnp_load_keys(ctx.get(), "GPG", in.get(), RNP_LOAD_SAVE_SECRET_KEYS); rc != RNP_SUCCESS)
    return Failure{"cannot read the keyring " + keyring + ": " + detail::RnpText(rc)};
  rnp_key_handle_t raw_key = nullptr;
  if (rnp_locate_key(ctx.get(), "keyid", o.key_id.c_str(), &raw_key) != RNP_SUCCESS || !raw_key)
    return Failure{"no secret key with the key id " + o.key_id};
  detail::Key key(raw_key);
  if (!detail::HasSecret(key.get())) return Failure{"no secret key with the key id " + o.key_id};
  if (auto f = CheckPassphrase(key.get(), o.passphrase)) return f;
  auto exported = detail::ExportKey(key.get(), true);
  if (!exported) return Failure{exported.error().message};
  const std::string data =
      o.armor ? qvx::crypto::ArmorWithHeaders(*exported, "PGP PRIVATE KEY BLOCK", {}) + "\n" : *exported;
  if (auto st = WriteOutput(o.output, data); !st) return Failure{st.error().message};
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto options = ParseArguments(argc, argv);
  if (!options) {
    std::fprintf(stderr, "netPGPclt: %s\n", options.error().message.c_str());
    return 2;
  }
  const auto failure = ExportSecretKey(*options);
  OPENSSL_cleanse(options->passphrase.data(), options->passphrase.size());
  if (failure) {
    // The passphrase line stands alone, so that the caller can cut it out whole.
    std::fprintf(stderr, failure->passphrase ? "%s\n" : "netPGPclt: %s\n", failure->text.c_str());
    return 1;
  }
  return 0;
}
