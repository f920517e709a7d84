#pragma once
// The OAuth clients read each provider endpoint from its QVX_... setting at every call; this
// points some of them at local addresses and puts them back when it goes.
#include <cstdlib>
#include <string>
#include <vector>

namespace qvx::test {

class OauthSettings {
 public:
  OauthSettings() = default;
  OauthSettings(const OauthSettings&) = delete;
  OauthSettings& operator=(const OauthSettings&) = delete;
  ~OauthSettings() { Clear(); }

  // Sets the setting `name` ("QVX_GOOGLE_TOKEN_URL", ...) to `value`.
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
  // Every setting set here goes back to its default.
  void Clear() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
    names_.clear();
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace qvx::test
