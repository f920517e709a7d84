/*
 * Takes a request from its head to an answer in two steps, so that it can be refused before its
 * body is read. ServeHead runs the host, method and origin checks, static files, session lookup,
 * filters and routing, and returns a plan. ServeBody then parses the body, runs the filters again
 * if the plan asks for it, and calls the route's handler; it may follow only when plan.answered is
 * false. Both steps run inside Guard, which turns exceptions into answers. Serve does both in a
 * row for a request whose body is already there.
 */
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

// Compares the lower-cased end of the path with each extension, so "LOGO.PNG" gives image/png.
// Each extension begins with its only dot, so none is the end of another and the order of the
// table does not matter. The result points at string literals and outlives the local copy.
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
    // The slash that marks a folder is taken off before escaping and put back after it, so it
    // stays a separator in the link.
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

bool IsFormBody(const Request& request) {
  const std::string type = request.Header("Content-Type");
  const std::string media = base::ToLower(base::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  return media == "application/x-www-form-urlencoded" || media == "multipart/form-data";
}

}  // namespace

// sessions_ is built from options_ because the parameter is already moved from; options_ must
// therefore stay declared before sessions_ in the class.
Dispatcher::Dispatcher(ServerOptions options, Router& router, FilterChain& filters)
    : options_(std::move(options)), router_(router), filters_(filters), sessions_(options_.sessions) {
  for (const auto& pattern : options_.same_origin_paths) same_origin_.emplace_back(pattern);
}

void Dispatcher::SetFailureHandler(FailureHandler handler) {
  std::lock_guard lock(failure_mu_);
  on_failure_ = std::move(handler);
}

// Compares the whole value, port included: with port_ 8080, "LocalHost:8080" passes, while
// "localhost" alone and an empty Host do not.
bool Dispatcher::HostAllowed(std::string_view host) const {
  // DNS rebinding: a page of another site that resolves its own name to 127.0.0.1 sends its
  // own name as Host.
  const std::string port = std::to_string(port_);
  std::string h = base::ToLower(host);
  return h == "localhost:" + port || h == "127.0.0.1:" + port || h == "[::1]:" + port;
}

bool Dispatcher::OriginAllowed(std::string_view origin) const {
  const std::string port = std::to_string(port_);
  return origin == "http://localhost:" + port || origin == "http://127.0.0.1:" + port;
}

// Runs one step and tells whether it came to its end. StopRequest leaves the response as the step
// made it; AbortRequest replaces it with its status and that status's text; any other exception is
// reported and answered with a 500. A response marked hijacked is not written to in any of these
// cases.
template <class Step>
bool Dispatcher::Guard(Request& request, Response& response, Step&& step) {
  std::string failure;
  try {
    step();
    return true;
  } catch (const StopRequest&) {
    return false;
  } catch (const AbortRequest& abort) {
    if (!response.hijacked) {
      response.file_path.clear();
      response.SendText(abort.status, std::string(StatusText(abort.status)));
    }
    return false;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  std::vector<std::string> stack = base::CurrentStack(1);
  FailureHandler on_failure;
  {
    // The handler is copied under the lock and called after its release, so a slow handler holds
    // up no other request and may itself call SetFailureHandler without a deadlock.
    std::lock_guard lock(failure_mu_);
    on_failure = on_failure_;
  }
  try {
    if (on_failure) {
      on_failure(request, failure, stack);
    } else {
      base::ReportFailure("request " + request.path, failure, stack);
    }
  } catch (...) {
    // An exception from the handler ends here, so the request still gets its 500 below.
    log::Critical("the failure handler failed for", request.path);
  }
  // The answer may be half made: answer a plain error instead.
  if (!response.hijacked) {
    response.file_path.clear();
    response.SendError(500, "internal_error", "The request failed");
  }
  return false;
}

RequestPlan Dispatcher::ServeHead(Request& request, Response& response, bool has_body,
                                  std::optional<std::uint64_t> declared_length) {
  RequestPlan plan;
  // Stays true when Head throws before the assignment: Guard has dealt with the request by then,
  // and Serve must not go on to the body.
  plan.answered = true;
  Guard(request, response, [&] {
    plan = Head(request, response, has_body, declared_length);
    // With the body still to come, the session is left to ServeBody, since the handler may yet
    // fill it.
    if (plan.answered) KeepNewSession(request, response, plan);
  });
  return plan;
}

void Dispatcher::ServeBody(Request& request, Response& response, RequestPlan& plan) {
  Guard(request, response, [&] {
    Body(request, response, plan);
    KeepNewSession(request, response, plan);
  });
}

void Dispatcher::Serve(Request& request, Response& response) {
  const bool has_body = !request.body.empty() || request.body_file;
  RequestPlan plan = ServeHead(request, response, has_body, request.body_file ? std::nullopt : std::optional<std::uint64_t>(request.body.size()));
  if (!plan.answered) ServeBody(request, response, plan);
}

// plan.answered starts true, so an early return means that the response is done. Only the two
// exits that leave work for Body set it to false.
RequestPlan Dispatcher::Head(Request& request, Response& response, bool has_body,
                             std::optional<std::uint64_t> declared_length) {
  RequestPlan plan;
  plan.answered = true;
  request.local_port = port_;
  if (!HostAllowed(request.Header("Host"))) {
    response.SendText(421, "Misdirected Request");
    return plan;
  }
  if (!IsKnownMethod(request.method)) {
    response.SendText(405, "Method Not Allowed");
    return plan;
  }
  if (options_.dev_mode && !options_.server_name.empty()) response.SetHeader("Server", options_.server_name);
  // A page of another origin may ask for the user's files: with fetch or XHR it sends its
  // Origin; an <img> or <script> sends none, but the browser says where it comes from.
  const bool foreign_origin = request.headers.Has("Origin") && !OriginAllowed(request.Header("Origin"));
  // Any value other than same-origin counts as foreign, "same-site" and "none" among them. A
  // client that sends neither header passes.
  const bool foreign_fetch = request.headers.Has("Sec-Fetch-Site") && request.Header("Sec-Fetch-Site") != "same-origin";
  if (request.method != "OPTIONS" && (foreign_origin || foreign_fetch)) {
    for (const auto& pattern : same_origin_) {
      if (pattern.Match(request.path)) {
        response.SendText(403, "Forbidden");
        return plan;
      }
    }
  }
  if (!filters_.Run(FilterPosition::kBeforeStatic, request, response)) return plan;
  // Static files are answered before the session lookup and the kBeforeRouter filters, so neither
  // applies to them; a check that must cover them belongs in kBeforeStatic.
  if (request.path.starts_with("/static/")) {
    ServeStatic(request, response, "/static/", options_.static_dir);
    return plan;
  }
  if (options_.dev_mode && (request.path == "/swagger" || request.path.starts_with("/swagger/"))) {
    ServeStatic(request, response, "/swagger/", options_.swagger_dir);
    return plan;
  }
  if (options_.sessions.enabled) request.session = sessions_.Resume(request, plan.session_is_new);
  // The filters see the head: headers and query. A signature may also travel in a small form
  // body; a request refused by a filter that looked for such a value is refused only once
  // the filters saw that body too. Any other refusal comes on the head.
  const bool form_body = has_body && request.method != "GET" && request.method != "HEAD" && IsFormBody(request);
  plan.form_body = form_body;
  // Copied before the filters run, so that a refusal they write can be undone.
  if (form_body) plan.before_filters = response;
  std::optional<Router::Match> match;
  if (!filters_.Run(FilterPosition::kBeforeRouter, request, response)) {
    if (!form_body || !request.asked_for_input) return plan;
    match = router_.Find(request.method, request.path);
    // Waiting for the body is worth it only if the route takes one, its limit is at most
    // kSmallBodyLimit and the declared length fits; otherwise the filter's refusal stands. A
    // missing length passes, and plan.body_limit carries the limit on.
    if (!match || match->route->body_limit == kNoBody || match->route->body_limit > kSmallBodyLimit ||
        (declared_length && *declared_length > match->route->body_limit))
      return plan;
    plan.recheck_filters = true;
    response = plan.before_filters;
  } else {
    match = router_.Find(request.method, request.path);
    if (!match) {
      NotFound(response);
      return plan;
    }
  }
  plan.route = match->route;
  plan.route_params = std::move(match->params);
  plan.body_limit = match->route->body_limit;
  // Tested before the length comparison because kNoBody is a marker, not a size: the handler still
  // runs through Body, whatever length was declared.
  if (plan.body_limit == kNoBody) {
    plan.skip_body = true;
    plan.answered = false;
    return plan;
  }
  if (declared_length && *declared_length > plan.body_limit) {
    response.SendText(413, "Payload Too Large");
    return plan;
  }
  plan.answered = false;
  return plan;
}

void Dispatcher::Body(Request& request, Response& response, RequestPlan& plan) {
  if (request.method != "GET" && request.method != "HEAD") {
    // Parsed before the filters run again, because Input looks in request.form, which nothing has
    // filled on the head.
    if (auto st = ParseFormBody(request, options_.memory_budget); !st) {
      response.SendText(400, "Bad Request: " + st.error().message);
      return;
    }
    // Each level of a JSON document costs its parser memory and time: a body of nothing but
    // brackets would cost many times its size.
    if (!IsFormBody(request) && !JsonNestingWithin(request.body, kMaxJsonNesting)) {
      response.SendText(400, "Bad Request: the JSON body is nested too deeply");
      return;
    }
  }
  if (plan.recheck_filters) {
    response = plan.before_filters;
    if (!filters_.Run(FilterPosition::kBeforeRouter, request, response)) return;
  }
  // Set after the filters, which therefore cannot rely on Param.
  request.route_params = plan.route_params;
  request.route_pattern = plan.route->pattern;
  if (plan.route->handler) plan.route->handler(request, response);
}

// A new session is kept only when something was put in it, or when a GET or HEAD of exactly one of
// start_paths was answered below 400. A GET of another path that leaves the session empty keeps
// nothing, and neither does a start path answered 404.
void Dispatcher::KeepNewSession(const Request& request, Response& response, const RequestPlan& plan) {
  if (!plan.session_is_new || !request.session || response.hijacked) return;
  bool keep = !request.session->Empty();
  if (!keep && response.status < 400 && (request.method == "GET" || request.method == "HEAD")) {
    for (const auto& path : options_.sessions.start_paths)
      if (request.path == path) keep = true;
  }
  if (keep) sessions_.Keep(request.session, response);
}

// Rebuilds the path from its segments: "/static/js/a.js" gives rel "js/a.js", clean "/js/a.js" and
// full as dir + "/js/a.js". A segment that is "." or "..", or that holds a NUL or a backslash,
// ends in a 404.
void Dispatcher::ServeStatic(const Request& request, Response& response, std::string_view prefix,
                             const std::string& dir) {
  std::string_view rel = std::string_view(request.path);
  // The min covers "/swagger", which is one character shorter than its prefix "/swagger/": rel
  // becomes empty and stands for the folder itself.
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
    // clean begins with a slash and prefix ends with one, so one is dropped: "/static/" and "/js"
    // give "/static/js".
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
