#include "gpg_home.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qvx::crypto::testing {
namespace {

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path MakeTempDir(const char* prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(templ.data())) std::abort();
  return templ;
}

}  // namespace

GpgHome::GpgHome() : dir_(MakeTempDir("qvx-gpg-")) {
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  // Keep the agent quiet and local to this home.
  WriteFile("gpg-agent.conf", "allow-loopback-pinentry\ndefault-cache-ttl 0\nmax-cache-ttl 0\n");
  WriteFile("gpg.conf", "no-auto-key-locate\n");
}

GpgHome::~GpgHome() {
  std::system(("gpgconf --homedir " + Quote(dir_.string()) + " --kill all >/dev/null 2>&1").c_str());
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string GpgHome::WriteFile(const std::string& name, const std::string& content) const {
  const auto path = dir_ / name;
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

GpgResult GpgHome::Run(const std::vector<std::string>& args, const std::string& input) const {
  const std::string gpg = "gpg --homedir " + Quote(dir_.string()) + " --batch --yes --pinentry-mode loopback";
  GpgResult result = Command(gpg, args, input);
  // Under a fully loaded machine gpg-agent now and then fails to unlock the key it has just
  // made ("Corrupted protection") while gpg signs the new key's user id; nothing of ours takes
  // part in that, so such a generation is tried again.
  for (int again = 0; again < 2 && result.status != 0 && result.err.find("Corrupted protection") != std::string::npos;
       ++again) {
    result = Command(gpg, args, input);
  }
  return result;
}

std::string GpgHome::Fingerprint(const std::string& who) const {
  std::vector<std::string> args{"--with-colons", "--list-keys"};
  if (!who.empty()) args.push_back(who);
  const std::string listing = Run(args).out;
  const std::string marker = "\nfpr:::::::::";
  const auto at = listing.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return listing.substr(start, listing.find(':', start) - start);
}

GpgResult GpgHome::RunTool(const std::string& program, const std::vector<std::string>& args,
                           const std::string& input) const {
  return Command(Quote(program), args, input);
}

GpgResult GpgHome::Command(std::string cmd, const std::vector<std::string>& args, const std::string& input) const {
  static int counter = 0;
  const std::string id = std::to_string(++counter);
  const auto in = WriteFile("stdin." + id, input);
  const auto out = dir_ / ("stdout." + id);
  const auto err = dir_ / ("stderr." + id);
  for (const auto& a : args) cmd.append(" ").append(Quote(a));
  cmd.append(" <").append(Quote(in)).append(" >").append(Quote(out.string())).append(" 2>").append(Quote(err.string()));
  GpgResult result;
  const int rc = std::system(cmd.c_str());
  result.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  result.out = ReadAll(out);
  result.err = ReadAll(err);
  return result;
}


}  // namespace qvx::crypto::testing
