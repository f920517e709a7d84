#include "web/registry.hpp"

#include <map>

#include "base/text.hpp"

namespace qvx::web {

namespace {

// The path as the router matches it: empty segments dropped, every ":name" alike.
std::string MatchedShape(std::string_view path) {
  // "/users//:id/" and "/users/:name" both become "/users/:". SplitPath yields no empty segment,
  // so front() is valid.
  std::string shape;
  for (auto segment : SplitPath(path)) {
    shape += '/';
    if (segment.front() == ':') {
      shape += ':';
    } else {
      shape += segment;
    }
  }
  return shape;
}

// The answer of a route whose handler is not built yet.
Handler NotImplemented(const RouteSpec& spec) {
  const std::string description = spec.controller + "." + spec.action + " is not implemented yet";
  // Captures the finished text by value, so the handler does not depend on the spec it was made
  // from.
  return [description](Request&, Response& response) { response.SendError(501, "not_implemented", description); };
}

std::string Describe(const RouteSpec& spec) {
  return spec.method + " " + spec.path + " (" + spec.controller + "." + spec.action + ")";
}

}  // namespace

void HandlerRegistry::Route(std::string_view method, std::string_view path, std::string_view controller,
                            std::string_view action, Handler handler, std::size_t body_limit) {
  entries_.push_back(Entry{RouteSpec{std::string(method), std::string(path), std::string(controller),
                                     std::string(action), body_limit},
                           std::move(handler)});
}

bool HandlerRegistry::Has(std::string_view controller, std::string_view action) const {
  for (const auto& entry : entries_)
    if (entry.handler && entry.spec.controller == controller && entry.spec.action == action) return true;
  return false;
}

std::vector<RouteSpec> HandlerRegistry::Routes() const {
  std::vector<RouteSpec> routes;
  routes.reserve(entries_.size());
  for (const auto& entry : entries_) routes.push_back(entry.spec);
  return routes;
}

base::Result<Router> HandlerRegistry::Join() const {
  // Routes of one shape clash when their methods meet ("*" meets every method).
  std::map<std::string, std::vector<const RouteSpec*>> by_shape;
  std::vector<std::string> clashes;
  for (const auto& entry : entries_) {
    auto& same_shape = by_shape[MatchedShape(entry.spec.path)];
    // "GET /users/:id" clashes with "GET /users/:name" or "* /users/:x", but not with "POST
    // /users/:id". "/users/me" has another shape and is no clash, as the router prefers the fixed
    // segment.
    for (const RouteSpec* earlier : same_shape) {
      if (earlier->method == entry.spec.method || earlier->method == "*" || entry.spec.method == "*") {
        clashes.push_back(Describe(*earlier) + " and " + Describe(entry.spec));
      }
    }
    same_shape.push_back(&entry.spec);
  }
  // Checked after the loop, so one failure names every clashing pair.
  if (!clashes.empty()) {
    return base::MakeError("routes declared twice: " + base::Join(clashes, ", "), base::ErrorKind::kConflict);
  }
  Router router;
  for (const auto& [spec, handler] : entries_) {
    // Written web::Route because plain Route names the member function here. Handlers are copied,
    // which leaves the registry intact for another Join.
    router.Add(web::Route{spec.method, spec.path, spec.controller, spec.action,
                          handler ? handler : NotImplemented(spec), spec.body_limit});
  }
  return router;
}

}  // namespace qvx::web
