#include "api/detail/http_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>
#include "support/gunzip.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/detail/compression.hpp"
#include "api/detail/layers.hpp"
#include "api/http_client.hpp"
#include "common/log.hpp"

namespace qb::api::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::TestClient;

// An HttpServer on 127.0.0.1 with a handler of the test's choosing, served by two threads.
class Harness {
 public:
  explicit Harness(Handler handler, ConnectionLimits limits = {}) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    server_ = std::make_shared<HttpServer>(std::move(acceptor), std::move(handler), limits);
    port_ = server_->local_endpoint().port();
    asio::co_spawn(
        asio::make_strand(io_),
        [server = server_, token = stop_.get_token()]() -> asio::awaitable<void> { co_await server->run(token); },
        [this](std::exception_ptr) { done_.set_value(); });
    done_future_ = done_.get_future();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Harness() {
    if (!stop()) {
      // A failed test can leave a request busy for good: end it, so that the test ends with its failure.
      asio::co_spawn(io_, server_->close_all(), asio::detached);
      stop();
    }
    for (auto& t : threads_) t.join();
  }
  // Graceful stop; true once every connection has ended.
  bool stop(std::chrono::milliseconds wait = 5000ms) {
    stop_.request_stop();
    if (!finished_) finished_ = done_future_.wait_for(wait) == std::future_status::ready;
    return finished_;
  }
  std::uint16_t port() const { return port_; }
  HttpServer& server() { return *server_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  std::shared_ptr<HttpServer> server_;
  std::stop_source stop_;
  std::promise<void> done_;
  std::future<void> done_future_;
  bool finished_ = false;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

std::string header(const test::HttpReply& r, std::string_view name) {
  auto it = r.find(boost::beast::string_view(name.data(), name.size()));
  return it == r.end() ? std::string("(absent)") : std::string(it->value());
}

// Reads the body, as the route stacks do before their handler, and answers with it.
Handler echo_body() {
  return [](RequestPtr request) -> asio::awaitable<Response> {
    if (request->read_body) co_await request->read_body(*request);
    co_return text_response(
        http::status::ok, request->body_error ? "error: " + *request->body_error : "body: " + request->message.body());
  };
}

// Pieces handed out one by one, as a file stream would.
class Pieces final : public BodyStream {
 public:
  explicit Pieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<Result<std::string>> next() override {
    if (next_ == pieces_.size()) co_return std::string();
    co_return pieces_[next_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

Handler streaming(std::optional<std::string> length, bool compress) {
  return [length, compress](RequestPtr request) -> asio::awaitable<Response> {
    Response r = make_response(http::status::ok, "text/plain", "");
    r.stream = std::make_shared<Pieces>(std::vector<std::string>{std::string(300, 'a'), "bb", std::string(10, 'c')});
    if (length) r.message.set(http::field::content_length, *length);
    if (compress) r = compress_response(request->message, std::move(r));
    co_return r;
  };
}

using test::gunzip;

// A handler that signals `started`, then waits until its request is abandoned and signals `abandoned`.
Handler waits_until_abandoned(std::promise<void>& started, std::promise<void>& abandoned) {
  return [&started, &abandoned](RequestPtr request) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    request->abandon->on_abandon([&] {
      abandoned.set_value();
      asio::post(timer.get_executor(), [&timer] { timer.cancel(); });
    });
    started.set_value();
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return text_response(http::status::ok, "never sent");
  };
}

TEST(HttpServer, ClientGoingAwayAbandonsTheRequest) {
  std::promise<void> started, abandoned;
  Handler waits = waits_until_abandoned(started, abandoned);
  Harness harness(waits);
  TestClient client(harness.port());
  client.write_raw("GET /api/v1/search?q=slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  client.reset();
  EXPECT_EQ(abandoned.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(harness.stop());
}

// Standard output goes to a file while this lives, with the log filter given, so that a test can wait for a log line
// as it is written.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter)
      : path_(std::filesystem::temp_directory_path() / ("qb-log-" + std::to_string(::getpid()))) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    log::init(*log::Filter::parse(filter), false);
  }
  ~LogCapture() {
    log::init(log::Filter::default_filter(), false);
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  std::string text() const {
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Waits (bounded) until `line` has been logged.
  bool wait_for(std::string_view line) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (text().find(line) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// Opened by the test thread; a handler waiting on it also ends when its request is abandoned.
class Gate {
 public:
  void open() { opened_ = true; }
  // Waits until the gate opens (true) or `request` is abandoned (false).
  asio::awaitable<bool> pass(const Request& request) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!opened_) {
      if (request.abandon->abandoned()) co_return false;
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

 private:
  std::atomic<bool> opened_ = false;
};

// A body whose pieces come once the gate opens; cancelled, it fails.
class GatedPieces final : public BodyStream {
 public:
  GatedPieces(Gate& gate, RequestPtr request) : gate_(gate), request_(std::move(request)) {}
  asio::awaitable<Result<std::string>> next() override {
    const bool passed = co_await gate_.pass(*request_);
    if (!passed || cancelled_) co_return Error("cancelled");
    co_return std::exchange(piece_, std::string());
  }
  void cancel() override {
    cancelled_ = true;
    request_->abandon->abandon();
  }

 private:
  Gate& gate_;
  RequestPtr request_;
  std::string piece_ = std::string(5000, 's');
  bool cancelled_ = false;
};

TEST(HttpServer, HalfClosedClientGetsItsReply) {
  // The client ends its sending half right after its request, as `nc -N` does, and reads. Only a reset or a
  // failed write means it left: each shape of handler answers, also when the end of the client's stream reached
  // the server while the answer was still being made.
  struct Case {
    const char* target;
    std::string body;
  } cases[] = {
      {"/now", "at once"},
      {"/later", "after the end of the client's stream"},
      {"/stream", std::string(5000, 's')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Gate gate;
    Handler handler = [&gate](RequestPtr request) -> asio::awaitable<Response> {
      if (request->path == "/now") co_return text_response(http::status::ok, "at once");
      if (request->path == "/stream") {
        Response r = make_response(http::status::ok, "application/octet-stream", "");
        r.stream = std::make_shared<GatedPieces>(gate, request);
        co_return r;
      }
      const bool passed = co_await gate.pass(*request);
      co_return text_response(http::status::ok, passed ? "after the end of the client's stream" : "abandoned");
    };
    Harness harness(handler);
    TestClient client(harness.port());
    client.write_raw(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    client.half_close();
    ASSERT_TRUE(client.wait_until_server_saw_end());
    gate.open();
    auto reply = client.read_reply();
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(reply.body(), c.body);
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_TRUE(harness.stop());
  }
}

TEST(HttpServer, WorkIsGivenUpSoonAfterTheClientEndsItsStream) {
  // The client closes without a reset while its reply is still being made, or after the head while the body still
  // waits for its first piece. From the server's side that looks like a half-close, and no write comes to tell
  // them apart: the work is given up after a short wait instead of held (with what it holds) for its own limits.
  ConnectionLimits limits;
  limits.wait_after_client_end = 100ms;
  for (const bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "waiting for the body" : "making the reply");
    Gate never_opened;
    std::promise<void> given_up;
    Handler handler = [&](RequestPtr request) -> asio::awaitable<Response> {
      request->abandon->on_abandon([&given_up] { given_up.set_value(); });
      Response r = make_response(http::status::ok, "application/octet-stream", "");
      if (!in_body) {
        co_await never_opened.pass(*request);
        co_return r;
      }
      r.stream = std::make_shared<GatedPieces>(never_opened, request);
      co_return r;
    };
    Harness harness(handler, limits);
    TestClient client(harness.port());
    client.write_raw("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    if (in_body) {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        char buffer[512];
        head.append(buffer, client.socket().read_some(asio::buffer(buffer)));
      }
      EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;  // nothing of the body yet, so the close sends no reset
    }
    client.close();
    EXPECT_EQ(given_up.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(harness.stop());
  }
}

TEST(HttpServer, IrrevocableWorkIsAnsweredAfterTheClientEndsItsStream) {
  // A half-closed client whose request's work can no longer be stopped (a database write) is not given up: giving
  // up would stop nothing, and the client, which may still read, would not learn what was done. Work that has not
  // begun so is given up as before. A reset still abandons either.
  ConnectionLimits limits;
  limits.wait_after_client_end = 100ms;
  struct Case {
    const char* name;
    bool irrevocable;
    bool reset;
    bool answered;
  } cases[] = {
      {"irrevocable, half-closed", true, false, true},
      {"revocable, half-closed", false, false, false},
      {"irrevocable, reset", true, true, false},
  };
  LogCapture log("http::server=debug");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    std::promise<void> given_up;
    std::promise<bool> abandoned;
    Handler handler = [&](RequestPtr request) -> asio::awaitable<Response> {
      request->abandon->on_abandon([&given_up] { given_up.set_value(); });
      if (c.irrevocable) {
        EXPECT_TRUE(request->abandon->begin_irrevocable());
      }
      co_await gate.pass(*request);
      abandoned.set_value(request->abandon->abandoned());
      co_return text_response(http::status::created, "written");
    };
    Harness harness(handler, limits);
    TestClient client(harness.port());
    client.write_raw("POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    if (c.reset) {
      client.reset();
    } else {
      client.half_close();
      ASSERT_TRUE(client.wait_until_server_saw_end());
    }
    // The server's verdict, once it comes: the request given up, or kept for its irrevocable work.
    if (c.answered) {
      ASSERT_TRUE(log.wait_for("DEBUG http::server: client ended its stream; awaiting work that has begun irrevocably"))
          << log.text();
    } else {
      ASSERT_EQ(given_up.get_future().wait_for(5s), std::future_status::ready);
    }
    gate.open();
    auto was_abandoned = abandoned.get_future();
    ASSERT_EQ(was_abandoned.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(was_abandoned.get(), !c.answered);
    if (!c.reset) {
      std::string received;
      char buffer[4096];
      boost::system::error_code ec;
      while (!ec) received.append(buffer, client.socket().read_some(asio::buffer(buffer), ec));
      EXPECT_EQ(received.starts_with("HTTP/1.1 201 Created\r\n"), c.answered) << received;
      EXPECT_EQ(received.ends_with("\r\n\r\nwritten"), c.answered) << received;
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    }
    EXPECT_TRUE(harness.stop());
  }
}

TEST(HttpServer, KeepAliveAndBodies) {
  ConnectionLimits limits;
  limits.body_limit = 16;
  Harness harness(echo_body(), limits);
  TestClient client(harness.port());
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(TestClient::make(http::verb::post, "/", {}, "hello " + std::to_string(i)));
    EXPECT_EQ(r.body(), "body: hello " + std::to_string(i));
    EXPECT_EQ(header(r, "content-length"), std::to_string(r.body().size()));
  }
  // A client that waits for the go-ahead before sending its body gets it.
  client.write_raw("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto go_on = client.read_reply();
  EXPECT_EQ(go_on.result(), http::status::continue_);
  client.write_raw("later");
  EXPECT_EQ(client.read_reply().body(), "body: later");

  // A chunked body that grows past the limit: the handler learns why, and the connection ends.
  client.write_raw(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n1\r\nx\r\n0\r\n\r\n");
  auto over = client.read_reply();
  EXPECT_EQ(over.body(), "error: length limit exceeded");
  EXPECT_EQ(header(over, "connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
}

TEST(HttpServer, ChunkFramingIsBounded) {
  // Each refusal comes while the client still owes the rest: the server neither waits for a line's end nor keeps
  // taking in framing that carries no body.
  ConnectionLimits limits;
  limits.body_limit = 64;
  Harness harness(echo_body(), limits);
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string long_framing;
  for (int i = 0; i < 8; ++i) long_framing += "1;" + std::string(3000, 'e') + "\r\nx\r\n";
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"an extension past the line bound", head + "1;" + std::string(5000, 'e'), "error: chunk line too long"},
      {"a size padded past the line bound", head + std::string(5000, '0'), "error: chunk line too long"},
      {"a trailer section past the line bound", head + "5\r\nhello\r\n0\r\nX-T: " + std::string(5000, 't'),
       "error: chunk line too long"},
      {"framing past its allowance, each line short", head + long_framing, "error: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(harness.port());
    client.write_raw(c.sent);
    auto reply = client.read_reply();
    EXPECT_EQ(reply.body(), c.answer);
    EXPECT_EQ(header(reply, "connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }

  // Short padding and extensions are sound framing; the next request on the connection is served too.
  TestClient client(harness.port());
  client.write_raw(head + "0005;name=\"value\"\r\nhello\r\n0000\r\nX-Trailer: t\r\n\r\n" +
                   "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nnext");
  EXPECT_EQ(client.read_reply().body(), "body: hello");
  EXPECT_EQ(client.read_reply().body(), "body: next");
}

TEST(HttpServer, StreamedBodies) {
  struct Case {
    std::optional<std::string> length;
    bool compress;
    unsigned version;
    std::string transfer_encoding;
  } cases[] = {
      {std::nullopt, false, 11, "chunked"},
      {"312", false, 11, "(absent)"},
      {std::nullopt, true, 11, "chunked"},
      {std::nullopt, false, 10, "(absent)"},  // HTTP/1.0: the body ends with the connection
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + " " + c.length.value_or("-") + (c.compress ? " gzip" : ""));
    Harness harness(streaming(c.length, c.compress));
    TestClient client(harness.port());
    auto request = TestClient::make(http::verb::get, "/stream", {{"Accept-Encoding", "gzip"}});
    request.version(c.version);
    auto r = client.send(request);
    EXPECT_EQ(header(r, "transfer-encoding"), c.transfer_encoding);
    std::string body = c.compress ? gunzip(r.body()) : r.body();
    EXPECT_EQ(body, std::string(300, 'a') + "bb" + std::string(10, 'c'));
    if (c.compress) {
      EXPECT_EQ(header(r, "content-encoding"), "gzip");
    }
    if (c.version == 10) {
      EXPECT_TRUE(client.closed_by_server());
    }
    TestClient second(harness.port());
    auto head = second.send(TestClient::make(http::verb::head, "/stream"));
    EXPECT_EQ(head.body(), "");
  }
}

TEST(HttpServer, SilentClientsAreDropped) {
  ConnectionLimits limits;
  limits.idle_timeout = 100ms;
  limits.header_timeout = 100ms;
  limits.body_timeout = 100ms;
  Harness harness(echo_body(), limits);
  struct Case {
    const char* name;
    std::string sent;
  } cases[] = {
      {"idle", ""},
      {"half a head", "GET / HTTP/1.1\r\nHost"},
      {"half a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    TestClient client(harness.port());
    if (!c.sent.empty()) client.write_raw(c.sent);
    // The read is bounded by the client's own 10 s limit, which ends it without end of stream.
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
}

TEST(HttpServer, GracefulStopLetsTheCurrentRequestFinish) {
  std::promise<void> started;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  Handler slow = [&, released](RequestPtr) -> asio::awaitable<Response> {
    started.set_value();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (released.wait_for(0s) != std::future_status::ready) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return text_response(http::status::ok, "finished");
  };
  Harness harness(slow);
  TestClient idle(harness.port());
  TestClient busy(harness.port());
  busy.write_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(harness.stop(0ms));       // asks for the stop
  EXPECT_TRUE(idle.closed_by_server());  // the stop has reached the connections
  EXPECT_FALSE(harness.stop(0ms));       // the busy connection, held by its handler, holds the server
  release->set_value();
  auto reply = busy.read_reply();
  EXPECT_EQ(reply.body(), "finished");
  EXPECT_EQ(header(reply, "connection"), "close");
  EXPECT_TRUE(busy.closed_by_server());
  EXPECT_TRUE(harness.stop());
  // Nothing listens any more.
  EXPECT_THROW(TestClient late(harness.port()), boost::system::system_error);
}

TEST(HttpServer, StalledBodyOnATimedRouteIsAnswered408) {
  // The route's own timeout outlasts the connection's body deadline: the route still answers, the connection's
  // deadline does not cut the read first and leave the client without a reply.
  ConnectionLimits limits;
  limits.body_timeout = 100ms;
  Harness harness(main_stack(echo_body(), StackLimits{65536, 1s, 64}), limits);
  TestClient client(harness.port());
  client.write_raw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  auto reply = client.read_reply();
  EXPECT_EQ(reply.result(), http::status::request_timeout);
  EXPECT_EQ(reply.body(), "");
  EXPECT_EQ(header(reply, "connection"), "close");
  EXPECT_TRUE(client.closed_by_server());

  // Without a timeout of its own, a route's body read still ends at the connection's deadline, which closes it.
  Harness untimed(light_stack(echo_body(), StackLimits{65536, 1s, 64}, "light_request"), limits);
  TestClient silent(untimed.port());
  silent.write_raw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(silent.closed_by_server());
}

// Whether the server has sent something, or ended the connection, within a bound: a read would not wait.
bool readable_soon(TestClient& client) {
  pollfd readable{client.socket().native_handle(), POLLIN, 0};
  return ::poll(&readable, 1, 10000) == 1;
}

// Sends `body` `piece` bytes at a time, each after a pause, until all is sent or the server answers first.
void send_slowly(TestClient& client, const std::string& body, std::size_t piece, std::chrono::milliseconds pause) {
  for (std::size_t at = 0; at < body.size(); at += piece) {
    pollfd answered{client.socket().native_handle(), POLLIN, 0};
    if (::poll(&answered, 1, static_cast<int>(pause.count())) != 0) return;
    auto part = body.substr(at, piece);
    if (::send(client.socket().native_handle(), part.data(), part.size(), MSG_NOSIGNAL) <= 0) return;
  }
}

TEST(HttpServer, BodyHasADeadlineOfItsOwn) {
  // Under a route timeout of an hour, a body that trickles a byte at a time falls behind the least rate once its
  // grace is spent and is answered 408 (the read cut, not the socket, so the reply reaches the client); one that
  // arrives in pieces worth many seconds each keeps ahead of the deadline, however slowly they come.
  ConnectionLimits limits;
  limits.body_grace = 300ms;
  limits.body_min_rate = 100;
  Harness harness(main_stack(read_body_layer(echo_body()), StackLimits{65536, 3600s, 64}), limits);
  struct Case {
    const char* name;
    std::size_t piece;
    http::status status;
  } cases[] = {{"a byte at a time", 1, http::status::request_timeout}, {"keeping pace", 500, http::status::ok}};
  const std::string body(2500, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(harness.port());
    // The first piece comes with the head; then at most 99 more, so a byte at a time is never sent whole.
    client.write_raw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                     body.substr(0, c.piece));
    send_slowly(client, body.substr(c.piece, std::min(body.size(), 100 * c.piece) - c.piece), c.piece, 50ms);
    ASSERT_TRUE(readable_soon(client));
    auto reply = client.read_reply();
    EXPECT_EQ(reply.result(), c.status);
    if (c.status == http::status::ok) {
      EXPECT_EQ(reply.body(), "body: " + body);
    } else {
      EXPECT_EQ(reply.body(), "");
      EXPECT_EQ(header(reply, "connection"), "close");
      EXPECT_TRUE(client.closed_by_server());
    }
  }
  EXPECT_TRUE(harness.stop());
}

// The lowest descriptor number free now: the one the process would get next.
int lowest_free_descriptor() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// Sends `request` on a connection made once the process is out of descriptors, so that the server cannot accept it
// until it frees one: what came back, within a bound.
std::string exchange_short_of_descriptors(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval receive_limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit short_of_descriptors = saved;
  short_of_descriptors.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
  std::string reply;
  if (::setrlimit(RLIMIT_NOFILE, &short_of_descriptors) == 0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, std::size_t(n));
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
  }
  ::close(fd);
  return reply;
}

TEST(HttpServer, DescriptorShortageReclaimsConnectionsThatOnlyWait) {
  // Accepting a new client fails for want of descriptors while two connections are open: one whose handler runs,
  // holding its route's only permit, and one that only waits, in each way a client can make it wait. The waiting
  // one gives its descriptor back, without a reply (the one lingering has had its reply), so the new client is
  // served; the running one is left alone.
  struct Case {
    const char* name;
    std::string sent;  // by the waiting client, after its head; the head alone for a slow head
    const char* waits_for;
  } cases[] = {
      {"a slow head", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: a", "head"},
      {"a stalled body", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", "body"},
      {"a permit", "POST /running HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{", "permit"},
      {"the end of a linger", "POST /refused HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", "linger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits;
    limits.linger_timeout = 3600s;  // only the shortage ends it
    Gate gate;
    std::promise<void> running_started, queued;
    Handler running_route = main_stack(
        [&](RequestPtr request) -> asio::awaitable<Response> {
          running_started.set_value();
          co_await gate.pass(*request);
          co_return text_response(http::status::ok, "done");
        },
        StackLimits{65536, 3600s, 1});
    Handler body_route = main_stack(read_body_layer(echo_body()), StackLimits{65536, 3600s, 1});
    Handler handler = [&](RequestPtr request) -> asio::awaitable<Response> {
      if (request->path == "/probe") co_return text_response(http::status::ok, "probe answered");
      if (request->path == "/refused") co_return text_response(http::status::forbidden, "refused");
      if (request->path == "/body") co_return co_await body_route(request);
      // A request queued behind the running one tells when the server marks its wait, which is what makes its
      // connection reclaimable.
      request->mark_waiting = [mark = request->mark_waiting, &queued](bool waiting) {
        mark(waiting);
        if (waiting) queued.set_value();
      };
      co_return co_await running_route(request);
    };
    Harness harness(handler, limits);
    TestClient running(harness.port());
    running.write_raw("POST /running HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(running_started.get_future().wait_for(5s), std::future_status::ready);

    TestClient waiting(harness.port());
    waiting.write_raw(c.sent);
    const std::string_view waits_for = c.waits_for;
    if (waits_for == "head") ASSERT_TRUE(waiting.wait_until_server_read_all());
    if (waits_for == "body") {
      // Its first byte is taken only once the body is read.
      ASSERT_TRUE(waiting.wait_until_server_read_all());
      waiting.write_raw("{");
      ASSERT_TRUE(waiting.wait_until_server_read_all());
    }
    if (waits_for == "permit") ASSERT_EQ(queued.get_future().wait_for(5s), std::future_status::ready);
    if (waits_for == "linger") EXPECT_EQ(waiting.read_reply().body(), "refused");

    std::string reply =
        exchange_short_of_descriptors(harness.port(), "GET /probe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nprobe answered")) << reply;
    ASSERT_TRUE(readable_soon(waiting));
    EXPECT_TRUE(waiting.closed_by_server());
    gate.open();
    EXPECT_EQ(running.read_reply().body(), "done");
    EXPECT_TRUE(harness.stop());
  }
}

TEST(HttpServer, RequestThatArrivedBeforeTheStopIsAnswered) {
  // A long keep-alive answer is still being written when the stop comes; the client's next request is already
  // there. It is answered (and the connection closed after it), not dropped with the connection.
  const std::string big(16 * 1024 * 1024, 'b');
  Handler handler = [&big](RequestPtr request) -> asio::awaitable<Response> {
    co_return text_response(http::status::ok, request->path == "/big" ? big : "next");
  };
  Harness harness(handler);
  TestClient idle(harness.port());
  EXPECT_EQ(idle.get("/").body(), "next");
  TestClient client(harness.port());
  client.write_raw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer starts to arrive: it is being written, and cannot be written whole until the client reads.
  pollfd arriving{client.socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&arriving, 1, 10000), 1);
  client.write_raw("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(harness.stop(0ms));
  EXPECT_TRUE(idle.closed_by_server());  // the stop has reached the connections

  auto first = client.read_reply();
  EXPECT_EQ(first.body().size(), big.size());
  auto second = client.read_reply();
  EXPECT_EQ(second.body(), "next");
  EXPECT_EQ(header(second, "connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(harness.stop());
}

TEST(HttpServer, ForcedStopAbandonsAndCloses) {
  std::promise<void> started, abandoned;
  Handler waits = waits_until_abandoned(started, abandoned);
  Harness harness(waits);
  TestClient busy(harness.port());
  busy.write_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  asio::co_spawn(harness.executor(), harness.server().close_all(), asio::detached);
  EXPECT_EQ(abandoned.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(busy.closed_by_server());
}

}  // namespace
}  // namespace qb::api::detail
