#pragma once
// Files and folders that hold a person's mail, keys and tokens: folders 0700, files 0600,
// new files created with O_EXCL|O_NOFOLLOW.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qvx::base {

// Creates the folder and its missing parents with mode 0700; existing ones keep their mode.
Status MakeDirs(const std::string& path);
// Writes a whole file with mode 0600 through a temporary name and a rename.
Status WriteFileAtomic(const std::string& path, std::string_view data);
// Creates a new file (0600, fails when the name exists or is a link) and writes it.
Status WriteNewFile(const std::string& path, std::string_view data);
Result<std::string> ReadFile(const std::string& path);
bool PathExists(const std::string& path);
Status RemoveAll(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);

// A name from outside reduced to a safe base name: no "/" or "\\", not "." or "..", no
// control characters, at most 255 bytes, "noname" when nothing is left.
std::string SafeBaseName(std::string_view name);
// SafeBaseName, then made unique in the folder: "a.pdf", "a (1).pdf", "a (2).pdf"...
// The returned name does not exist in the folder at the time of the call.
std::string UniqueNameIn(const std::string& folder, std::string_view name);

// The process's private temporary folder (0700), created on first use.
Result<std::string> PrivateTempDir();

}  // namespace qvx::base
