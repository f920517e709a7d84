#pragma once
// Request validation by per-field rule tags ("Required", "Email", "MinSize(n)", separated by
// ";") and the common error body of the local API.
//
// A record takes part by declaring its fields:
//   std::vector<qvx::mime::ValidatedField> ValidationFields() const {
//     return {{"Email", "Email;Required;", Email}, {"Password", "MinSize(8)", Password}};
//   }
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvx::mime {

// A list or map field is checked by its element count.
struct ElementCount {
  std::size_t count = 0;
};

struct ValidatedField {
  std::string name;  // the field's declared name (not its JSON key)
  std::string tag;
  std::variant<std::string, std::int64_t, bool, ElementCount> value;
};

struct ValidationError {
  std::string Error;
  std::string ErrorDescription;
};
void to_json(nlohmann::json& j, const ValidationError& e);

std::optional<ValidationError> ValidateFields(const std::vector<ValidatedField>& fields);

template <class T>
concept ValidatableRecord = requires(const T& r) {
  { r.ValidationFields() } -> std::convertible_to<std::vector<ValidatedField>>;
};

// Nothing when every rule holds; a record without declared fields counts as valid.
template <class T>
std::optional<ValidationError> IsValid(const T& record) {
  if constexpr (ValidatableRecord<T>) {
    return ValidateFields(record.ValidationFields());
  } else if constexpr (std::is_pointer_v<T>) {
    if (record == nullptr) return std::nullopt;
    return IsValid(*record);
  } else {
    return std::nullopt;
  }
}

// The address pattern of the "Email" rule.
bool IsValidEmailAddress(const std::string& text);

}  // namespace qvx::mime
