/*
 * Splits paths into segments, finds the route for a method and path, and runs the filters whose
 * pattern fits. Routes are added to one tree per method; Find walks that tree to choose a route,
 * then matches the path against the chosen pattern to collect its parameters. Filters are tested
 * one by one with the same segment matcher, without the tree.
 */
#include "web/router.hpp"

#include <array>
#include <map>

namespace qvx::web {

namespace {
constexpr std::array<std::string_view, 9> kMethods = {"GET",     "POST", "PUT",   "DELETE", "PATCH",
                                                      "OPTIONS", "HEAD", "TRACE", "CONNECT"};
}

// The results are views into path, which must outlive them. "/a//b/" gives "a" and "b"; "/" and ""
// give nothing.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool IsKnownMethod(std::string_view method) {
  for (auto m : kMethods)
    if (m == method) return true;
  return false;
}

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
  for (auto s : SplitPath(pattern)) segments_.emplace_back(s);
}

namespace {
// With params given, captures are added as segments match, so a false result can leave some
// behind.
bool MatchSegments(const std::vector<std::string>& pattern, const std::vector<std::string_view>& segs,
                   Params* params) {
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const std::string& p = pattern[i];
    if (p == "*" && i + 1 == pattern.size()) return true;
    if (i >= segs.size()) return false;
    if (!p.empty() && p.front() == ':') {
      if (params) params->emplace_back(p.substr(1), std::string(segs[i]));
    } else if (p != segs[i]) {
      return false;
    }
  }
  // Segments left over mean no match: "/u/:id" against "/u/7/x" stops at i = 2 with three
  // segments.
  return i == segs.size();
}
}  // namespace

bool PathPattern::Match(std::string_view path, Params* params) const {
  return MatchSegments(segments_, SplitPath(path), params);
}

struct Router::Node {
  // std::less<> lets Find look up a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  const Route* end = nullptr;       // a route that ends here
  const Route* wildcard = nullptr;  // a route whose "*" starts here
};

Router::Router() : root_(std::make_unique<Node>()) {}
// Defined here, where Node is complete, as its unique_ptr needs for deletion.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// root_ holds one child per method (keyed by the method name) so every method has its own
// tree: a path that has a route for one method only is not found for another.
void Router::Add(Route route) {
  // Each route has its own allocation, so the pointers kept in the nodes stay valid when routes_
  // grows or the router is moved.
  routes_.push_back(std::make_unique<Route>(std::move(route)));
  const Route* r = routes_.back().get();
  PathPattern pattern(r->pattern);
  auto insert = [&](std::string_view method) {
    auto& slot = root_->fixed[std::string(method)];
    if (!slot) slot = std::make_unique<Node>();
    Node* node = slot.get();
    const auto& segs = pattern.Segments();
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const std::string& s = segs[i];
      if (s == "*" && i + 1 == segs.size()) {
        // A later route at the same place replaces the earlier one, here and at end.
        node->wildcard = r;
        return;
      }
      if (!s.empty() && s.front() == ':') {
        if (!node->param) node->param = std::make_unique<Node>();
        node = node->param.get();
      } else {
        auto& child = node->fixed[s];
        if (!child) child = std::make_unique<Node>();
        node = child.get();
      }
    }
    node->end = r;
  };
  if (r->method == "*") {
    for (auto m : kMethods) insert(m);
  } else {
    insert(r->method);
  }
}

namespace {
template <class Node>
const Route* FindIn(const Node* node, const std::vector<std::string_view>& segs, std::size_t i) {
  if (i == segs.size()) {
    if (node->end) return node->end;
    return node->wildcard;
  }
  // A fixed child that leads nowhere is not final. With "/a/b/c" and "/a/:x/d", the path "/a/b/d"
  // enters "b", fails on "d", comes back and matches through ":x". If both branches fail, the
  // wildcard of this node is tried, then those nearer the root as the calls return.
  if (auto it = node->fixed.find(segs[i]); it != node->fixed.end())
    if (const Route* r = FindIn(it->second.get(), segs, i + 1)) return r;
  if (node->param)
    if (const Route* r = FindIn(node->param.get(), segs, i + 1)) return r;
  return node->wildcard;
}
}  // namespace

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path) const {
  auto tree = root_->fixed.find(method);
  if (tree == root_->fixed.end()) return std::nullopt;
  auto segs = SplitPath(path);
  const Route* r = FindIn(tree->second.get(), segs, 0);
  if (!r) return std::nullopt;
  Match m;
  m.route = r;
  // The tree walk keeps no parameter names, since routes with different names share a param node;
  // the route's own pattern supplies them.
  MatchSegments(PathPattern(r->pattern).Segments(), segs, &m.params);
  return m;
}

void FilterChain::Insert(FilterPosition position, std::string_view pattern, Handler filter) {
  filters_.push_back(Entry{position, PathPattern(pattern), std::move(filter)});
}

bool FilterChain::Run(FilterPosition position, Request& request, Response& response) const {
  for (const auto& f : filters_) {
    // The path is read again for each filter, so a filter that changes it affects which later ones
    // run.
    if (f.position != position || !f.pattern.Match(request.path)) continue;
    request.asked_for_input = false;  // tells what the answering filter looked for
    f.filter(request, response);
    if (response.answered) return false;
  }
  return true;
}

}  // namespace qvx::web
