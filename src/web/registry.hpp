#pragma once
// Handlers by name. Each room binds "Controller.Action" names to the handlers it serves; the
// route table (plain data: method, path, controller, action, body limit) is joined with the
// registry once at start-up. A row nobody bound answers with the caller's fallback; a binding
// that no row names, or a name bound twice, is a start-up error.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "web/http.hpp"
#include "web/router.hpp"

namespace qvx::web {

struct RouteSpec {
  const char* method;      // "GET", ... or "*" for every method
  const char* path;
  const char* controller;
  const char* action;
  std::size_t body_limit = kSmallBodyLimit;
};

class HandlerRegistry {
 public:
  // Binds controller.action; a second binding of the same name is remembered as an error.
  void Bind(std::string_view controller, std::string_view action, Handler handler);
  bool Has(std::string_view controller, std::string_view action) const;
  std::size_t Size() const { return handlers_.size(); }

  // The router of the table with every bound handler; rows nobody bound get fallback(row).
  // Fails, naming them, on bindings that no row names and names bound twice.
  base::Result<Router> Join(const std::vector<RouteSpec>& table,
                            const std::function<Handler(const RouteSpec&)>& fallback) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
  std::vector<std::string> doubled_;
};

}  // namespace qvx::web
