#pragma once
// A temporary HOME for one test: created empty, set as HOME (and as the run-time folder keys
// when asked), removed with everything in it afterwards.
#include <string>

namespace qvx::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  // Sets the per-user run-time keys (AppUserConfigDir, qvx_mail_dir, ...) under this HOME
  // and creates the folders, as the start-up routine does.
  void SetUpUserFolders() const;

 private:
  std::string path_;
  std::string old_home_;
  bool had_home_ = false;
};

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

// Folder of the source tree (for fixtures) and of the build tree.
std::string SourceDir();
std::string BinaryDir();

}  // namespace qvx::test
