#pragma once
// The request and answer types that filters and handlers see. The HTTP library stays inside
// the server; nothing here depends on it.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvx::web {

class Session;
class WebSocketConnection;

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of the field, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every earlier value of the field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Name/value pairs of a query string, a form body or the route's parameters, in order.
using Params = std::vector<std::pair<std::string, std::string>>;
std::optional<std::string> FindParam(const Params& params, std::string_view name);

// A removable temporary file that belongs to one request.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file part of a multipart body: small ones stay in memory, the rest lie in a temporary
// file that is removed when the request ends.
struct UploadedFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::string data;                 // the content, when held in memory
  std::shared_ptr<TempFile> file;   // the content, when held on disk
  bool InMemory() const { return !file; }
  // The whole content (reads the temporary file when there is one).
  std::optional<std::string> Read() const;
};

// The result of a websocket upgrade attempt made by a handler.
struct UpgradeResult {
  std::shared_ptr<WebSocketConnection> connection;  // null when refused
  bool not_a_handshake = false;                     // the request is no websocket handshake
  std::string error;
};

struct Request {
  std::string method;          // as sent: "GET", "POST", ...
  std::string target;          // the raw request target, query included
  std::string path;            // the decoded path, without the query
  std::string raw_query;
  Params query;
  Params form;                 // fields of a form or multipart body
  std::vector<UploadedFile> files;
  Headers headers;
  std::string body;            // the body, when it was kept in memory
  std::shared_ptr<TempFile> body_file;  // the body, when it was too large for memory
  Params route_params;         // ":id" and the like
  std::string route_pattern;   // the pattern of the matched route
  std::shared_ptr<Session> session;
  std::string remote_address;
  int local_port = 0;          // the port the server listens on

  std::string Header(std::string_view name) const { return headers.Get(name); }
  // A route parameter by name (":id" is asked for as "id" or ":id").
  std::string Param(std::string_view name) const;
  // A parameter from the form body, else from the query: empty when absent.
  std::string Input(std::string_view name) const;
  // Set by Input: a value was looked for that a form body may carry. The server reads a
  // form body before refusing a request only when the refusing filter looked for one.
  mutable bool asked_for_input = false;
  std::string Query(std::string_view name) const;
  // Cookie value by name, empty when absent.
  std::string Cookie(std::string_view name) const;

  // Set by the server: turns the connection into a websocket (only once, only from the
  // handler). The handler that succeeds owns the connection from then on.
  std::function<UpgradeResult()> upgrade;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::string file_path;   // when set, the body is this file's content
  bool answered = false;   // a filter or handler wrote an answer: the chain ends
  bool hijacked = false;   // the connection was taken over (websocket)

  // Header values built from outside text lose CR, LF and NUL.
  void SetHeader(std::string_view name, std::string_view value);
  void Send(int status_code, std::string_view content_type, std::string body_text);
  void SendText(int status_code, std::string body_text);
  // JSON body; indent < 0 writes it compactly.
  void SendJson(int status_code, const nlohmann::json& value, int indent = -1);
  void SendFile(int status_code, std::string_view content_type, std::string path);
  // {"error": code, "error_description": description}
  void SendError(int status_code, std::string_view code, std::string_view description);
};

using Handler = std::function<void(Request&, Response&)>;

// Thrown by a handler to end its request early and quietly, keeping what it wrote.
struct StopRequest {};

// Thrown by a handler to answer with one of the server's error pages (404, 405, ...).
struct AbortRequest {
  int status;
};

// "Not Found", "Method Not Allowed", ...
std::string_view StatusText(int status);

// Request form with Authorization and Cookie removed: for logs.
std::string DumpRequestForLog(const Request& request);

}  // namespace qvx::web
