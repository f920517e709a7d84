#pragma once
// JSON for the service's records, derived from each record's Fields() list.
// Writing: one object, every member present, in declaration order; an empty list is written
// as null (what the service gets for a list the caller left unset).
// Reading is lenient, as the service's answers demand: unknown members are ignored, a member
// of the wrong JSON type leaves its field at the zero value while the others are still read,
// and a body that is not JSON gives a record of zero values.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/time.hpp"
#include "service/records.hpp"

namespace qvx::service {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

template <class T>
concept ServiceRecord = requires(T& t) { t.Fields(std::declval<void (&)(const char*, int&)>()); };

// ---- reading ----

inline void FromJson(const Json& j, std::string& v) {
  if (j.is_string()) v = j.get_ref<const std::string&>();
}
inline void FromJson(const Json& j, std::int64_t& v) {
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) v = static_cast<std::int64_t>(u);
  } else if (j.is_number_integer()) {
    v = j.get<std::int64_t>();
  }
}
inline void FromJson(const Json& j, bool& v) {
  if (j.is_boolean()) v = j.get<bool>();
}
inline void FromJson(const Json& j, double& v) {
  if (j.is_number()) v = j.get<double>();
}
inline void FromJson(const Json& j, ServiceTime& v) {
  if (!j.is_string()) return;
  if (auto t = base::ParseRfc3339(j.get_ref<const std::string&>())) {
    v.Unix = *t;
    v.Set = true;
  }
}
inline void FromJson(const Json& j, RawJson& v) {
  if (!j.is_null()) v.Text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
template <class T> void FromJson(const Json& j, std::vector<T>& v);
template <class T> void FromJson(const Json& j, std::map<std::string, T>& v);
template <ServiceRecord T> void FromJson(const Json& j, T& v);

struct FieldReader {
  const Json& object;
  template <class T>
  void operator()(const char* key, T& field) {
    auto it = object.find(key);
    if (it != object.end()) FromJson(*it, field);
  }
};

template <class T>
void FromJson(const Json& j, std::vector<T>& v) {
  if (!j.is_array()) return;
  v.reserve(j.size());
  for (const auto& item : j) {
    T element{};
    FromJson(item, element);  // an element of the wrong type stays a zero element
    v.push_back(std::move(element));
  }
}

template <class T>
void FromJson(const Json& j, std::map<std::string, T>& v) {
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) FromJson(it.value(), v[it.key()]);
}

template <ServiceRecord T>
void FromJson(const Json& j, T& v) {
  if (!j.is_object()) return;
  FieldReader reader{j};
  v.Fields(reader);
}

inline Json ParseLenient(std::string_view body) {
  return Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
}

// Decodes an answer body; never fails.
template <class T>
T Decode(std::string_view body) {
  T out{};
  const Json j = ParseLenient(body);
  if (!j.is_discarded()) FromJson(j, out);
  return out;
}

// ---- writing ----

inline OrderedJson ToJson(const std::string& v) { return v; }
inline OrderedJson ToJson(std::int64_t v) { return v; }
inline OrderedJson ToJson(bool v) { return v; }
inline OrderedJson ToJson(double v) { return v; }
inline OrderedJson ToJson(const ServiceTime& v) {
  return v.Set ? OrderedJson(base::FormatRfc3339(v.Unix)) : OrderedJson(nullptr);
}
inline OrderedJson ToJson(const RawJson& v) {
  if (v.Text.empty()) return nullptr;
  OrderedJson j = OrderedJson::parse(v.Text, nullptr, false);
  return j.is_discarded() ? OrderedJson(nullptr) : j;
}
template <class T> OrderedJson ToJson(const std::vector<T>& v);
template <class T> OrderedJson ToJson(const std::map<std::string, T>& v);
template <ServiceRecord T> OrderedJson ToJson(const T& v);

struct FieldWriter {
  OrderedJson& object;
  template <class T>
  void operator()(const char* key, T& field) {
    object[key] = ToJson(static_cast<const T&>(field));
  }
};

template <class T>
OrderedJson ToJson(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& item : v) out.push_back(ToJson(item));
  return out;
}

template <class T>
OrderedJson ToJson(const std::map<std::string, T>& v) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, value] : v) out[key] = ToJson(value);
  return out;
}

template <ServiceRecord T>
OrderedJson ToJson(const T& v) {
  OrderedJson out = OrderedJson::object();
  FieldWriter writer{out};
  // Fields() only reads through the writer.
  const_cast<T&>(v).Fields(writer);
  return out;
}

// A whole list as an answer body: "[]" when empty.
template <class T>
OrderedJson ToJsonList(const std::vector<T>& v) {
  OrderedJson out = OrderedJson::array();
  for (const auto& item : v) out.push_back(ToJson(item));
  return out;
}

// Invalid UTF-8 in a text is replaced, never a reason to fail.
template <class J>
std::string Dump(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// Encodes a request record; nullopt when it cannot be encoded.
template <class T>
std::optional<std::string> Encode(const T& v) {
  try {
    return Dump(ToJson(v));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qvx::service
