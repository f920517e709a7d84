/*
 * Holds the data of a request and its answer: header fields, parameters, uploaded files and the
 * response. The Send methods write nothing to the network; they record a status, headers and
 * either a body or a file path. SendText, SendJson, SendFile and SendError all go through Send, so
 * a later answer replaces the body and file of an earlier one but keeps its other headers. Header
 * names compare without regard to case, parameter names exactly.
 */
#include "web/http.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/text.hpp"

namespace qvx::web {

// Gives the first field of that name. An empty result means absent or empty; Has tells the two
// apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualsFold(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (base::EqualsFold(f.first, name)) return true;
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

// Keeps earlier fields of the same name, as several Set-Cookie lines need; Set is the one that
// replaces them.
void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualsFold(f.first, name); });
}

std::optional<std::string> FindParam(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// A part held in memory is copied out, one in a file is read whole; none means that the file could
// not be opened.
std::optional<std::string> UploadedFile::Read() const {
  if (!file) return data;
  std::ifstream in(file->path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

std::string Request::Param(std::string_view name) const {
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  return FindParam(route_params, name).value_or("");
}

std::string Request::Input(std::string_view name) const {
  // Set on each call, whether or not the field is found: after a refusal, Dispatcher::Head reads
  // it to learn whether the form body could change the filters' decision.
  asked_for_input = true;
  // A form field hides a query field of the same name, even when it is empty.
  if (auto v = FindParam(form, name)) return *v;
  return FindParam(query, name).value_or("");
}

std::string Request::Query(std::string_view name) const { return FindParam(query, name).value_or(""); }

// The first cookie of that name wins, and names compare exactly. The value starts behind the first
// "=", so "t=a=b" gives "a=b", and one pair of surrounding quotes is removed.
std::string Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers.All()) {
    if (!base::EqualsFold(k, "Cookie")) continue;
    for (const auto& piece : base::Split(v, ";")) {
      std::string_view p = base::TrimSpace(piece);
      auto eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(p.substr(0, eq)) == name) {
        std::string_view value = base::TrimSpace(p.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
  }
  return {};
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  headers.Set(base::StripHeaderBreaks(name), base::StripHeaderBreaks(value));
}

void Response::Send(int status_code, std::string_view content_type, std::string body_text) {
  status = status_code;
  // An empty content_type leaves a Content-Type set earlier in place, which is why AnswerStatus
  // removes it itself.
  if (!content_type.empty()) SetHeader("Content-Type", content_type);
  body = std::move(body_text);
  file_path.clear();
  answered = true;
}

void Response::SendText(int status_code, std::string body_text) {
  Send(status_code, "text/plain; charset=utf-8", std::move(body_text));
}

void Response::SendJson(int status_code, const nlohmann::json& value, int indent) {
  Send(status_code, "application/json; charset=utf-8",
       value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Response::SendFile(int status_code, std::string_view content_type, std::string path) {
  Send(status_code, content_type, {});
  // Has to come after Send, which clears file_path.
  file_path = std::move(path);
}

void Response::SendError(int status_code, std::string_view code, std::string_view description) {
  nlohmann::ordered_json j;
  j["error"] = code;
  j["error_description"] = description;
  Send(status_code, "application/json; charset=utf-8",
       j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Gives an empty text for a status not listed, such as 418; an AbortRequest with that status is
// then answered with an empty body.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string DumpRequestForLog(const Request& request) {
  // The path only: a query string may carry a token.
  std::string out = request.method + " " + request.path + " HTTP/1.1\r\n";
  for (const auto& [k, v] : request.headers.All()) {
    // Both fields carry credentials, so they stay out of the log however their names are written.
    if (base::EqualsFold(k, "Authorization") || base::EqualsFold(k, "Cookie")) continue;
    out += k + ": " + v + "\r\n";
  }
  return out;
}

}  // namespace qvx::web
