// Failure injection: an exchange over a Beast test stream whose Nth read or write fails, for every N until the
// exchange goes through. Whichever step fails, the connection must close, every permit come back and no coroutine
// stay behind.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "api/detail/http_server.hpp"
#include "api/detail/layers.hpp"
#include "common/async/semaphore.hpp"
#include "support/gunzip.hpp"

namespace qb::api::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// How many of a kind are alive; each Alive counts one for its lifetime.
struct Alive {
  explicit Alive(int& count) : count(count) { ++count; }
  Alive(const Alive&) = delete;
  ~Alive() { --count; }
  int& count;
};

asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A preview-like body: pieces handed out one by one, each after a turn of the event loop (as a file stream waits
// for its data), holding a stream slot until it is dropped.
class SlottedPieces final : public BodyStream {
 public:
  SlottedPieces(async::Permit slot, std::vector<std::string> pieces, int& bodies)
      : slot_(std::move(slot)), alive_(bodies), pieces_(std::move(pieces)) {}
  asio::awaitable<Result<std::string>> next() override {
    co_await yield();
    if (next_ == pieces_.size()) co_return std::string();
    co_return pieces_[next_++];
  }

 private:
  async::Permit slot_;
  Alive alive_;
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

const std::vector<std::string> media_pieces{std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c'),
                                            std::string(12, 'd')};
const std::string media_bytes = media_pieces[0] + media_pieces[1] + media_pieces[2] + media_pieces[3];

// What the permits and coroutines of one exchange come back to; a test checks them after every exchange.
struct Server {
  static constexpr std::size_t route_permits = 2;
  static constexpr std::size_t stream_slots = 1;
  std::shared_ptr<async::Semaphore> permits = std::make_shared<async::Semaphore>(route_permits);
  std::shared_ptr<async::Semaphore> slots = std::make_shared<async::Semaphore>(stream_slots);
  int handlers = 0;  // handler coroutines running
  int bodies = 0;    // streamed bodies not yet dropped
  // Held by every copy of the handler: back to one when the connection, and all it spawned, has let go of it.
  std::shared_ptr<int> handler_copies = std::make_shared<int>();

  // Answers by path, behind a route's compression, body read and concurrency limit.
  Handler handler() {
    Handler route = [this, copies = handler_copies](RequestPtr request) -> asio::awaitable<Response> {
      Alive alive(handlers);
      co_await yield();
      if (request->path == "/echo")
        co_return text_response(http::status::ok, request->body_error ? "error" : "echo " + request->message.body());
      if (request->path == "/stream" || request->path == "/stream.txt") {
        auto slot = slots->try_acquire();
        if (!slot) co_return text_response(http::status::too_many_requests, "busy");
        bool media = request->path == "/stream";
        Response response = make_response(media ? http::status::partial_content : http::status::ok,
                                          media ? "video/mp4" : "text/plain", "");
        if (media) {
          response.message.set(http::field::content_length, std::to_string(media_bytes.size()));
          response.message.set(http::field::content_range, "bytes 0-311/312");
        }
        response.stream = std::make_shared<SlottedPieces>(std::move(*slot), media_pieces, bodies);
        co_return response;
      }
      co_return text_response(http::status::ok, "plain reply");
    };
    return concurrency_layer(compression_layer(read_body_layer(std::move(route))), permits);
  }
};

struct Outcome {
  bool served = false;         // the connection's task completed
  bool ran_dry = false;        // nothing was left waiting on the event loop
  bool closed = false;         // the client read the end of the stream after the replies
  std::size_t operations = 0;  // reads and writes the server attempted
  std::string received;        // what the client received
};

// Runs the handlers that are ready until none is left; false when they keep coming (a task spins).
bool run_until_idle(asio::io_context& io) {
  for (int turns = 0; turns < 100000; ++turns) {
    if (io.poll_one() == 0) return true;
  }
  return false;
}

// Serves `requests`, sent at once and followed by the end of the client's stream, failing the server's
// `fail_at`th read or write (and every one after it).
Outcome run_exchange(Server& server, const std::string& requests, std::size_t fail_at) {
  struct Wire {
    explicit Wire(std::size_t fail_at) : failures(fail_at), served(io, failures), client(io) {}
    asio::io_context io;
    beast::test::fail_count failures;
    beast::test::stream served;
    beast::test::stream client;
  };
  auto wire = std::make_unique<Wire>(fail_at);
  asio::io_context& io = wire->io;
  beast::test::stream& served = wire->served;
  beast::test::stream& client = wire->client;
  client.connect(served);
  // Small reads and writes, so that a request head, a body and every reply take several steps each.
  served.read_size(23);
  served.write_size(64);
  served.append(requests);
  served.close_remote();

  Outcome outcome;
  asio::co_spawn(io, serve_test_stream(served, server.handler(), ConnectionLimits{}),
                 [&outcome](std::exception_ptr error) { outcome.served = !error; });
  outcome.ran_dry = run_until_idle(io) && io.stopped();
  outcome.operations = served.nread() + served.nwrite();

  // The client reads what arrived; a closed connection then gives the end of the stream, an open one leaves the
  // read waiting (and the client's own close ends it).
  io.restart();
  boost::system::error_code end;
  bool read_ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        char buffer[512];
        while (!end) {
          std::size_t n =
              co_await client.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, end));
          outcome.received.append(buffer, n);
        }
        read_ended = true;
      },
      asio::detached);
  run_until_idle(io);
  outcome.closed = read_ended && end == asio::error::eof;
  if (!read_ended) {
    client.close();
    run_until_idle(io);
  }
  // A task still suspended would crash the event loop's destruction: leave it all allocated, the test has failed.
  if (!outcome.ran_dry || !outcome.served) wire.release();
  return outcome;
}

// The replies in `bytes`, read as a client reads them; stops at the first incomplete one.
std::vector<http::response<http::string_body>> parse_replies(std::string_view bytes) {
  std::vector<http::response<http::string_body>> replies;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_done()) break;
    replies.push_back(parser.release());
    bytes.remove_prefix(used);
  }
  return replies;
}

std::string header(const http::response<http::string_body>& reply, http::field name) {
  auto it = reply.find(name);
  return it == reply.end() ? std::string("(absent)") : std::string(it->value());
}

TEST(HttpServerFailures, EveryFailedStepClosesTheConnectionAndFreesItsPermits) {
  struct Case {
    const char* name;
    std::string requests;
    // Checks the replies of the exchange that went through.
    std::function<void(const std::vector<http::response<http::string_body>>&)> check;
  } cases[] = {
      {"a reply, then a streamed body with a length",
       "GET /plain HTTP/1.1\r\nHost: x\r\n\r\nGET /stream HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\n\r\n",
       [](const auto& replies) {
         ASSERT_EQ(replies.size(), 2u);
         EXPECT_EQ(replies[0].body(), "plain reply");
         EXPECT_EQ(replies[1].result(), http::status::partial_content);
         EXPECT_EQ(header(replies[1], http::field::content_range), "bytes 0-311/312");
         EXPECT_EQ(replies[1].body(), media_bytes);
       }},
      {"a request body after the go-ahead, then a chunked, compressed streamed body",
       "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'p') +
           "GET /stream.txt HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n",
       [](const auto& replies) {
         ASSERT_EQ(replies.size(), 3u);
         EXPECT_EQ(replies[0].result(), http::status::continue_);
         EXPECT_EQ(replies[1].body(), "echo " + std::string(40, 'p'));
         EXPECT_EQ(header(replies[2], http::field::transfer_encoding), "chunked");
         EXPECT_EQ(header(replies[2], http::field::content_encoding), "gzip");
         EXPECT_EQ(test::gunzip(replies[2].body()), media_bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    std::vector<std::string> cut_short;  // what the client received when step N failed
    for (std::size_t fail_at = 1;; ++fail_at) {
      SCOPED_TRACE("failing step " + std::to_string(fail_at));
      ASSERT_LT(fail_at, 1000u) << "the exchange never goes through";
      Outcome outcome = run_exchange(server, c.requests, fail_at);
      EXPECT_TRUE(outcome.served);
      EXPECT_TRUE(outcome.ran_dry);
      EXPECT_TRUE(outcome.closed);
      EXPECT_EQ(server.permits->available(), Server::route_permits);
      EXPECT_EQ(server.slots->available(), Server::stream_slots);
      EXPECT_EQ(server.handlers, 0);
      EXPECT_EQ(server.bodies, 0);
      EXPECT_EQ(server.handler_copies.use_count(), 1);
      if (outcome.operations < fail_at) {
        // No step failed: the exchange went through.
        c.check(parse_replies(outcome.received));
        // Each failed step left the client with the start of the whole exchange, and some steps failed.
        ASSERT_GT(cut_short.size(), 5u);
        for (std::size_t i = 0; i < cut_short.size(); ++i)
          EXPECT_TRUE(outcome.received.starts_with(cut_short[i])) << "failing step " << i + 1;
        EXPECT_EQ(cut_short.front(), "");
        break;
      }
      cut_short.push_back(outcome.received);
    }
  }
}

}  // namespace
}  // namespace qb::api::detail
