// Request targets against the server's route table: the path taken from the target, the pattern match and the
// percent-decoded path parameters. The input is the method's name, a line break, then the target.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/detail/route_table.hpp"
#include "common/assert.hpp"
#include "common/utf8.hpp"
#include "fuzz/fuzz_text.hpp"

namespace {

using namespace qb::api;

// An endpoint that is known by its pattern ("" for the fallback and the 405 answers).
struct Named {
  std::string pattern;
  boost::asio::awaitable<Response> operator()(RequestPtr) const { co_return Response(); }
};

const std::string& pattern_of(const Handler& endpoint) {
  const Named* named = endpoint.target<Named>();
  QB_ASSERT(named != nullptr);
  return named->pattern;
}

// The patterns of the server: the API's and web client's, then the preview's at the root and under /preview.
const detail::RouteTable& server_routes() {
  static const detail::RouteTable table = [] {
    detail::RouteTable t;
    t.set_method_not_allowed([](std::string) { return Handler(Named{}); });
    t.set_fallback(Named{}, Named{});
    for (const char* pattern :
         {"/", "/assets/app.css", "/assets/app.js", "/search", "/recent", "/top", "/browse/{*path}", "/torrent/{*path}",
          "/healthz", "/metrics", "/api/v1/crawler/stats", "/api/v1/stats", "/api/v1/search/stats", "/api/v1/search",
          "/api/v1/torrents/{info_hash}"}) {
      t.add(http::verb::get, pattern, Named{pattern});
    }
    t.add(http::verb::post, "/api/v1/ingest", Named{"/api/v1/ingest"});
    for (std::string prefix : {"/preview", ""}) {
      for (const char* path : {"/logo.svg", "/reader/{*asset}", "/reader/", "/api/inspect", "/api/status",
                               "/external-stream/{token}", "/stream"}) {
        t.add(http::verb::get, prefix + path, Named{prefix + path});
      }
      t.add(http::verb::post, prefix + "/api/external-stream", Named{prefix + "/api/external-stream"});
    }
    for (const char* pattern : {"/preview/healthz", "/preview", "/preview/"})
      t.add(http::verb::get, pattern, Named{pattern});
    return t;
  }();
  return table;
}

// The pattern with its parameters filled in, each percent-encoded.
std::string fill(std::string_view pattern, const std::vector<std::string>& params) {
  std::string path;
  std::size_t next = 0;
  while (!pattern.empty()) {
    std::size_t open = pattern.find('{');
    path += pattern.substr(0, open);
    if (open == std::string_view::npos) break;
    std::size_t close = pattern.find('}', open);
    QB_ASSERT(close != std::string_view::npos && next < params.size());
    path += qb::fuzz::percent_encode(params[next++]);
    pattern.remove_prefix(close + 1);
  }
  QB_ASSERT(next == params.size());
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t line_break = text.find('\n');
  if (line_break == std::string_view::npos) return 0;
  http::verb method = http::string_to_verb(boost::beast::string_view(text.data(), line_break));
  if (method == http::verb::unknown) return 0;
  std::string_view target = text.substr(line_break + 1);
  if (target.empty()) return 0;  // the HTTP parser refuses an empty target

  Request request;
  request.message.method(method);
  request.message.target(boost::beast::string_view(target.data(), target.size()));
  request.set_target_parts();
  QB_ASSERT(request.path == "/" || target.find(request.path) != std::string_view::npos);
  QB_ASSERT(request.path.find('?') == std::string::npos);
  if (request.query) QB_ASSERT(target.ends_with("?" + *request.query));

  const auto& routes = server_routes();
  auto match = routes.match(method, request.path);
  QB_ASSERT(match.endpoint != nullptr && *match.endpoint);
  const std::string& pattern = pattern_of(*match.endpoint);
  for (const std::string& param : match.params) QB_ASSERT(!param.empty() && qb::is_valid_utf8(param));
  if (pattern.empty()) return 0;
  // A route's parameters, encoded back into its pattern, reach the same route with the same parameters.
  auto again = routes.match(method, fill(pattern, match.params));
  QB_ASSERT(pattern_of(*again.endpoint) == pattern && again.params == match.params);
  return 0;
}
