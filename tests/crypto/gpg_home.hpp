#pragma once
// A throw-away GnuPG home for interoperability tests: runs gpg in batch mode with loopback
// pinentry (or another OpenPGP tool), feeding standard input from a string and collecting
// both outputs.
#include <filesystem>
#include <string>
#include <vector>

namespace qvx::crypto::testing {

struct GpgResult {
  int status = -1;
  std::string out;
  std::string err;
};

class GpgHome {
 public:
  GpgHome();
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  // gpg --homedir <home> --batch --yes --pinentry-mode loopback <args...>
  GpgResult Run(const std::vector<std::string>& args, const std::string& input = "") const;
  // The fingerprint of the first key listed for `who` (all keys when empty); empty when gpg
  // lists none.
  std::string Fingerprint(const std::string& who = "") const;
  // Another tool (such as Sequoia's sq) run the same way, its files beside gpg's.
  GpgResult RunTool(const std::string& program, const std::vector<std::string>& args,
                    const std::string& input = "") const;
  // Writes a file inside the home and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  GpgResult Command(std::string cmd, const std::vector<std::string>& args, const std::string& input) const;
  std::filesystem::path dir_;
};

}  // namespace qvx::crypto::testing
