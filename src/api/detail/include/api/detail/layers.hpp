#pragma once

// The layer stacks that wrap each route's handler, innermost last.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "api/http.hpp"

namespace qb::async {
class Semaphore;
}

namespace qb::api::detail {

struct StackLimits {
  std::uint64_t max_body_bytes = 65536;
  std::chrono::seconds request_timeout{30};
  std::uint64_t max_concurrency = 64;
};

// Compression rules on the way out (see compression.hpp).
Handler compression_layer(Handler next);
// Gives the request an "x-request-id" when it has none and copies it onto the response unless that has one.
Handler request_id_layer(Handler next);
// DEBUG "started processing request" and "finished processing request", ERROR "response failed" on 5xx
// unless the request was abandoned.
// `with_request_fields` adds the uri and version to the method.
Handler trace_layer(Handler next, std::string_view span, bool with_request_fields);
// An exception escaping the inner layers answers 500 "Service panicked" and is logged; serving goes on.
Handler panic_guard_layer(Handler next);
// nosniff, same-origin referrers and same-origin framing, each unless the response set its own.
Handler security_headers_layer(Handler next);
// A declared Content-Length above `limit` answers 413 "length limit exceeded" without calling the handler.
Handler body_limit_layer(Handler next, std::uint64_t limit);
// No response within `timeout`: the request is abandoned and answered 408 with an empty body. The handler's
// coroutine is left to finish on its own; its result is dropped. Runs on a strand (a connection's).
Handler timeout_layer(Handler next, std::chrono::steady_clock::duration timeout);
// Reads the request's body from the connection (see Request::read_body) before calling `next`; a body that came
// too slowly (Request::body_timed_out) answers 408 without calling it. Only a route that takes a body has it,
// innermost: a route without it answers without reading what the client sends after the head, and its connection
// ends after the reply.
Handler read_body_layer(Handler next);
// Answers with `check`'s refusal when it has one, without calling `next`.
Handler head_check_layer(Handler next, HeadCheck check);
// Holds a permit of `permits` from before `stack` runs until its response is produced. Waiting is not refused,
// but a request abandoned while it waits leaves the queue (408, never sent); the wait is marked with
// Request::mark_waiting.
Handler concurrency_layer(Handler stack, std::shared_ptr<async::Semaphore> permits);

// The stack of the API and web-client routes around `handler`, with its own semaphore, taken inside the timeout.
// `head_check`, when given, judges the request after the body limit and before the timeout and the permit. Neither
// stack reads the request's body: wrap `handler` in read_body_layer for that.
Handler main_stack(Handler handler, const StackLimits& limits, HeadCheck head_check = {});
// The lighter stack, for routes whose responses stream for as long as the client reads: no request id and no
// timeout; traced as `trace_span`.
Handler light_stack(Handler handler, const StackLimits& limits, std::string_view trace_span);

// The trace layers log under this target, outside the program's own, so the default filter hides them.
inline constexpr std::string_view http_trace_target = "http::trace";

}  // namespace qb::api::detail
