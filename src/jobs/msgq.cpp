/*
 * Encodes a job's fields to JSON text and reads them back. Job::Encode and Job::Decode pass a
 * JobWriter or JobReader through the type's Fields, which calls it once per field. Those calls
 * return nothing, so the first error is kept in the object and comes out in Finish, which has to
 * be called last.
 */
#include "jobs/msgq.hpp"

#include <nlohmann/json.hpp>

namespace qvx::jobs {

namespace {

// Strict: a text that is not valid UTF-8 is an encoding error, never silently altered.
std::string Dump(const nlohmann::json& value) {
  // Compact output with non-ASCII characters left unescaped; strict makes dump throw on invalid
  // UTF-8, which the callers turn into an error.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

// `json` must already be encoded, as Finish copies it out unchanged.
void JobWriter::Raw(std::string_view name, std::string json) {
  members_.emplace_back(std::string(name), std::move(json));
}

void JobWriter::operator()(std::string_view name, const std::string& value) {
  try {
    Raw(name, Dump(nlohmann::json(value)));
  } catch (const nlohmann::json::exception& e) {
    // The member is left out and the visit goes on, but Finish then returns this error instead of
    // a text.
    if (error_.empty()) error_ = "json: " + std::string(name) + ": " + e.what();
  }
}

void JobWriter::operator()(std::string_view name, bool value) { Raw(name, value ? "true" : "false"); }
void JobWriter::Int(std::string_view name, std::int64_t value) { Raw(name, std::to_string(value)); }
void JobWriter::UInt(std::string_view name, std::uint64_t value) { Raw(name, std::to_string(value)); }

// Joins the members by hand because an nlohmann::json object would sort them by name, while the
// text has to follow the visiting order. Visiting Name = "a", then Id = 7 gives
// {"Name":"a","Id":7}; no members give {}.
base::Result<std::string> JobWriter::Finish() const {
  if (!error_.empty()) return base::MakeError(error_);
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members_) {
    if (!first) out.push_back(',');
    first = false;
    try {
      out += Dump(nlohmann::json(name));
    } catch (const nlohmann::json::exception& e) {
      return base::MakeError(std::string("json: ") + e.what());
    }
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return out;
}

struct JobReader::Doc {
  nlohmann::json json;
};

// Does not throw on bad JSON: the error is kept, and each later read returns at once.
JobReader::JobReader(std::string_view input) : doc_(std::make_unique<Doc>()) {
  try {
    doc_->json = nlohmann::json::parse(input);
    if (!doc_->json.is_object()) error_ = "json: cannot unmarshal " + std::string(doc_->json.type_name()) +
                                          " into the job";
  } catch (const nlohmann::json::exception& e) {
    error_ = std::string("json: ") + e.what();
  }
}

// Defaulted here, where Doc is complete, as the unique_ptr needs that to delete it.
JobReader::~JobReader() = default;

// A null is treated like a missing member. After an error the remaining fields stay as they were,
// while those read before it keep their new values, so a failed decode can leave a job half
// filled.
void JobReader::operator()(std::string_view name, std::string& value) {
  if (!error_.empty()) return;
  auto it = doc_->json.find(name);
  if (it == doc_->json.end() || it->is_null()) return;
  if (!it->is_string()) {
    error_ = "json: cannot unmarshal " + std::string(it->type_name()) + " into field " + std::string(name) +
             " of type string";
    return;
  }
  value = it->get<std::string>();
}

void JobReader::operator()(std::string_view name, bool& value) {
  if (!error_.empty()) return;
  auto it = doc_->json.find(name);
  if (it == doc_->json.end() || it->is_null()) return;
  if (!it->is_boolean()) {
    error_ = "json: cannot unmarshal " + std::string(it->type_name()) + " into field " + std::string(name) +
             " of type bool";
    return;
  }
  value = it->get<bool>();
}

// The parser stores non-negative integers as unsigned and negative ones as signed, hence two
// branches. For an 8-bit signed field, 200 takes the unsigned branch and fails against 127. A
// fraction such as 1.5 takes neither and is an error. `value` may be written on failure too, so
// the caller uses it just on true.
bool JobReader::Int(std::string_view name, std::int64_t& value, std::int64_t low, std::int64_t high) {
  if (!error_.empty()) return false;
  auto it = doc_->json.find(name);
  if (it == doc_->json.end() || it->is_null()) return false;
  bool ok = false;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    value = it->get<std::int64_t>();
    ok = value >= low && value <= high;
  } else if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    ok = u <= static_cast<std::uint64_t>(high);
    value = static_cast<std::int64_t>(u);
  }
  if (!ok) {
    error_ = "json: cannot unmarshal " + it->dump() + " into field " + std::string(name) + " of type integer";
  }
  return ok;
}

bool JobReader::UInt(std::string_view name, std::uint64_t& value, std::uint64_t high) {
  if (!error_.empty()) return false;
  auto it = doc_->json.find(name);
  if (it == doc_->json.end() || it->is_null()) return false;
  bool ok = false;
  // A negative number is not stored as unsigned, so -1 is an error and does not wrap to a huge
  // value.
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
    ok = value <= high;
  }
  if (!ok) {
    error_ = "json: cannot unmarshal " + it->dump() + " into field " + std::string(name) +
             " of type unsigned integer";
  }
  return ok;
}

base::Status JobReader::Finish() const {
  if (!error_.empty()) return base::MakeError(error_);
  return {};
}

}  // namespace qvx::jobs
