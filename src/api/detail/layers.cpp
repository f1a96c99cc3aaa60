#include "api/detail/layers.hpp"

#include <charconv>
#include <exception>
#include <optional>
#include <stop_token>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/detail/compression.hpp"
#include "api/detail/request_id.hpp"
#include "common/async/semaphore.hpp"
#include "common/log.hpp"

namespace qb::api::detail {

namespace asio = boost::asio;

namespace {

// 408 with an empty body.
Response request_timeout_reply() {
  Response response;
  response.message.result(http::status::request_timeout);
  return response;
}

}  // namespace

Handler compression_layer(Handler next) {
  return [next = std::move(next)](RequestPtr request) -> asio::awaitable<Response> {
    Response response = co_await next(request);
    co_return compress_response(request->message, std::move(response));
  };
}

Handler request_id_layer(Handler next) {
  return [next = std::move(next)](RequestPtr request) -> asio::awaitable<Response> {
    auto& message = request->message;
    if (message.find("x-request-id") == message.end()) message.set("x-request-id", new_request_id());
    std::string id(to_std(message["x-request-id"]));
    Response response = co_await next(request);
    if (response.message.find("x-request-id") == response.message.end())
      response.message.set("x-request-id", to_beast(id));
    co_return response;
  };
}

Handler trace_layer(Handler next, std::string_view span, bool with_request_fields) {
  return [next = std::move(next), span = std::string(span),
          with_request_fields](RequestPtr request) -> asio::awaitable<Response> {
    const auto started = std::chrono::steady_clock::now();
    std::string method(to_std(request->message.method_string()));
    std::string uri(to_std(request->message.target()));
    std::string version = request->message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    auto fields_note = [&] {
      return with_request_fields ? fmt::format("{}{{method={} uri={} version={}}}", span, method, uri, version)
                                 : fmt::format("{}{{method={}}}", span, method);
    };
    QB_DEBUG(http_trace_target, "started processing request", {"span", fields_note()});
    Response response = co_await next(request);
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::string latency_text = fmt::format("{} ms", latency.count());
    auto status = response.message.result_int();
    QB_DEBUG(http_trace_target, "finished processing request", {"span", fields_note()}, {"latency", latency_text},
             {"status", status});
    // An abandoned request's reply is never sent (its client left, or the timeout answered instead): its
    // failure is no failure of the server, and logging it would let any client flood the log.
    if (status >= 500 && status <= 599 && !request->abandon->abandoned()) {
      QB_ERROR(http_trace_target, "response failed", {"span", fields_note()},
               {"classification", fmt::format("Status code: {} {}", status, to_std(response.message.reason()))},
               {"latency", latency_text});
    }
    co_return response;
  };
}

Handler panic_guard_layer(Handler next) {
  return [next = std::move(next)](RequestPtr request) -> asio::awaitable<Response> {
    std::exception_ptr error;
    try {
      co_return co_await next(request);
    } catch (...) {
      error = std::current_exception();
    }
    QB_ERROR(http_trace_target, "Service panicked: " + exception_text(error));
    co_return text_response(http::status::internal_server_error, "Service panicked");
  };
}

Handler security_headers_layer(Handler next) {
  return [next = std::move(next)](RequestPtr request) -> asio::awaitable<Response> {
    Response response = co_await next(request);
    auto& head = response.message;
    if (head.find("x-content-type-options") == head.end()) head.set("x-content-type-options", "nosniff");
    if (head.find("referrer-policy") == head.end()) head.set("referrer-policy", "same-origin");
    if (head.find("x-frame-options") == head.end()) head.set("x-frame-options", "SAMEORIGIN");
    co_return response;
  };
}

Handler body_limit_layer(Handler next, std::uint64_t limit) {
  return [next = std::move(next), limit](RequestPtr request) -> asio::awaitable<Response> {
    if (auto declared = header_value(request->message, "content-length")) {
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
      if (ec == std::errc() && end == declared->data() + declared->size() && length > limit)
        co_return text_response(http::status::payload_too_large, "length limit exceeded");
    }
    co_return co_await next(request);
  };
}

Handler timeout_layer(Handler next, std::chrono::steady_clock::duration timeout) {
  return [next = std::move(next), timeout](RequestPtr request) -> asio::awaitable<Response> {
    // The handler runs as its own coroutine so that the timer can answer without waiting for it. Both run on
    // the connection's strand, so the timer doubles as the signal that the handler is done.
    struct Race {
      explicit Race(const asio::any_io_executor& executor, std::chrono::steady_clock::duration timeout)
          : timer(executor, timeout) {}
      asio::steady_timer timer;
      std::optional<Response> response;
      std::exception_ptr error;
    };
    auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(executor, timeout);
    request->body_read_timed = true;
    asio::co_spawn(
        executor,
        [next, request, race]() -> asio::awaitable<void> {
          try {
            race->response.emplace(co_await next(request));
          } catch (...) {
            race->error = std::current_exception();
          }
          race->timer.cancel();
        },
        asio::detached);
    boost::system::error_code ec;
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A handler whose work has begun irrevocably (a database write) is waited for: a 408 would report as failed
    // what may then be done. Such work is bounded by its own limits (the database's busy timeout).
    const bool timed_out = !race->response && !race->error && request->abandon->abandon_unless_irrevocable();
    while (!timed_out && !race->response && !race->error) {
      race->timer.expires_at(asio::steady_timer::time_point::max());
      co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (race->error) std::rethrow_exception(race->error);
    if (race->response) co_return std::move(*race->response);
    co_return request_timeout_reply();
  };
}

Handler read_body_layer(Handler next) {
  return [next = std::move(next)](RequestPtr request) -> asio::awaitable<Response> {
    if (request->read_body) co_await request->read_body(*request);
    // Abandoned while its body was read (the timeout, a forced stop), or the body came too slowly: the handler
    // is not started. An abandoned request's reply is read by no one.
    if (request->abandon->abandoned() || request->body_timed_out) co_return request_timeout_reply();
    co_return co_await next(request);
  };
}

Handler head_check_layer(Handler next, HeadCheck check) {
  return [next = std::move(next), check = std::move(check)](RequestPtr request) -> asio::awaitable<Response> {
    if (auto refusal = check(*request)) co_return std::move(*refusal);
    co_return co_await next(request);
  };
}

Handler concurrency_layer(Handler stack, std::shared_ptr<async::Semaphore> permits) {
  return [stack = std::move(stack), permits = std::move(permits)](RequestPtr request) -> asio::awaitable<Response> {
    std::optional<async::Permit> permit = permits->try_acquire();
    if (!permit) {
      // A request given up while it waits (the timeout, its client gone, a shortage of descriptors) leaves the
      // queue at once instead of taking a turn that no one would use.
      std::stop_source give_up;
      request->abandon->on_abandon([give_up]() mutable { give_up.request_stop(); });
      if (request->mark_waiting) request->mark_waiting(true);
      permit = co_await permits->acquire(give_up.get_token());
      if (request->mark_waiting) request->mark_waiting(false);
      if (!permit) co_return request_timeout_reply();
    }
    co_return co_await stack(request);
  };
}

Handler main_stack(Handler handler, const StackLimits& limits, HeadCheck head_check) {
  // The wait for a permit counts inside the timeout, so that a request queued behind slow ones is answered 408
  // in time rather than held without limit.
  Handler h = concurrency_layer(std::move(handler), std::make_shared<async::Semaphore>(limits.max_concurrency));
  h = timeout_layer(std::move(h), limits.request_timeout);
  if (head_check) h = head_check_layer(std::move(h), std::move(head_check));
  h = body_limit_layer(std::move(h), limits.max_body_bytes);
  h = security_headers_layer(std::move(h));
  h = panic_guard_layer(std::move(h));
  h = trace_layer(std::move(h), "request", true);
  h = request_id_layer(std::move(h));
  return compression_layer(std::move(h));
}

Handler light_stack(Handler handler, const StackLimits& limits, std::string_view trace_span) {
  Handler h = body_limit_layer(std::move(handler), limits.max_body_bytes);
  h = security_headers_layer(std::move(h));
  h = panic_guard_layer(std::move(h));
  h = trace_layer(std::move(h), trace_span, false);
  h = compression_layer(std::move(h));
  return concurrency_layer(std::move(h), std::make_shared<async::Semaphore>(limits.max_concurrency));
}

}  // namespace qb::api::detail
