/*
 * Checks request fields against the rule tags they carry and turns the broken rules into one
 * error. ValidateFields splits each tag at ";", tests the pieces against the field's value and
 * collects a Failure for every broken rule. It does not stop at the first one, so the caller gets
 * the whole list in a single description. Apart from the address pattern, which is compiled once,
 * nothing is kept between calls.
 */
#include "mime/validation.hpp"

#include <regex>

#include "base/log.hpp"
#include "base/text.hpp"

namespace qvx::mime {
namespace {

struct Failure {
  std::string field;
  std::string rule;
  std::string message;
};

// Skips UTF-8 continuation bytes (10xxxxxx), so "é", the bytes C3 A9, counts as 1.
std::size_t CodePoints(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// An ElementCount has no text form and gives "", which then fails the Email rule.
std::string AsText(const ValidatedField& f) {
  if (const auto* s = std::get_if<std::string>(&f.value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&f.value)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(&f.value)) return *b ? "true" : "false";
  return "";
}

}  // namespace

void to_json(nlohmann::json& j, const ValidationError& e) {
  j = nlohmann::json{{"error", e.Error}, {"error_description", e.ErrorDescription}};
}

bool IsValidEmailAddress(const std::string& text) {
  static const std::regex kPattern(
      R"(^[\w!#$%&'*+/=?^_`{|}~-]+(?:\.[\w!#$%&'*+/=?^_`{|}~-]+)*@(?:\w(?:[\w-]*\w)?\.)+[a-zA-Z0-9](?:[\w-]*\w)?$)");
  // The matcher recurses per character: longer texts are no addresses anyway.
  if (text.size() > 320) return false;
  return std::regex_match(text, kPattern);
}

std::optional<ValidationError> ValidateFields(const std::vector<ValidatedField>& fields) {
  std::vector<Failure> failures;
  for (const auto& field : fields) {
    for (const auto& raw_rule : base::Split(field.tag, ";")) {
      const std::string rule(base::TrimSpace(raw_rule));
      if (rule.empty()) continue;
      if (rule == "Required") {
        // The number 0 counts as missing; a flag matches none of the branches and passes with
        // either value.
        bool ok = true;
        if (const auto* s = std::get_if<std::string>(&field.value)) ok = !s->empty();
        else if (const auto* i = std::get_if<std::int64_t>(&field.value)) ok = *i != 0;
        else if (const auto* c = std::get_if<ElementCount>(&field.value)) ok = c->count > 0;
        if (!ok) failures.push_back({field.name, "Required", "Can not be empty"});
      } else if (rule == "Email") {
        if (!IsValidEmailAddress(AsText(field))) failures.push_back({field.name, "Email", "Must be a valid email address"});
      } else if (rule.rfind("MinSize(", 0) == 0 && rule.back() == ')') {
        // "MinSize(8)" is 10 characters long, so substr(8, 1) yields "8". The argument must begin
        // with a number, or stoul throws.
        const std::size_t n = std::stoul(rule.substr(8, rule.size() - 9));
        std::size_t have = 0;
        if (const auto* s = std::get_if<std::string>(&field.value)) have = CodePoints(*s);
        else if (const auto* c = std::get_if<ElementCount>(&field.value)) have = c->count;
        else have = n;  // the rule does not apply to numbers and flags
        if (have < n) failures.push_back({field.name, "MinSize", "Minimum size is " + std::to_string(n)});
      }
    }
  }
  if (failures.empty()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& f : failures) {
    base::log::Warning(f.field + "." + f.rule, ":", f.message);
    texts.push_back(f.field + " " + f.message);
  }
  // An empty field Email tagged "Email;Required;" gives "Email Must be a valid email address,
  // Email Can not be empty".
  return ValidationError{"validation_error", base::Join(texts, ", ")};
}

}  // namespace qvx::mime
