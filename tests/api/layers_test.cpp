/*
 * Tests the layers that wrap a request handler, without a network: requests are built in memory
 * and the composed handler is run as a coroutine on a local io_context. The main stack is checked
 * for request ids, security headers, compression, panic handling, the body limit, the timeout and
 * the concurrency permit; the light stack for what it leaves out. Later tests record events in a
 * vector, because the order of head check, permit, body read and handler is the point. Work that
 * must stop early relies on the request's abandon object, which the timeout triggers.
 */
#include "api/detail/layers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/channel.hpp"
#include "common/log.hpp"

namespace qb::api::detail {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

RequestPtr make_request(http::verb method, std::string target,
                        std::initializer_list<std::pair<std::string, std::string>> headers = {}) {
  auto request = std::make_shared<Request>();
  request->message = HttpRequest{method, target, 11};
  for (const auto& [name, value] : headers) request->message.insert(name, value);
  // Runs once the target is in the message; the handlers and head checks below rely on
  // request->path.
  request->set_target_parts();
  return request;
}

// Runs the handler to its end on a private io_context and returns its response. The capture by
// reference is sound because run() finishes before the locals go away.
Response call(const Handler& handler, RequestPtr request) {
  asio::io_context io;
  std::optional<Response> response;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { response = co_await handler(request); }, asio::detached);
  // run() returns only when no work is left, so a handler still waiting on a timer after a timeout
  // response keeps this call blocked until that wait ends.
  io.run();
  // detached drops an exception that leaves the coroutine; it then shows up here as a missing
  // response.
  EXPECT_TRUE(response);
  return response ? std::move(*response) : Response{};
}

// The placeholder tells a header that is missing from one that is present but empty.
std::string header(const Response& r, std::string_view name) {
  auto it = r.message.find(to_beast(name));
  return it == r.message.end() ? std::string("(absent)") : std::string(to_std(it->value()));
}

// Body limit in bytes, timeout and number of concurrent requests. 30 seconds is far longer than
// the handlers that use these limits need.
const StackLimits limits{65536, 30s, 64};

TEST(MainStack, RequestIdSecurityHeadersAndCompression) {
  std::string seen_id;
  Handler handler = [&](RequestPtr request) -> asio::awaitable<Response> {
    // Reads the id from the request as the handler sees it, which proves that the stack adds it
    // before the handler runs and not just to the response.
    seen_id = std::string(to_std(request->message["x-request-id"]));
    // A body of 302 bytes, mostly spaces, that the gzip check below expects to be compressed.
    co_return json_response(http::status::ok, "[" + std::string(300, ' ') + "]");
  };
  auto stack = main_stack(handler, limits);

  Response fresh = call(stack, make_request(http::verb::get, "/api/v1/search", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(seen_id.size(), 36u);
  // In the 8-4-4-4-12 layout of a UUID, index 14 is the first digit of the third group, the
  // version: 4 means random.
  EXPECT_EQ(seen_id[14], '4');
  EXPECT_EQ(header(fresh, "x-request-id"), seen_id);
  EXPECT_EQ(header(fresh, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header(fresh, "referrer-policy"), "same-origin");
  EXPECT_EQ(header(fresh, "x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(header(fresh, "content-encoding"), "gzip");
  EXPECT_EQ(header(fresh, "vary"), "accept-encoding");

  // An id sent by the client is kept, both for the handler and in the response. This request names
  // no accepted encoding, so the body stays uncompressed.
  Response given = call(stack, make_request(http::verb::get, "/", {{"x-request-id", "abc"}}));
  EXPECT_EQ(seen_id, "abc");
  EXPECT_EQ(header(given, "x-request-id"), "abc");
  EXPECT_EQ(header(given, "content-encoding"), "(absent)");

  std::string other = header(call(stack, make_request(http::verb::get, "/")), "x-request-id");
  // Compared with the first response's header and not with seen_id, which the call above has just
  // overwritten.
  EXPECT_NE(other, header(fresh, "x-request-id"));
}

TEST(MainStack, HandlerHeadersWin) {
  Handler handler = [](RequestPtr) -> asio::awaitable<Response> {
    Response r = text_response(http::status::ok, "framed");
    // A header the handler sets itself must survive; the stack fills in those that are missing, as
    // the nosniff check below shows.
    r.message.set("x-frame-options", "DENY");
    r.message.set("x-request-id", "own");
    co_return r;
  };
  Response r = call(main_stack(handler, limits), make_request(http::verb::get, "/"));
  EXPECT_EQ(header(r, "x-frame-options"), "DENY");
  EXPECT_EQ(header(r, "x-request-id"), "own");
  EXPECT_EQ(header(r, "x-content-type-options"), "nosniff");
}

TEST(MainStack, PanicAnswers500WithoutSecurityHeaders) {
  // Lets the http error lines through to stdout, where they are captured. The logger is global, so
  // the default filter is put back before the checks.
  log::init(log::Filter::parse("http=error").value(), false);
  Handler handler = [](RequestPtr) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    // Never reached, but co_return makes the lambda a coroutine: the exception is then thrown when
    // the handler is awaited, not when it is called.
    co_return Response{};
  };
  testing::internal::CaptureStdout();
  Response r = call(main_stack(handler, limits), make_request(http::verb::get, "/x"));
  std::string out = testing::internal::GetCapturedStdout();
  log::init(log::Filter::default_filter(), false);
  EXPECT_EQ(r.message.result(), http::status::internal_server_error);
  EXPECT_EQ(r.message.body(), "Service panicked");
  EXPECT_EQ(header(r, "content-type"), "text/plain; charset=utf-8");
  // The exception bypasses the layer that adds security headers, while the request id is still
  // added. So the panic is caught outside the former and inside the latter.
  EXPECT_EQ(header(r, "x-content-type-options"), "(absent)");
  EXPECT_EQ(header(r, "x-request-id").size(), 36u);
  EXPECT_NE(out.find("ERROR http::trace: Service panicked: boom"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR http::trace: response failed"), std::string::npos) << out;
  EXPECT_NE(out.find("classification=Status code: 500 Internal Server Error"), std::string::npos) << out;
}

TEST(MainStack, AbandonedRequestLogsNoResponseFailure) {
  log::init(log::Filter::parse("http=error").value(), false);
  Handler left = [](RequestPtr request) -> asio::awaitable<Response> {
    request->abandon->abandon();  // the client went away while the handler ran
    co_return json_response(http::status::internal_server_error, R"({"error":"internal server error"})");
  };
  testing::internal::CaptureStdout();
  Response r = call(main_stack(left, limits), make_request(http::verb::get, "/api/v1/search"));
  std::string out = testing::internal::GetCapturedStdout();
  log::init(log::Filter::default_filter(), false);
  EXPECT_EQ(r.message.result(), http::status::internal_server_error);
  // The 500 is still returned, but it must not be logged as a failed response, since the client
  // had already left.
  EXPECT_EQ(out.find("response failed"), std::string::npos) << out;
}

TEST(MainStack, DeclaredBodyOverTheLimitNeverReachesTheHandler) {
  int calls = 0;
  Handler handler = [&](RequestPtr) -> asio::awaitable<Response> {
    ++calls;
    co_return text_response(http::status::ok, "ok");
  };
  auto stack = main_stack(handler, limits);
  // One byte over the limit of 65536. The request carries no real body, so the header alone
  // decides; the later request with exactly 65536 passes.
  Response refused = call(stack, make_request(http::verb::post, "/api/v1/ingest", {{"Content-Length", "65537"}}));
  EXPECT_EQ(refused.message.result(), http::status::payload_too_large);
  EXPECT_EQ(refused.message.body(), "length limit exceeded");
  EXPECT_EQ(header(refused, "content-type"), "text/plain; charset=utf-8");
  // Unlike the panic reply, this refusal does carry the security headers.
  EXPECT_EQ(header(refused, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header(refused, "x-request-id").size(), 36u);
  EXPECT_EQ(calls, 0);
  Response passed = call(stack, make_request(http::verb::post, "/api/v1/ingest", {{"Content-Length", "65536"}}));
  EXPECT_EQ(passed.message.result(), http::status::ok);
  EXPECT_EQ(calls, 1);
}

TEST(MainStack, TimeoutAnswers408AndAbandonsTheHandler) {
  std::atomic<bool> abandoned = false;
  Handler slow = [&](RequestPtr request) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    // The callback refers to the timer in this coroutine's frame, which is alive while the wait
    // below is pending. Without the cancel, call() would block for the whole hour.
    request->abandon->on_abandon([&] {
      abandoned = true;
      timer.cancel();
    });
    boost::system::error_code ec;
    // redirect_error delivers the cancellation as an error code, so the coroutine goes on to its
    // co_return instead of throwing. Its late response is dropped in favour of the 408.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return text_response(http::status::ok, "late");
  };
  // The timeout layer sits inside the security headers layer, so the 408 gets those headers too.
  Handler stack = security_headers_layer(timeout_layer(slow, 20ms));
  Response r = call(stack, make_request(http::verb::get, "/api/v1/search"));
  EXPECT_EQ(r.message.result(), http::status::request_timeout);
  EXPECT_EQ(r.message.body(), "");
  EXPECT_EQ(header(r, "x-frame-options"), "SAMEORIGIN");
  EXPECT_TRUE(abandoned);

  Handler quick = [](RequestPtr) -> asio::awaitable<Response> { co_return text_response(http::status::ok, "done"); };
  EXPECT_EQ(call(timeout_layer(quick, 20ms), make_request(http::verb::get, "/")).message.body(), "done");

  Handler failing = [](RequestPtr) -> asio::awaitable<Response> {
    throw std::runtime_error("inner");
    co_return Response{};
  };
  // The timeout layer must pass an exception from its handler outwards; otherwise the panic guard
  // around it would have nothing to catch.
  EXPECT_EQ(call(panic_guard_layer(timeout_layer(failing, 1s)), make_request(http::verb::get, "/")).message.body(),
            "Service panicked");
}

TEST(MainStack, TimeoutWaitsForWorkThatHasBegunIrrevocably) {
  // Work that can no longer be stopped (a database write) begun before the timer fires is answered with its own
  // outcome, however late: a 408 would report as failed what was done. Begun after it, it may not start at all.
  struct Case {
    const char* name;
    std::chrono::milliseconds begins_after;
    http::status status;
    const char* body;
  } cases[] = {
      {"begun before the timeout", 0ms, http::status::created, "written"},
      {"begun after the timeout", 60ms, http::status::request_timeout, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty unless the handler gets as far as asking, so the ASSERT below also proves that
    // it ran on after a 408.
    std::optional<bool> began;
    Handler writes = [&](RequestPtr request) -> asio::awaitable<Response> {
      asio::steady_timer timer(co_await asio::this_coro::executor, c.begins_after);
      co_await timer.async_wait(asio::use_awaitable);
      // Returns true if the request has not been abandoned yet. With the 20 ms timeout, asking at
      // about 0 ms succeeds and asking at 60 ms fails.
      began = request->abandon->begin_irrevocable();
      timer.expires_after(60ms);  // longer than the timeout: the write itself
      co_await timer.async_wait(asio::use_awaitable);
      // In the first case this answer arrives at about 60 ms, well past the timeout, and is still
      // delivered. In the second the 408 has long been sent, so this response is discarded.
      co_return text_response(*began ? http::status::created : http::status::internal_server_error, "written");
    };
    Response r = call(timeout_layer(writes, 20ms), make_request(http::verb::post, "/api/v1/ingest"));
    EXPECT_EQ(r.message.result(), c.status);
    EXPECT_EQ(r.message.body(), c.body);
    ASSERT_TRUE(began.has_value());
    EXPECT_EQ(*began, c.status == http::status::created);
  }
}

TEST(MainStack, BodyIsReadAfterThePermitAndUnderTheTimeout) {
  // One permit makes a request that fails to give it back visible: the next one could not run. The
  // timeout of 1 s is real time that the test spends waiting.
  const StackLimits one{65536, 1s, 1};
  asio::io_context io;
  std::vector<std::string> events;
  Handler handler = [&](RequestPtr request) -> asio::awaitable<Response> {
    events.push_back("handler " + request->path);
    co_return text_response(http::status::ok, request->message.body());
  };
  auto stack = main_stack(read_body_layer(handler), one);

  // A body that never ends: its read stops only when the request is abandoned.
  auto stalled = make_request(http::verb::post, "/stalled");
  // Stands in for reading from a socket; the read_body layer calls it from inside the stack.
  stalled->read_body = [&events](Request& r) -> asio::awaitable<void> {
    events.push_back("read /stalled");
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    r.abandon->on_abandon([&timer] { timer.cancel(); });
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    r.body_error = "cancelled";
  };
  auto whole = make_request(http::verb::post, "/whole");
  whole->read_body = [&events](Request& r) -> asio::awaitable<void> {
    events.push_back("read /whole");
    r.message.body() = "abc";
    co_return;
  };
  std::map<std::string, Response> responses;
  // A std::function, because the lambda calls itself through this name to start the second
  // request.
  std::function<void(RequestPtr)> spawn = [&](RequestPtr request) {
    asio::co_spawn(
        io,
        [&, request]() -> asio::awaitable<void> {
          // request is captured by value because the coroutine outlives the call to spawn that
          // started it; the rest refers to locals that outlive io.run().
          Response r = co_await stack(request);
          events.push_back("response " + request->path + " " + std::to_string(r.message.result_int()));
          responses[request->path] = std::move(r);
          // Starting the second request only after the first has been answered keeps the order of
          // events fixed.
          if (request == stalled) spawn(whole);
        },
        asio::detached);
  };
  spawn(stalled);
  io.run();
  // The timeout answers the stalled body without its handler and lets the route's only permit go: the next
  // request of the route reads its body and is served.
  EXPECT_EQ(events, (std::vector<std::string>{"read /stalled", "response /stalled 408", "read /whole", "handler /whole",
                                              "response /whole 200"}));
  EXPECT_EQ(responses["/stalled"].message.body(), "");
  EXPECT_EQ(responses["/whole"].message.body(), "abc");
}

TEST(MainStack, HeadIsJudgedFirstAndThePermitWaitCountsInsideTheTimeout) {
  // The route's one permit is held by work that has begun irrevocably and outlasts the timeout. A request its head
  // check refuses is answered at once, not queued. One that passes waits for the permit only until its own timeout:
  // 408, its body unread and its handler never run; and it leaves the queue, so the next request is served once
  // the work is done.
  const StackLimits one{65536, 1s, 1};
  asio::io_context io;
  std::vector<std::string> events;
  async::Channel<int> release(1);
  // Declared ahead of the handler, which calls it, and assigned further down. It must be assigned
  // before the first request runs.
  std::function<void(std::string)> spawn;
  Handler handler = [&](RequestPtr request) -> asio::awaitable<Response> {
    events.push_back("handler " + request->path);
    if (request->path == "/held") {
      // Begun before its timeout, so /held is still answered 200 although its response comes after
      // more than a second.
      EXPECT_TRUE(request->abandon->begin_irrevocable());
      // Both requests start while /held keeps the permit, so neither could get one at this point.
      spawn("/waiting");
      spawn("/refused");
      co_await release.receive();
    }
    co_return text_response(http::status::ok, "done");
  };
  // nullopt lets the request go on to the permit queue; a response ends it there.
  HeadCheck refuse = [](const Request& request) -> std::optional<Response> {
    if (request.path != "/refused") return std::nullopt;
    return json_response(http::status::unauthorized, R"({"error":"invalid bearer token"})");
  };
  auto stack = main_stack(read_body_layer(handler), one, refuse);
  auto request_to = [&events](std::string path) {
    auto request = make_request(http::verb::post, path);
    // Records the read and leaves the body empty. path is copied, as the hook runs after
    // request_to has returned.
    request->read_body = [&events, path](Request&) -> asio::awaitable<void> {
      events.push_back("read " + path);
      co_return;
    };
    return request;
  };
  std::map<std::string, Response> responses;
  spawn = [&](std::string path) {
    asio::co_spawn(
        io,
        [&, path]() -> asio::awaitable<void> {
          Response r = co_await stack(request_to(path));
          events.push_back("response " + path + " " + std::to_string(r.message.result_int()));
          responses[path] = std::move(r);
          // /held is let go only after /waiting has been answered, so the 408 must come from the
          // timeout and not from a freed permit.
          if (path == "/waiting") release.try_send(1);
          // By now the permit should be free. If /waiting had kept its place in the queue, it
          // could take the permit ahead of /after.
          if (path == "/held") spawn("/after");
        },
        asio::detached);
  };
  spawn("/held");
  io.run_for(10s);  // a bound only: the run ends as soon as every request is answered
  // Traced: /held reads its body and blocks, /refused gets 401 at once, and /waiting gets 408
  // after about 1 s with no read or handler event. That reply releases /held, whose 200 in turn
  // starts /after.
  EXPECT_EQ(events,
            (std::vector<std::string>{"read /held", "handler /held", "response /refused 401", "response /waiting 408",
                                      "response /held 200", "read /after", "handler /after", "response /after 200"}));
  EXPECT_EQ(responses["/waiting"].message.body(), "");
  EXPECT_EQ(header(responses["/waiting"], "x-request-id").size(), 36u);  // the 408 passed the route's stack
  // The refusal by the head check also passes through the security headers layer.
  EXPECT_EQ(header(responses["/refused"], "x-content-type-options"), "nosniff");
}

TEST(LightStack, NoRequestIdNoTimeout) {
  Handler handler = [](RequestPtr request) -> asio::awaitable<Response> {
    // Checked inside the handler as well as on the response, so the light stack adds no id in
    // either direction.
    EXPECT_EQ(request->message.find("x-request-id"), request->message.end());
    co_return text_response(http::status::ok, std::string(400, 'x'));
  };
  Response r = call(light_stack(handler, limits, "light_request"),
                    make_request(http::verb::get, "/stream", {{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(header(r, "x-request-id"), "(absent)");
  EXPECT_EQ(header(r, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header(r, "content-encoding"), "gzip");
}

TEST(Stacks, EachStackHasItsOwnConcurrencyLimit) {
  // A copy, so the shared limits keep their higher concurrency for the other tests.
  StackLimits one = limits;
  one.max_concurrency = 1;
  asio::io_context io;
  auto release = std::make_shared<async::Channel<int>>(1);
  std::vector<std::string> events;
  Handler gated = [&](RequestPtr request) -> asio::awaitable<Response> {
    events.push_back("start " + request->path);
    // Only /first waits, holding its permit until the test sends to the channel.
    if (request->path == "/first") co_await release->receive();
    events.push_back("end " + request->path);
    co_return text_response(http::status::ok, "");
  };
  // Both stacks wrap the same handler with the same limits; what differs is that each call to
  // main_stack creates its own permits.
  auto search = main_stack(gated, one);
  auto detail = main_stack(gated, one);
  // The stack is captured by reference, so it must be a named object that lives until io.run()
  // returns; a temporary would not do.
  auto spawn = [&](Handler& stack, std::string path) {
    asio::co_spawn(
        io, [&stack, path]() -> asio::awaitable<void> { co_await stack(make_request(http::verb::get, path)); },
        asio::detached);
  };
  spawn(search, "/first");
  spawn(search, "/second");
  spawn(detail, "/other");
  // Bounded, because /first cannot finish yet and run() would not return at this point.
  io.run_for(50ms);
  // The second search waits for the permit; the other route does not.
  EXPECT_EQ(events, (std::vector<std::string>{"start /first", "start /other", "end /other"}));
  release->try_send(1);
  // run_for may leave the context stopped, and run() would then return at once without serving the
  // rest.
  io.restart();
  io.run();
  // /second starts only after /first has ended, which shows that a queued request gets the permit
  // once it is given back.
  EXPECT_EQ(events, (std::vector<std::string>{"start /first", "start /other", "end /other", "end /first",
                                              "start /second", "end /second"}));
}

}  // namespace
}  // namespace qb::api::detail
