#include "service/endpoint_support.hpp"

#include <cstdio>

namespace qvx::service::detail {

void Report(std::string_view name, const ApiResult& r, std::string_view extra) {
  std::string line(name);
  line += " returned";
  if (!extra.empty()) {
    line += ' ';
    line += extra;
  }
  line += "\nerror: " + r.Error + " status: " + std::to_string(r.StatusCode) +
          " reloaded: " + (r.AccessTokenReloaded ? "true" : "false") + "\n";
  std::fputs(line.c_str(), stdout);  // one write, so lines of parallel calls do not interleave
  std::fflush(stdout);
}

}  // namespace qvx::service::detail
