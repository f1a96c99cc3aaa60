#pragma once

// The request and response types that route handlers and layers exchange.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/result.hpp"

namespace qb::api {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Fired at most once, when a request is abandoned: its client went away or the timeout dropped its handler.
// Work that outlives the handler (a blocking search) listens here to stop early.
class AbandonSignal {
 public:
  // Runs `callback` when the request is abandoned; at once when it already was.
  void on_abandon(std::function<void()> callback);
  void abandon();
  bool abandoned() const;

  // The handler starts work that can be neither stopped nor undone (a database write): from now on the request is
  // answered with its outcome, never given up for the timeout or for a client that only ended its stream, since
  // such a reply (or none) would not tell what was done. False when the request was abandoned already: the work
  // must not start.
  bool begin_irrevocable();
  // Gives the request up unless its work has begun irrevocably; true when it is abandoned.
  bool abandon_unless_irrevocable();

 private:
  // Checked and marked under one lock, so that work cannot begin between the two.
  bool abandon_if(bool unless_irrevocable);

  mutable std::mutex mutex_;
  bool abandoned_ = false;
  bool irrevocable_ = false;
  std::vector<std::function<void()>> callbacks_;
};

struct Request {
  HttpRequest message;
  boost::asio::ip::address peer;          // the TCP peer's address, as accepted
  std::string path;                       // the target's path, still percent-encoded
  std::optional<std::string> query;       // the text after "?", absent without one
  std::vector<std::string> params;        // path parameters, percent-decoded, in pattern order
  std::optional<std::string> body_error;  // why the body could not be read whole
  std::shared_ptr<AbandonSignal> abandon = std::make_shared<AbandonSignal>();
  // Reads the rest of the body from the connection into `message.body()`, or sets `body_error`. Set by the
  // connection when the body did not come whole with the head; the route's stack calls it before the
  // handler, so the read holds the route's permit and runs under its timeout. Later calls do nothing.
  std::function<boost::asio::awaitable<void>(Request&)> read_body;
  // Set by a route stack whose own timeout covers the body read and answers 408 when it passes; the
  // connection then puts no shorter total deadline of its own on the read, which would end it without a reply.
  bool body_read_timed = false;
  // The body came too slowly for its own deadline (see ConnectionLimits::body_grace): answered 408, unread.
  bool body_timed_out = false;
  // Set by the connection: a layer calls it with true when the request starts to wait for a turn it may go
  // without (a route permit), and with false when that wait ends. While it waits so, or for its body, a shortage
  // of descriptors may end the request without a reply to free its connection.
  std::function<void(bool)> mark_waiting;

  // Splits the message's target into path and query (origin or absolute form).
  void set_target_parts();
};
using RequestPtr = std::shared_ptr<Request>;

// A body produced piece by piece; the connection sends it chunked unless the head holds a Content-Length.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece; an empty piece ends the body. An error ends the connection.
  virtual boost::asio::awaitable<Result<std::string>> next() = 0;
  // The client went away: make a pending next() end soon (with an error) instead of waiting for its data.
  virtual void cancel() {}
};

struct Response {
  HttpResponse message;
  std::shared_ptr<BodyStream> stream;  // when set, the body comes from here instead of message.body()
  // When set, the body is these bytes, which live as long as the process (an embedded file, or its gzip form made
  // once): they are sent from where they lie and message.body() stays empty, so that a reply waiting on a slow
  // client holds no copy of them.
  std::optional<std::string_view> static_body;

  // The body to send when there is no stream.
  std::string_view body() const { return static_body ? *static_body : std::string_view(message.body()); }
};

using Handler = std::function<boost::asio::awaitable<Response>(RequestPtr)>;
// Judges a request from its head alone, before it waits for a permit or any of its body is read: the refusal to
// answer with, or none to go on. Cheap; never waits.
using HeadCheck = std::function<std::optional<Response>(const Request&)>;

Response make_response(http::status status, std::string_view content_type, std::string body);
Response json_response(http::status status, std::string body);  // "application/json"
Response text_response(http::status status, std::string body);  // "text/plain; charset=utf-8"

inline boost::beast::string_view to_beast(std::string_view s) { return {s.data(), s.size()}; }
inline std::string_view to_std(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Calls `f` with each value of the header `name`, in order.
template <class Fields, class F>
void for_each_value(const Fields& fields, http::field name, F&& f) {
  auto range = fields.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) f(to_std(it->value()));
}

// The first value of a header, or none.
std::optional<std::string_view> header_value(const HttpRequest& message, std::string_view name);

}  // namespace qb::api
