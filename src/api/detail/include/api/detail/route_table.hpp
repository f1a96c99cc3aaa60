#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.hpp"

namespace qb::api::detail {

// Paths and methods to endpoints. Patterns are literal segments, "{name}" (one non-empty segment) and
// "{*name}" (the non-empty rest, slashes included, last); parameters reach the handler percent-decoded.
// A path matches literal segments before parameters.
class RouteTable {
 public:
  // Makes the answer to a matched path whose method has no endpoint, given the Allow value ("GET,HEAD", "POST").
  using MakeNotAllowed = std::function<Handler(std::string allow)>;

  // Registers `endpoint` for `method` on `pattern`; a GET endpoint also answers HEAD. A second endpoint for
  // the same pattern and method is a programming error. `not_allowed`, when given, makes the route's 405
  // answer (so that it passes the route's own stack); else the table's.
  void add(http::verb method, std::string_view pattern, Handler endpoint, MakeNotAllowed not_allowed = {});
  // The table's maker of 405 answers.
  void set_method_not_allowed(MakeNotAllowed make);
  // Answers paths that match no route: `get` for GET and HEAD, `not_allowed` for other methods.
  void set_fallback(Handler get, Handler not_allowed);

  struct Match {
    const Handler* endpoint;
    std::vector<std::string> params;
  };
  // The endpoint for a request, its path parameters decoded.
  Match match(http::verb method, std::string_view path) const;

  // The Allow value of a route whose methods are `methods`.
  static std::string allow_value(const std::vector<http::verb>& methods);

 private:
  struct Segment {
    enum Kind { literal, param, rest } kind;
    std::string text;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<std::pair<http::verb, Handler>> endpoints;
    Handler method_not_allowed;
    MakeNotAllowed make_not_allowed;
  };

  static std::optional<std::vector<std::string>> match_segments(const Route& route, std::string_view path);

  std::vector<Route> routes_;
  MakeNotAllowed make_method_not_allowed_;
  Handler fallback_;
  Handler fallback_not_allowed_;
};

}  // namespace qb::api::detail
