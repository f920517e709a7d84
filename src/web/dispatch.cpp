#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/encoding.hpp"
#include "base/guard.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "web/form.hpp"
#include "web/server.hpp"

namespace qvx::web {

namespace log = base::log;

namespace {

std::string_view ContentTypeFor(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"}, {".map", "application/json"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".svg", "image/svg+xml"}, {".ico", "image/x-icon"}, {".webp", "image/webp"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"}, {".xml", "text/xml; charset=utf-8"}, {".wasm", "application/wasm"},
  };
  std::string lower = base::ToLower(path);
  for (const auto& k : kKinds)
    if (lower.size() >= k.ext.size() && lower.compare(lower.size() - k.ext.size(), k.ext.size(), k.ext) == 0) return k.type;
  return "application/octet-stream";
}

// A development aid: the entries of a served folder as links.
std::string DirectoryListing(const std::string& folder, std::string base) {
  if (base.empty() || base.back() != '/') base.push_back('/');
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string() + (entry.is_directory(ec) ? "/" : ""));
  std::sort(names.begin(), names.end());
  std::string page = "<!DOCTYPE html>\n<pre>\n";
  for (const auto& name : names) {
    const bool is_dir = name.ends_with('/');
    const std::string bare = is_dir ? name.substr(0, name.size() - 1) : name;
    page += "<a href=\"" + base::HtmlEscape(base + base::PathEscape(bare) + (is_dir ? "/" : "")) + "\">" + base::HtmlEscape(name) + "</a>\n";
  }
  return page + "</pre>\n";
}

void NotFound(Response& response) {
  response.Send(404, "text/html; charset=utf-8",
                "<!DOCTYPE html>\n<html><head><title>Page not found</title></head>"
                "<body><h1>404</h1><p>Page not found.</p></body></html>\n");
}

}  // namespace

Dispatcher::Dispatcher(ServerOptions options, Router& router, FilterChain& filters)
    : options_(std::move(options)), router_(router), filters_(filters), sessions_(options_.sessions) {}

void Dispatcher::SetFailureHandler(FailureHandler handler) {
  std::lock_guard lock(failure_mu_);
  on_failure_ = std::move(handler);
}

bool Dispatcher::HostAllowed(std::string_view host) const {
  // DNS rebinding: a page of another site that resolves its own name to 127.0.0.1 sends its
  // own name as Host.
  const std::string port = std::to_string(port_);
  std::string h = base::ToLower(host);
  return h == "localhost:" + port || h == "127.0.0.1:" + port || h == "[::1]:" + port;
}

void Dispatcher::Serve(Request& request, Response& response) {
  request.local_port = port_;
  if (!HostAllowed(request.Header("Host"))) {
    response.SendText(421, "Misdirected Request");
    return;
  }
  if (!IsKnownMethod(request.method)) {
    response.SendText(405, "Method Not Allowed");
    return;
  }
  if (options_.dev_mode && !options_.server_name.empty()) response.SetHeader("Server", options_.server_name);
  if (!filters_.Run(FilterPosition::kBeforeStatic, request, response)) return;
  if (request.path.starts_with("/static/")) {
    ServeStatic(request, response, "/static/", options_.static_dir);
    return;
  }
  if (options_.dev_mode && (request.path == "/swagger" || request.path.starts_with("/swagger/"))) {
    ServeStatic(request, response, "/swagger/", options_.swagger_dir);
    return;
  }
  if (options_.sessions.enabled) request.session = sessions_.Start(request, response);
  if (request.method != "GET" && request.method != "HEAD") {
    if (auto st = ParseFormBody(request, options_.memory_budget); !st) {
      response.SendText(400, "Bad Request: " + st.error().message);
      return;
    }
  }
  if (!filters_.Run(FilterPosition::kBeforeRouter, request, response)) return;
  auto match = router_.Find(request.method, request.path);
  if (!match) {
    NotFound(response);
    return;
  }
  request.route_params = std::move(match->params);
  request.route_pattern = match->route->pattern;
  RunHandler(match->route->handler, request, response);
}

void Dispatcher::RunHandler(const Handler& handler, Request& request, Response& response) {
  std::string failure;
  try {
    if (handler) handler(request, response);
    return;
  } catch (const StopRequest&) {
    return;
  } catch (const AbortRequest& abort) {
    if (!response.hijacked) response.SendText(abort.status, std::string(StatusText(abort.status)));
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  std::vector<std::string> stack = base::CurrentStack(1);
  FailureHandler on_failure;
  {
    std::lock_guard lock(failure_mu_);
    on_failure = on_failure_;
  }
  try {
    if (on_failure) {
      on_failure(request, failure, stack);
    } else {
      log::Critical("the request url is", request.path);
      log::Critical("Handler crashed with error", failure);
    }
  } catch (...) {
    log::Critical("the failure handler failed for", request.path);
  }
  // The handler's own answer may be half made: answer a plain error instead.
  if (!response.hijacked) {
    response.file_path.clear();
    response.SendError(500, "internal_error", "The request failed");
  }
}

void Dispatcher::ServeStatic(const Request& request, Response& response, std::string_view prefix,
                             const std::string& dir) {
  std::string_view rel = std::string_view(request.path);
  rel.remove_prefix(std::min(rel.size(), prefix.size()));
  std::string clean;
  for (auto seg : SplitPath(rel)) {
    if (seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos || seg.find('\\') != std::string_view::npos) {
      NotFound(response);
      return;
    }
    clean += "/";
    clean += seg;
  }
  const bool listing = options_.dev_mode;
  if ((clean.empty() && !listing) || dir.empty()) {
    NotFound(response);
    return;
  }
  std::string full = dir + clean;
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    NotFound(response);
    return;
  }
  if (S_ISDIR(st.st_mode) && listing) {
    response.Send(200, "text/html; charset=utf-8", DirectoryListing(full, std::string(prefix) + clean.substr(clean.empty() ? 0 : 1)));
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    NotFound(response);
    return;
  }
  response.SendFile(200, ContentTypeFor(full), full);
}

}  // namespace qvx::web
