#include "store/value.hpp"

#include <cstdlib>
#include <sstream>

namespace qvx::store {

std::int64_t Value::AsInt() const {
  switch (kind_) {
    case kInt:
      return i_;
    case kReal:
      return static_cast<std::int64_t>(d_);
    case kText:
      return static_cast<std::int64_t>(std::strtoll(s_.c_str(), nullptr, 10));
    default:
      return 0;
  }
}

double Value::AsReal() const {
  switch (kind_) {
    case kInt:
      return static_cast<double>(i_);
    case kReal:
      return d_;
    case kText:
      return std::strtod(s_.c_str(), nullptr);
    default:
      return 0;
  }
}

std::string Value::AsText() const {
  switch (kind_) {
    case kInt:
      return std::to_string(i_);
    case kReal: {
      std::ostringstream s;
      s << d_;
      return s.str();
    }
    case kText:
      return s_;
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
