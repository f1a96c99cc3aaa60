// Requests as a connection reads them from the wire: heads, then bodies framed by a length or chunked (size lines,
// extensions, trailers), pipelined one after another. The input is everything the client sends before it ends its
// stream. Requests to /skip are answered without reading their body, as every route but ingest does. No request may
// be served after one whose Connection lines end the connection.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "api/detail/http_server.hpp"
#include "common/assert.hpp"

namespace {

namespace asio = boost::asio;
using namespace qb::api;

// Small bounds, so that short inputs cross them.
detail::ConnectionLimits small_limits() {
  detail::ConnectionLimits limits;
  limits.header_limit = 1024;
  limits.body_limit = 256;
  limits.chunk_line_limit = 64;
  limits.framing_allowance = 128;
  return limits;
}

// Whether the connection must end after this request: "close" among the options of any Connection line, or
// HTTP/1.0 without "keep-alive" among them.
bool ends_connection(const HttpRequest& message) {
  bool close = false;
  bool keep_alive = false;
  for (const auto& field : message) {
    if (field.name() != http::field::connection) continue;
    std::string option;
    for (char c : std::string(field.value()) + ",") {
      if (c != ',') {
        option += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        continue;
      }
      auto first = option.find_first_not_of(" \t");
      option = first == std::string::npos ? "" : option.substr(first, option.find_last_not_of(" \t") - first + 1);
      close = close || option == "close";
      keep_alive = keep_alive || option == "keep-alive";
      option.clear();
    }
  }
  return close || (message.version() < 11 && !keep_alive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const detail::ConnectionLimits limits = small_limits();
  asio::io_context io;
  boost::beast::test::stream served(io);
  boost::beast::test::stream client(io);
  client.connect(served);
  served.read_size(61);  // a head, a line and a body each take several reads
  served.append(boost::beast::string_view(reinterpret_cast<const char*>(data), size));
  served.close_remote();

  bool ended = false;
  Handler handler = [&limits, &ended](RequestPtr request) -> asio::awaitable<Response> {
    QB_ASSERT(!ended);
    ended = ends_connection(request->message);
    if (request->read_body && request->path != "/skip") co_await request->read_body(*request);
    QB_ASSERT(request->message.body().size() <= limits.body_limit);
    co_return text_response(http::status::ok, request->body_error.value_or(request->message.body()));
  };
  bool served_whole = false;
  asio::co_spawn(io, detail::serve_test_stream(served, handler, limits),
                 [&served_whole](std::exception_ptr error) { served_whole = !error; });
  // The client's stream has ended, so the connection must end too, with nothing left waiting.
  for (int turns = 0; turns < 1000000 && io.poll_one() > 0; ++turns) {
  }
  QB_ASSERT(served_whole && io.stopped());
  return 0;
}
