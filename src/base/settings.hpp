#pragma once
// Settings come from the environment (QVX_...), each with a built-in default.
#include <cstdint>
#include <string>
#include <string_view>

namespace qvx::base {

std::string Setting(std::string_view name, std::string_view fallback);
std::int64_t SettingInt(std::string_view name, std::int64_t fallback);
bool SettingBool(std::string_view name, bool fallback);

}  // namespace qvx::base
