#include "web/registry.hpp"

#include <set>

#include "base/text.hpp"

namespace qvx::web {

namespace {
std::string Name(std::string_view controller, std::string_view action) {
  std::string name(controller);
  name += '.';
  name += action;
  return name;
}
}  // namespace

void HandlerRegistry::Bind(std::string_view controller, std::string_view action, Handler handler) {
  std::string name = Name(controller, action);
  if (handlers_.contains(name)) {
    doubled_.push_back(std::move(name));
    return;
  }
  handlers_.emplace(std::move(name), std::move(handler));
}

bool HandlerRegistry::Has(std::string_view controller, std::string_view action) const {
  return handlers_.find(Name(controller, action)) != handlers_.end();
}

base::Result<Router> HandlerRegistry::Join(const std::vector<RouteSpec>& table,
                                           const std::function<Handler(const RouteSpec&)>& fallback) const {
  if (!doubled_.empty()) {
    return base::MakeError("handlers bound twice: " + base::Join(doubled_, ", "), base::ErrorKind::kConflict);
  }
  std::set<std::string, std::less<>> named;
  Router router;
  for (const auto& row : table) {
    std::string name = Name(row.controller, row.action);
    auto it = handlers_.find(name);
    Handler handler = it != handlers_.end() ? it->second : fallback(row);
    named.insert(std::move(name));
    router.Add(Route{row.method, row.path, row.controller, row.action, std::move(handler), row.body_limit});
  }
  std::vector<std::string> orphans;
  for (const auto& [name, handler] : handlers_)
    if (!named.contains(name)) orphans.push_back(name);
  if (!orphans.empty()) {
    return base::MakeError("handlers bound to no route: " + base::Join(orphans, ", "), base::ErrorKind::kInvalid);
  }
  return router;
}

}  // namespace qvx::web
