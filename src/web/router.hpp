#pragma once
// Route matching and the filter chain. Patterns are matched segment by segment and
// case-sensitively; empty segments (a trailing "/") make no difference; ":name" matches any
// one segment; a last "*" matches the rest of the path, also when it is empty. A fixed
// segment is preferred to ":name", and both to "*".
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http.hpp"

namespace qvx::web {

std::vector<std::string_view> SplitPath(std::string_view path);

class PathPattern {
 public:
  explicit PathPattern(std::string_view pattern);
  // Whether the path matches; the ":name" segments go into params when given.
  bool Match(std::string_view path, Params* params = nullptr) const;
  const std::vector<std::string>& Segments() const { return segments_; }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> segments_;
};

// The usual HTTP methods; any other is answered 405.
bool IsKnownMethod(std::string_view method);

// Largest body a route reads: small for most of the API, large for routes that take files
// or message content (uploads, key import, send).
inline constexpr std::size_t kSmallBodyLimit = std::size_t{1} << 20;   // 1 MiB
inline constexpr std::size_t kLargeBodyLimit = std::size_t{32} << 20;  // 32 MiB
// A route that takes no body: its handler answers from the head, and a body sent along is
// never read (the connection closes after the answer).
inline constexpr std::size_t kNoBody = 0;

struct Route {
  std::string method;      // "GET", ... or "*" for every method
  std::string pattern;
  std::string controller;
  std::string action;
  Handler handler;
  std::size_t body_limit = kSmallBodyLimit;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void Add(Route route);
  struct Match {
    const Route* route = nullptr;
    Params params;
  };
  std::optional<Match> Find(std::string_view method, std::string_view path) const;
  const std::vector<std::unique_ptr<Route>>& Routes() const { return routes_; }

 private:
  struct Node;
  std::vector<std::unique_ptr<Route>> routes_;
  std::unique_ptr<Node> root_;
};

enum class FilterPosition { kBeforeStatic, kBeforeRouter };

// A filter that writes an answer (Response::answered) ends the request.
class FilterChain {
 public:
  void Insert(FilterPosition position, std::string_view pattern, Handler filter);
  // Runs the filters of one position in installation order; false when one answered (its
  // request.asked_for_input then tells whether it looked for a form value).
  bool Run(FilterPosition position, Request& request, Response& response) const;
  std::size_t Size() const { return filters_.size(); }
  void Clear() { filters_.clear(); }

 private:
  struct Entry {
    FilterPosition position;
    PathPattern pattern;
    Handler filter;
  };
  std::vector<Entry> filters_;
};

}  // namespace qvx::web
