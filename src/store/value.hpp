#pragma once
// One SQL value as the store hands it around: NULL, a 64-bit integer, a real or a text.
// Booleans travel as the integers 1 and 0, the way every flag column stores them.
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::store {

class Value {
 public:
  Value() = default;  // NULL
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : kind_(kInt), i_(b ? 1 : 0) {}  // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : kind_(kInt), i_(static_cast<std::int64_t>(i)) {}  // NOLINT
  Value(double d) : kind_(kReal), d_(d) {}  // NOLINT
  Value(std::string s) : kind_(kText), s_(std::move(s)) {}  // NOLINT
  Value(std::string_view s) : kind_(kText), s_(s) {}  // NOLINT
  Value(const char* s) : kind_(kText), s_(s ? s : "") {}  // NOLINT

  bool IsNull() const { return kind_ == kNull; }
  bool IsInt() const { return kind_ == kInt; }
  bool IsReal() const { return kind_ == kReal; }
  bool IsText() const { return kind_ == kText; }

  // Conversions the way SQLite would make them: a text reads as the number it starts with
  // (0 when none), a number as its decimal text, NULL as 0 or "".
  std::int64_t AsInt() const;
  double AsReal() const;
  std::string AsText() const;
  bool AsBool() const { return AsInt() != 0; }

  const std::string* TextPtr() const { return kind_ == kText ? &s_ : nullptr; }

  bool operator==(const Value& other) const = default;

 private:
  // A plain tagged record rather than std::variant: cheaper to copy in bulk row reads.
  enum Kind : unsigned char { kNull, kInt, kReal, kText };
  Kind kind_ = kNull;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

using Values = std::vector<Value>;

// A row read for a field selection: field name -> value, typed as the field.
using FieldMap = std::map<std::string, Value>;

// The column names of a query's answer. A statement's names are read once per connection and
// shared by every answer it gives, so reading them costs nothing per query.
class ColumnNames {
 public:
  ColumnNames() = default;
  explicit ColumnNames(std::shared_ptr<const std::vector<std::string>> names) : names_(std::move(names)) {}
  std::size_t size() const { return names_ ? names_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::string& operator[](std::size_t i) const { return (*names_)[i]; }
  std::vector<std::string>::const_iterator begin() const { return names_ ? names_->begin() : Empty().begin(); }
  std::vector<std::string>::const_iterator end() const { return names_ ? names_->end() : Empty().end(); }

 private:
  static const std::vector<std::string>& Empty() {
    static const std::vector<std::string> none;
    return none;
  }
  std::shared_ptr<const std::vector<std::string>> names_;
};

// A raw query's whole answer: column names and rows in the order the database gave them.
struct QueryResult {
  ColumnNames columns;
  std::vector<Values> rows;
  // The position of a column by name, -1 when absent.
  int ColumnIndex(std::string_view name) const;
};

}  // namespace qvx::store
