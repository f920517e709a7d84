#include "store/value.hpp"

#include <cstdlib>
#include <sstream>

namespace qvx::store {

std::int64_t Value::AsInt() const {
  switch (v_.index()) {
    case 1:
      return std::get<1>(v_);
    case 2:
      return static_cast<std::int64_t>(std::get<2>(v_));
    case 3: {
      const auto& s = std::get<3>(v_);
      return static_cast<std::int64_t>(std::strtoll(s.c_str(), nullptr, 10));
    }
    default:
      return 0;
  }
}

double Value::AsReal() const {
  switch (v_.index()) {
    case 1:
      return static_cast<double>(std::get<1>(v_));
    case 2:
      return std::get<2>(v_);
    case 3:
      return std::strtod(std::get<3>(v_).c_str(), nullptr);
    default:
      return 0;
  }
}

std::string Value::AsText() const {
  switch (v_.index()) {
    case 1:
      return std::to_string(std::get<1>(v_));
    case 2: {
      std::ostringstream s;
      s << std::get<2>(v_);
      return s.str();
    }
    case 3:
      return std::get<3>(v_);
    default:
      return {};
  }
}

int QueryResult::ColumnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace qvx::store
