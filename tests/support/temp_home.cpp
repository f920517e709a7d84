/*
 * Gives a test a HOME of its own and helps it find ports and folders. The constructor creates the
 * folder and points HOME at it for the whole process, and the destructor restores the former
 * value. Objects whose lives overlap must therefore end in reverse order. SetUpUserFolders is a
 * separate step for tests that need the run-time keys.
 */
#include "support/temp_home.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/config.hpp"
#include "base/fs.hpp"

namespace qvx::test {

TempHome::TempHome() {
  std::string templ = (std::filesystem::temp_directory_path() / "qvx-home-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  // Copied before setenv, which may invalidate the pointer from getenv. The flag tells an unset
  // HOME from an empty one, so the destructor can unset it again.
  if (const char* h = std::getenv("HOME")) {
    had_home_ = true;
    old_home_ = h;
  }
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (had_home_) ::setenv("HOME", old_home_.c_str(), 1);
  else ::unsetenv("HOME");
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempHome::SetUpUserFolders() const {
  using base::JoinPath;
  const std::string config = path_ + "/Library/Application Support/" + base::Config().AppBundleIdentifier;
  const std::string logs = path_ + "/Library/Logs/" + base::Config().AppName;
  const std::string mail = JoinPath(config, "mail");
  const std::pair<const char*, std::string> keys[] = {
      {"AppUserConfigDir", config},
      {"AppUserCacheDir", config},
      {"AppUserLogDir", logs},
      {"qvx_mail_dir", mail},
      {"qvx_signature_attachment_dir", JoinPath(JoinPath(mail, "signature"), "attachment")},
      {"address_book_avatar_dir", JoinPath(config, "address_book_avatar")},
  };
  for (const auto& [key, value] : keys) {
    base::SetRuntimeKey(key, value);
    (void)base::MakeDirs(value);
  }
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname below reads the choice. The socket is closed
  // before returning so that the caller can bind the number.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string SourceDir() { return QVX_TEST_SOURCE_DIR; }
std::string BinaryDir() { return QVX_TEST_BINARY_DIR; }

}  // namespace qvx::test
