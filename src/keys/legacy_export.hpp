#pragma once
// The legacy key tool "netPGPclt" beside the program's executable: it hands over the armored
// secret key of a key that the store holds only as a public key. The tool is started with an
// argument vector (no shell), its output comes back through a private temporary file, and
// the passphrase never reaches a log line.
#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace qvx::keys {

// The tool's path: the executable's folder joined with "netPGPclt".
std::string getNetPGPCommand();

// Which tool runs, and how long it may take.
struct LegacyTool {
  std::string path = getNetPGPCommand();
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
};

// Runs the tool with the arguments and returns its standard output and error together. A
// tool that ends with another status than 0 gives an error whose text is that output; a
// tool that is missing gives "netPGPclt is not installed"; one still running after the time
// limit is killed.
base::Result<std::string> ExecuteCommand(const std::vector<std::string>& args, const LegacyTool& tool = {});

// The armored secret key of key_id, unlocked by the tool with the passphrase. Errors are
// "netpgp" errors; an empty output file is one too.
base::Result<std::string> GetPrivateKeyContent(const std::string& key_id, const std::string& passphrase,
                                               const LegacyTool& tool = {});

}  // namespace qvx::keys
