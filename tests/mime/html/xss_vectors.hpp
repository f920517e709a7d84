#pragma once
// Filter-evasion and mutation-XSS inputs: each one runs script or navigates when shown raw.
#include <string>
#include <vector>

namespace qvx::mime::test {

std::vector<std::string> XssVectors();

}  // namespace qvx::mime::test
