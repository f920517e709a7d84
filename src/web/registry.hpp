#pragma once
// Routes by the rooms that serve them. Each room declares its routes (method, path, controller,
// action, body limit) together with their handlers; the declarations of all rooms make one
// router at start-up. A route declared without a handler answers 501 {"error":
// "not_implemented", ...}; two declarations that match the same requests are a start-up error.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace qvx::web {

struct RouteSpec {
  std::string method;  // "GET", ... or "*" for every method
  std::string path;
  std::string controller;
  std::string action;
  std::size_t body_limit = kSmallBodyLimit;
};

class HandlerRegistry {
 public:
  // Declares one route and its handler; a route without one is not implemented yet.
  void Route(std::string_view method, std::string_view path, std::string_view controller, std::string_view action,
             Handler handler, std::size_t body_limit = kSmallBodyLimit);
  // Whether some declared route of controller.action has a handler.
  bool Has(std::string_view controller, std::string_view action) const;
  // Every declared route, in declaration order.
  std::vector<RouteSpec> Routes() const;

  // The router of every declared route. Fails, naming them, on routes that match the same
  // method and path.
  base::Result<Router> Join() const;

 private:
  struct Entry {
    RouteSpec spec;
    Handler handler;
  };
  std::vector<Entry> entries_;
};

}  // namespace qvx::web
