/*
 * Compiles each pattern into segments when it is registered, then finds the endpoint for a request
 * by trying its path against every route and keeping the match with the lowest rank. A path that
 * no route matches gets a fallback; a matched route without the method gets its prepared 405
 * handler. The result points at handlers stored in the table, so the table must outlive it and
 * must not gain routes while it is in use. The table-wide 405 maker is read while a route is
 * added, so it has to be set before the routes that rely on it.
 */
#include "api/detail/route_table.hpp"

#include <algorithm>

#include "api/detail/form.hpp"
#include "common/assert.hpp"

namespace qb::api::detail {

namespace {

// The views point into `path`. Empty pieces are kept: "/" gives one empty part and "/a/" gives "a"
// and "", so a trailing slash makes a different path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Literal routes outrank parameter routes, which outrank catch-alls: fewer parameters, earlier match.
int rank(const std::vector<std::string>& params, bool has_rest) {
  // `params` includes the catch-all's own value: an all-literal route ranks 0, one parameter 2, a
  // lone catch-all 3.
  return static_cast<int>(params.size()) * 2 + has_rest;
}

}  // namespace

void RouteTable::add(http::verb method, std::string_view pattern, Handler endpoint, MakeNotAllowed not_allowed) {
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.pattern == pattern; });
  if (it == routes_.end()) {
    Route route;
    route.pattern = std::string(pattern);
    for (auto part : split_path(pattern)) {
      // Tested before the plain parameter, whose condition "{*name}" would also meet.
      if (part.starts_with("{*") && part.ends_with('}')) {
        route.segments.push_back({Segment::rest, std::string(part.substr(2, part.size() - 3))});
      } else if (part.starts_with('{') && part.ends_with('}')) {
        route.segments.push_back({Segment::param, std::string(part.substr(1, part.size() - 2))});
      } else {
        route.segments.push_back({Segment::literal, std::string(part)});
      }
    }
    routes_.push_back(std::move(route));
    it = std::prev(routes_.end());
  }
  if (not_allowed) it->make_not_allowed = std::move(not_allowed);
  for (const auto& [m, h] : it->endpoints) QB_ASSERT(m != method && "route registered twice");
  it->endpoints.emplace_back(method, std::move(endpoint));
  std::vector<http::verb> methods;
  for (const auto& [m, h] : it->endpoints) methods.push_back(m);
  // Made anew on every add, so that the answer lists all methods so far: GET, then POST on one
  // pattern gives "GET,HEAD,POST".
  const MakeNotAllowed& make = it->make_not_allowed ? it->make_not_allowed : make_method_not_allowed_;
  if (make) it->method_not_allowed = make(allow_value(methods));
}

void RouteTable::set_method_not_allowed(MakeNotAllowed make) { make_method_not_allowed_ = std::move(make); }

void RouteTable::set_fallback(Handler get, Handler not_allowed) {
  fallback_ = std::move(get);
  fallback_not_allowed_ = std::move(not_allowed);
}

std::string RouteTable::allow_value(const std::vector<http::verb>& methods) {
  std::string allow;
  for (auto m : methods) {
    if (!allow.empty()) allow += ',';
    allow += to_std(http::to_string(m));
    if (m == http::verb::get) allow += ",HEAD";
  }
  return allow;
}

// Returns the decoded parameters in pattern order, or nullopt when the path does not match; a
// match without parameters is an empty vector.
std::optional<std::vector<std::string>> RouteTable::match_segments(const Route& route, std::string_view path) {
  auto parts = split_path(path);
  std::vector<std::string> params;
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const auto& segment = route.segments[i];
    if (segment.kind == Segment::rest) {
      if (i >= parts.size()) return std::nullopt;
      // The rest of the raw path from this segment on.
      std::size_t offset = 0;
      std::string_view raw = path.starts_with('/') ? path.substr(1) : path;
      // For "/files/{*path}" and "/files/a/b", i is 1 and the offset 5 + 1 = 6, which leaves
      // "a/b". The check of i above keeps the offset within `raw`.
      for (std::size_t k = 0; k < i; ++k) offset += parts[k].size() + 1;
      std::string_view rest = raw.substr(offset);
      if (rest.empty()) return std::nullopt;
      params.push_back(percent_decode(rest, false));
      return params;
    }
    if (i >= parts.size()) return std::nullopt;
    if (segment.kind == Segment::literal) {
      if (parts[i] != segment.text) return std::nullopt;
    } else {
      if (parts[i].empty()) return std::nullopt;
      // Decoded only after the split, so an encoded slash stays inside its parameter instead of
      // starting a new segment.
      params.push_back(percent_decode(parts[i], false));
    }
  }
  // The loop has checked only as many parts as the pattern has; a longer path is refused here.
  if (parts.size() != route.segments.size()) return std::nullopt;
  return params;
}

RouteTable::Match RouteTable::match(http::verb method, std::string_view path) const {
  const Route* best = nullptr;
  std::vector<std::string> best_params;
  int best_rank = 0;
  for (const auto& route : routes_) {
    auto params = match_segments(route, path);
    if (!params) continue;
    bool has_rest = !route.segments.empty() && route.segments.back().kind == Segment::rest;
    int r = rank(*params, has_rest);
    // Strictly less, so of two routes with equal rank the one registered first wins.
    if (!best || r < best_rank) {
      best = &route;
      best_params = std::move(*params);
      best_rank = r;
    }
  }
  if (!best) {
    bool get = method == http::verb::get || method == http::verb::head;
    return {get ? &fallback_ : &fallback_not_allowed_, {}};
  }
  // HEAD is served by the GET endpoint, which is why allow_value adds HEAD after GET.
  http::verb wanted = method == http::verb::head ? http::verb::get : method;
  for (const auto& [m, h] : best->endpoints) {
    if (m == method || m == wanted) return {&h, std::move(best_params)};
  }
  return {&best->method_not_allowed, std::move(best_params)};
}

}  // namespace qb::api::detail
