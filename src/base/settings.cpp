/*
 * Reads typed values from environment variables, giving back the caller's fallback when a variable
 * is missing or, for numbers and booleans, cannot be understood.
 */
#include "base/settings.hpp"

#include <cstdlib>
#include <string>

#include "base/text.hpp"

namespace qvx::base {

std::string Setting(std::string_view name, std::string_view fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  // A variable that is set but empty wins over the fallback here, unlike in the two typed readers
  // below.
  return v ? std::string(v) : std::string(fallback);
}

std::int64_t SettingInt(std::string_view name, std::int64_t fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return (end && *end == '\0') ? n : fallback;
}

bool SettingBool(std::string_view name, bool fallback) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return fallback;
  std::string s = ToLower(v);
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  return fallback;
}

}  // namespace qvx::base
