#include "api/detail/http_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "common/async/join_set.hpp"
#include "common/async/sleep.hpp"
#include "common/log.hpp"

namespace qb::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view server_target = "http::server";
// When accepting fails for want of descriptors: how many connections waiting for a request give theirs back each
// time, and how often the shortage is logged.
constexpr std::size_t waiting_closed_per_shortage = 32;
constexpr auto descriptor_warning_interval = std::chrono::minutes(1);
// How much a request body read asks of the socket at a time.
constexpr std::size_t body_read_size = 16 * 1024;
constexpr std::string_view length_limit_text = "length limit exceeded";
constexpr std::string_view body_too_slow_text = "request body too slow";

// Replies that never carry content; a Content-Length on them is forbidden, or for a 304 would describe the content
// of the 200 reply (RFC 9110 8.6).
bool never_has_content(http::status status) {
  return status == http::status::not_modified || status == http::status::no_content ||
         http::to_status_class(status) == http::status_class::informational;
}

// Calls `f` with each item of the comma lists in every `name` line of `fields`, blanks around it trimmed and empty
// items left out: lines of one name form one list (RFC 9110 section 5.3).
template <class F>
void for_each_list_item(const HttpRequest& fields, http::field name, F&& f) {
  for_each_value(fields, name, [&](std::string_view value) {
    while (!value.empty()) {
      auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) f(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  });
}

// Whether the client lets the connection stay open after this request's response. A "close" option in any
// Connection line ends it (RFC 9112 section 9.6); HTTP/1.0 stays open only when asked with "keep-alive". Beast's
// own keep_alive() reads the first Connection line alone, and on HTTP/1.0 lets "keep-alive" outweigh "close".
bool client_keeps_alive(const HttpRequest& message) {
  bool close = false;
  bool keep_alive = false;
  for_each_list_item(message, http::field::connection, [&](std::string_view option) {
    if (beast::iequals(to_beast(option), "close")) close = true;
    if (beast::iequals(to_beast(option), "keep-alive")) keep_alive = true;
  });
  return !close && (message.version() >= 11 || keep_alive);
}

// What a connection learns from its client while it waits: gone (reset), sending more bytes, done sending (the end
// of its stream, which may be only its sending half: it may still read the reply), quiet (woken for nothing), or
// the wait was cancelled.
enum class ClientSign { gone, sending, ended, quiet, cancelled };

// A client's TCP socket, with a deadline on each operation.
class TcpTransport {
 public:
  // Deadlines apply, so a closing connection may wait a little for the rest of a request it did not read.
  static constexpr bool has_clock = true;

  explicit TcpTransport(tcp::socket socket) : stream_(std::move(socket)) {}

  beast::tcp_stream& stream() { return stream_; }
  asio::ip::address peer() {
    boost::system::error_code ec;
    return stream_.socket().remote_endpoint(ec).address();
  }
  void expires_after(std::chrono::steady_clock::duration timeout) { stream_.expires_after(timeout); }
  void expires_never() { stream_.expires_never(); }
  // Ends the read or write under way with operation_aborted.
  void cancel() { stream_.cancel(); }
  void shutdown() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  }
  // Sends the end of our stream after what was written, and goes on reading.
  void shutdown_send() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }
  void close() {
    boost::system::error_code ec;
    stream_.socket().close(ec);
  }

  // Waits until the idle socket becomes readable and tells whether the client reset it, ended its stream, sends
  // more bytes, or woke us for nothing. wake() ends the wait.
  asio::awaitable<ClientSign> watch_client() {
    boost::system::error_code ec;
    co_await stream_.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return ClientSign::cancelled;
    if (ec) co_return ClientSign::gone;
    co_return peek();
  }
  void wake() {
    boost::system::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  // Looks at the socket without waiting or consuming: bytes waiting, nothing yet, the end of the client's stream,
  // or a reset.
  ClientSign peek() {
    char probe;
    ssize_t n = ::recv(stream_.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return ClientSign::sending;
    if (n == 0) return ClientSign::ended;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return ClientSign::quiet;
    return ClientSign::gone;
  }

 private:
  beast::tcp_stream stream_;
};

// A Beast test stream, which can fail any chosen read or write. It has no clock, so deadlines are left out, and it
// cannot tell a client that went away: the client counts as present until a read or write says otherwise.
class TestStreamTransport {
 public:
  static constexpr bool has_clock = false;

  explicit TestStreamTransport(beast::test::stream& stream) : stream_(stream), watch_(stream.get_executor()) {}

  beast::test::stream& stream() { return stream_; }
  asio::ip::address peer() { return asio::ip::address_v4::loopback(); }
  void expires_after(std::chrono::steady_clock::duration) {}
  void expires_never() {}
  // A test stream cannot cancel a read but by closing; the connection ends after a cancelled read anyway.
  void cancel() { stream_.close(); }
  void shutdown() {}
  void shutdown_send() {}
  void close() {
    stream_.close();
    wake();
  }

  asio::awaitable<ClientSign> watch_client() {
    watch_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await watch_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return ClientSign::cancelled;
  }
  void wake() { watch_.cancel(); }

  ClientSign peek() { return stream_.buffer().size() > 0 ? ClientSign::sending : ClientSign::quiet; }

 private:
  beast::test::stream& stream_;
  asio::steady_timer watch_;
};

template <class Transport>
class Connection;
using TcpConnection = Connection<TcpTransport>;

}  // namespace

// The live connections, so that a forced stop can reach each one and a shortage of descriptors those that wait for
// a request.
class ConnectionRegistry {
 public:
  std::list<std::weak_ptr<TcpConnection>>::iterator add(std::weak_ptr<TcpConnection> connection) {
    std::lock_guard lock(mutex_);
    connections_.push_front(std::move(connection));
    return connections_.begin();
  }
  void remove(std::list<std::weak_ptr<TcpConnection>>::iterator it) {
    std::lock_guard lock(mutex_);
    connections_.erase(it);
  }
  std::vector<std::shared_ptr<TcpConnection>> live() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<TcpConnection>> out;
    for (auto& weak : connections_)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }

  // Asks at most `most` connections that only wait (for a request, idle or partway through its head; for the
  // body of their request; for a route permit; or lingering after a reply) to close, those that have waited
  // longest first; the number asked.
  std::size_t close_waiting(std::size_t most);

 private:
  std::mutex mutex_;
  std::list<std::weak_ptr<TcpConnection>> connections_;
};

namespace {

struct Outcome {
  std::optional<Response> response;
  std::exception_ptr error;
};

// One client connection over a transport (TcpTransport, or TestStreamTransport in tests). Every step runs on the
// connection's strand.
template <class Transport>
class Connection : public std::enable_shared_from_this<Connection<Transport>> {
 public:
  // `registry`, when given, lists the connection once it calls register_self().
  Connection(Transport transport, Handler handler, const ConnectionLimits& limits,
             std::shared_ptr<ConnectionRegistry> registry)
      : transport_(std::move(transport)),
        handler_(std::move(handler)),
        limits_(limits),
        registry_(std::move(registry)),
        peer_(transport_.peer()) {}

  ~Connection() {
    if (registered_) registry_->remove(*registered_);
  }

  void register_self() { registered_ = registry_->add(this->weak_from_this()); }

  asio::any_io_executor executor() { return transport_.stream().get_executor(); }

  asio::awaitable<void> run(std::stop_token shutdown) {
    auto self = this->shared_from_this();
    std::stop_callback on_shutdown(shutdown,
                                   [self] { asio::post(self->executor(), [self] { self->stop_when_idle(); }); });
    while (!closed_) {
      if (!co_await serve_one()) break;
    }
    if (linger_ && !closed_ && !shed_) co_await linger();
    transport_.shutdown();
    transport_.close();
  }

  // Graceful stop: an idle connection closes now, a busy one after its current response. A request that has
  // already arrived is still answered.
  void stop_when_idle() {
    stopping_ = true;
    if (idle_) transport_.cancel();
  }

  // Descriptors run short: a connection that only waits closes at once, without a reply: for a request (idle, or
  // its head partly read, as a slow client keeps it), for its request's body (a client that trickles one holds the
  // connection as a slow head does), for a route permit (queued behind such bodies), or for the end of what its
  // client still sends after a reply (see linger()). One whose handler runs is left alone.
  void close_if_waiting() {
    if (waiting_since() == 0) return;
    shed_ = true;
    if (current_) current_->abandon->abandon();  // ends the body read or the wait for a permit
    transport_.cancel();
  }

  // When the connection began its present wait (for the next request, its body, a route permit, or the end of
  // a linger); 0 while it waits for none. Read from other threads.
  std::int64_t waiting_since() const { return waiting_since_.load(std::memory_order_relaxed); }

  // Forced stop: the request in flight is abandoned and the socket closed.
  void close_now() {
    closed_ = true;
    if (current_) current_->abandon->abandon();
    transport_.close();
  }

 private:
  // Where the body of the current request stands. Only a body read to its end leaves the connection
  // usable for the next request; any other state ends it after the response.
  enum class Body { none, unread, reading, complete, failed };

  // Serves one request; false when the connection must end.
  asio::awaitable<bool> serve_one() {
    boost::system::error_code ec;
    set_waiting(true);
    while (buffer_.size() == 0) {
      // Once stopping, only a request whose bytes have already arrived is still read and answered.
      if (stopping_ && !bytes_waiting()) co_return false;
      idle_ = !stopping_;
      transport_.expires_after(stopping_ ? limits_.header_timeout : limits_.idle_timeout);
      std::size_t n = co_await transport_.stream().async_read_some(buffer_.prepare(4096),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
      idle_ = false;
      if (closed_ || shed_) co_return false;
      if (ec == asio::error::operation_aborted && stopping_) continue;  // the stop woke the wait: look again
      if (ec) co_return false;
      buffer_.commit(n);
    }

    parser_.emplace();
    parser_->header_limit(limits_.header_limit);
    // The declared length is judged by the route's stack, not while the head is read. (This Beast compares
    // an unset limit as smaller than every length, so the widest limit stands for none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    transport_.expires_after(limits_.header_timeout);
    co_await http::async_read_header(transport_.stream(), buffer_, *parser_,
                                     asio::redirect_error(asio::use_awaitable, ec));
    set_waiting(false);
    if (shed_) co_return false;
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await write_plain(http::status::request_header_fields_too_large, 11);
      } else if (ec.category() == beast::http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await write_plain(http::status::bad_request, 11);
      }
      co_return false;
    }
    if (!framing_is_sound(parser_->get())) {
      co_await write_plain(http::status::bad_request, 11);
      co_return false;
    }

    auto request = std::make_shared<Request>();
    body_ = parser_->is_done() ? Body::none : Body::unread;
    if (body_ == Body::none) {
      request->message = parser_->release();
    } else {
      request->message = parser_->get();  // the head; the body follows when the route's stack reads it
      auto self = this->shared_from_this();
      request->read_body = [self](Request& r) { return self->read_body(r); };
    }
    request->peer = peer_;
    request->set_target_parts();
    request->mark_waiting = [weak = this->weak_from_this()](bool waiting) {
      if (auto self = weak.lock()) self->set_waiting(waiting);
    };

    current_ = request;
    auto outcome = co_await dispatch(request);
    current_.reset();
    set_waiting(false);
    if (!outcome || closed_ || shed_) co_return false;  // the client went away, or the connection was reclaimed
    if (outcome->error) {
      try {
        std::rethrow_exception(outcome->error);
      } catch (const std::exception& e) {
        QB_ERROR(server_target, "request handling failed", {"error", e.what()});
      } catch (...) {
        QB_ERROR(server_target, "request handling failed");
      }
      co_return false;
    }
    // A body left unread, cut off or refused leaves no known start for a next request. Most routes never read
    // one: the connection then ends after the reply, without taking in what the client still sends.
    const bool body_left = body_ != Body::none && body_ != Body::complete;
    bool keep_alive = client_keeps_alive(request->message) && !body_left && !stopping_;
    if (!co_await write_response(request->message, std::move(*outcome->response), keep_alive)) co_return false;
    // Bytes the client sent after this request (pipelined requests) would turn our close into a reset.
    if (body_left || (!keep_alive && (buffer_.size() > 0 || bytes_waiting()))) linger_ = true;
    co_return keep_alive;
  }

  // RFC 9112 sections 3.2 and 6.1 to 6.3: a request whose framing another party could read differently is
  // refused, so that no body can pass for a following request. The parser has already refused a
  // Content-Length beside "chunked", a repeated "chunked" line and lengths that disagree.
  static bool framing_is_sound(const HttpRequest& message) {
    const bool has_coding_line = message.find(http::field::transfer_encoding) != message.end();
    std::vector<std::string_view> codings;
    for_each_list_item(message, http::field::transfer_encoding,
                       [&](std::string_view coding) { codings.push_back(coding); });
    if (has_coding_line) {
      // HTTP/1.0 has no transfer codings; and only "chunked", alone, is a coding this server decodes.
      if (message.version() < 11) return false;
      if (codings.size() != 1 || !beast::iequals(to_beast(codings.front()), "chunked")) return false;
    }
    if (message.version() >= 11) {
      auto hosts = message.equal_range(http::field::host);
      if (std::distance(hosts.first, hosts.second) != 1) return false;
    }
    return true;
  }

  // Reads the body of the current request, once, when the route's stack asks for it: after the route's
  // permit was granted and under its timeout, which cancels the read by abandoning the request. The body has a
  // deadline of its own as well (ConnectionLimits::body_grace), and while it is read the connection may be
  // reclaimed when descriptors run short.
  asio::awaitable<void> read_body(Request& request) {
    if (body_ != Body::unread || closed_ || shed_) co_return;
    body_ = Body::reading;
    set_waiting(true);
    request.abandon->on_abandon([weak = this->weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      asio::dispatch(self->executor(), [self] {
        if (self->body_ == Body::reading) self->transport_.cancel();
      });
    });
    std::optional<std::string> error;
    auto expect = request.message.find(http::field::expect);
    if (expect != request.message.end() && beast::iequals(expect->value(), "100-continue")) {
      transport_.expires_after(limits_.write_timeout);
      static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      co_await asio::async_write(transport_.stream(), asio::buffer(go_on.data(), go_on.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) error = ec.message();
    }
    auto declared = parser_->content_length();
    if (!error && declared && *declared > limits_.body_limit) {
      error = length_limit_text;  // the route's stack refuses such a request before it gets here
    } else if (!error && request.abandon->abandoned()) {
      error = boost::system::error_code(asio::error::operation_aborted).message();
    } else if (!error) {
      parser_->body_limit(limits_.body_limit);
      if (request.body_read_timed) {
        transport_.expires_never();  // the route's timeout abandons the request, which cancels this read
      } else {
        transport_.expires_after(limits_.body_timeout);
      }
      error = co_await read_framed_body();
      request.body_timed_out = body_too_slow_;
    }
    set_waiting(false);
    if (!error) {
      request.message.body() = std::move(parser_->get().body());
      body_ = Body::complete;
    } else {
      // A stalled body also ends here: the route's timeout cancelled the read, or the stream closed the socket
      // when its own deadline passed.
      request.body_error = std::move(error);
      body_ = Body::failed;
    }
    if (body_waiter_) body_waiter_->cancel();
  }

  // Reads the rest of the body through the parser; none, or why it failed. Every byte taken counts: a chunked
  // body's size lines, extensions and trailers may add no more than `framing_allowance` to the body limit, and
  // a line still without its end (or the trailer section) may hold no more than `chunk_line_limit` bytes, so
  // that no framing can grow the buffer or keep the read going past the limits. A body that falls behind its own
  // deadline is cut off with `body_too_slow_` set.
  asio::awaitable<std::optional<std::string>> read_framed_body() {
    const std::uint64_t widest = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t most = limits_.body_limit > widest - limits_.framing_allowance
                                   ? widest
                                   : limits_.body_limit + limits_.framing_allowance;
    const auto started = std::chrono::steady_clock::now();
    body_too_slow_ = false;
    std::uint64_t taken = 0;
    boost::system::error_code ec;
    parser_->eager(true);
    while (true) {
      if (buffer_.size() > 0) {
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        taken += used;
        if (ec == http::error::need_more) ec = {};
        if (ec == http::error::body_limit || taken > most) co_return std::string(length_limit_text);
        if (ec) co_return ec.message();
        if (parser_->is_done()) co_return std::nullopt;
        // The parser takes body bytes as they come, so what it leaves is a line not yet ended.
        if (buffer_.size() > limits_.chunk_line_limit) co_return std::string("chunk line too long");
      }
      arm_body_deadline(started + limits_.body_grace + body_allowance(taken));
      std::size_t n = co_await transport_.stream().async_read_some(buffer_.prepare(body_read_size),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
      disarm_body_deadline();
      if (body_too_slow_) co_return std::string(body_too_slow_text);
      if (ec == asio::error::eof) {
        parser_->put_eof(ec);
        co_return (ec ? ec : http::error::partial_message).message();
      }
      if (ec) co_return ec.message();
      buffer_.commit(n);
    }
  }

  // The time that `taken` bytes of body buy beyond the grace, at the least rate a body must keep.
  std::chrono::steady_clock::duration body_allowance(std::uint64_t taken) const {
    if (limits_.body_min_rate == 0) return std::chrono::steady_clock::duration::zero();
    // Capped, so that the deadline stays far from the clock's end whatever the body limit.
    const double seconds = std::min(static_cast<double>(taken) / static_cast<double>(limits_.body_min_rate), 86400.0);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }

  // Cancels the read under way at `due`: a read the stream's own deadline ended would close the socket, and the
  // client would get no reply. Each arming has its own number, so a late firing cannot cut the next read.
  void arm_body_deadline(std::chrono::steady_clock::time_point due) {
    if constexpr (Transport::has_clock) {
      if (!body_deadline_) body_deadline_.emplace(executor());
      body_deadline_->expires_at(due);
      body_deadline_->async_wait(
          [weak = this->weak_from_this(), armed = ++body_deadline_armed_](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || self->body_deadline_armed_ != armed) return;
            self->body_too_slow_ = true;
            self->transport_.cancel();
          });
    }
  }
  void disarm_body_deadline() {
    ++body_deadline_armed_;
    if (body_deadline_) body_deadline_->cancel();
  }

  // Runs the handler while watching for the client to go away (a reset). None: it went away. The end of the
  // client's stream is no sure sign of leaving: a client may close its sending half after its request and still
  // read the reply. But a client that closed without a reset looks the same until a write fails, so a handler
  // still running `wait_after_client_end` after that is given up rather than left holding what it holds (a
  // torrent's session, a search) for a client that may be gone; unless its work has begun irrevocably (a
  // database write), which giving up would not stop: its outcome is awaited and sent. While the body is still to
  // be read its bytes are expected, and after a following request has arrived the client cannot be watched: in
  // both cases it is assumed present.
  asio::awaitable<std::optional<Outcome>> dispatch(RequestPtr request) {
    auto run = start_beside([self = this->shared_from_this(), request] { return self->handler_(request); });
    bool gone = false;
    while (!run->done && !gone && !closed_) {
      if (body_ == Body::unread || body_ == Body::reading) {
        body_waiter_.emplace(executor(), asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await body_waiter_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        body_waiter_.reset();
        continue;
      }
      // A failed body ends the connection after the reply; bytes of a following request are not a sign.
      if (body_ == Body::failed || buffer_.size() > 0) break;
      ClientSign sign = co_await watch_client();
      if (sign == ClientSign::quiet) continue;
      if (sign == ClientSign::gone) gone = true;
      if (sign == ClientSign::ended) {
        client_ended_ = true;
        co_await finished(*run, limits_.wait_after_client_end);
        gone = !run->done && request->abandon->abandon_unless_irrevocable();
        if (!run->done && !gone)
          QB_DEBUG(server_target, "client ended its stream; awaiting work that has begun irrevocably");
      }
      break;  // cancelled, the client's stream ended, or the next request is arriving: nothing more to learn
    }
    if (gone || closed_) request->abandon->abandon();
    co_await finished(*run);
    if (gone || closed_) co_return std::nullopt;
    co_return Outcome{std::move(run->value), run->error};
  }

  asio::awaitable<bool> write_response(const HttpRequest& request, Response response, bool keep_alive) {
    auto& message = response.message;
    message.version(request.version());
    message.keep_alive(keep_alive);
    const bool head = request.method() == http::verb::head;
    boost::system::error_code ec;
    if (!response.stream) {
      const bool content = !never_has_content(message.result());
      if (!content) {
        message.erase(http::field::content_length);
      } else {
        if (message.chunked() && request.version() < 11) message.chunked(false);
        if (!message.chunked()) message.content_length(response.body().size());
      }
      transport_.expires_after(limits_.write_timeout);
      if (head || !content || !response.static_body) {
        http::response_serializer<http::string_body> serializer(message);
        if (head) {
          co_await http::async_write_header(transport_.stream(), serializer,
                                            asio::redirect_error(asio::use_awaitable, ec));
        } else {
          co_await http::async_write(transport_.stream(), serializer, asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return !ec;
      }
      // An embedded file goes out from the executable's bytes (or the gzip form kept for them), never copied.
      http::response<http::empty_body> head_only(std::move(message.base()));
      const bool chunked = head_only.chunked();
      http::response_serializer<http::empty_body> serializer(head_only);
      co_await http::async_write_header(transport_.stream(), serializer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      auto bytes = asio::buffer(response.static_body->data(), response.static_body->size());
      if (!chunked) {
        co_await asio::async_write(transport_.stream(), bytes, asio::redirect_error(asio::use_awaitable, ec));
      } else if (bytes.size() > 0) {
        co_await asio::async_write(transport_.stream(), http::make_chunk(bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (!ec && chunked)
        co_await asio::async_write(transport_.stream(), http::make_chunk_last(),
                                   asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    }

    http::response<http::empty_body> head_only(std::move(message.base()));
    bool sized = head_only.find(http::field::content_length) != head_only.end();
    bool chunked = !sized && request.version() >= 11;
    if (!sized && !chunked) head_only.keep_alive(false);  // HTTP/1.0: the end of the body is the end of the stream
    if (chunked) head_only.chunked(true);                 // (setting it either way drops a Content-Length)
    transport_.expires_after(limits_.write_timeout);
    http::response_serializer<http::empty_body> serializer(head_only);
    co_await http::async_write_header(transport_.stream(), serializer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    if (head) co_return true;
    std::optional<std::uint64_t> declared;
    if (sized) {
      std::uint64_t n = 0;
      auto text = to_std(head_only[http::field::content_length]);
      auto [end, parse_ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (parse_ec == std::errc() && end == text.data() + text.size()) declared = n;
    }
    std::uint64_t sent = 0;
    while (true) {
      auto next = co_await next_piece(response.stream);
      if (!next) co_return false;  // the client went away while the body waited for data
      auto& piece = *next;
      if (!piece) {
        QB_DEBUG(server_target, "response body failed", {"error", piece.error().message()});
        co_return false;
      }
      if (piece->empty()) {
        // A body shorter than its Content-Length leaves the client waiting for bytes: end the connection.
        if (declared && sent != *declared) co_return false;
        transport_.expires_after(limits_.write_timeout);
        if (chunked)
          co_await asio::async_write(transport_.stream(), http::make_chunk_last(),
                                     asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && (sized || chunked);
      }
      sent += piece->size();
      if (chunked) {
        transport_.expires_after(limits_.write_timeout);
        co_await asio::async_write(transport_.stream(), http::make_chunk(asio::buffer(*piece)),
                                   asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await write_with_progress(asio::buffer(*piece), ec);
      }
      if (ec) co_return false;
    }
  }

  // The body's next piece, watching meanwhile for the client to go away (a body may wait long for its data,
  // and a client that left must not keep it). None: the client went away and the body was cancelled.
  asio::awaitable<std::optional<Result<std::string>>> next_piece(std::shared_ptr<BodyStream> body) {
    auto run = start_beside([body] { return body->next(); });
    bool gone = false;
    while (!run->done && !gone && !closed_) {
      if (client_ended_) {
        // A client that ended its stream may still read, or may have closed without a reset: only a write tells,
        // so a body that then waits long for its data is given up rather than held for a client that left.
        co_await finished(*run, limits_.wait_after_client_end);
        gone = !run->done;
        break;
      }
      ClientSign sign = co_await watch_client();
      if (sign == ClientSign::quiet) continue;
      if (sign == ClientSign::gone) gone = true;
      if (sign == ClientSign::ended) {
        client_ended_ = true;
        continue;
      }
      break;  // cancelled, or the client sends more: the writes tell whether it is there
    }
    if (gone || closed_) body->cancel();
    co_await finished(*run);
    if (gone || closed_) co_return std::nullopt;
    if (run->error) std::rethrow_exception(run->error);
    co_return std::move(run->value);
  }

  // A task run beside the client watch, on this strand: its end wakes the watch, the body wait and `finished`.
  template <class T>
  struct Beside {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    std::optional<asio::steady_timer> waiter;
  };

  template <class Work, class T = typename std::invoke_result_t<Work>::value_type>
  std::shared_ptr<Beside<T>> start_beside(Work work) {
    auto run = std::make_shared<Beside<T>>();
    asio::co_spawn(
        executor(),
        [self = this->shared_from_this(), run, work = std::move(work)]() -> asio::awaitable<void> {
          try {
            run->value.emplace(co_await work());
          } catch (...) {
            run->error = std::current_exception();
          }
          run->done = true;
          if (self->watching_) self->transport_.wake();
          if (self->body_waiter_) self->body_waiter_->cancel();
          if (run->waiter) run->waiter->cancel();
        },
        asio::detached);
    return run;
  }

  // Waits until `run` is done, or at most `within`.
  template <class T>
  asio::awaitable<void> finished(Beside<T>& run,
                                 std::optional<std::chrono::steady_clock::duration> within = std::nullopt) {
    if (run.done) co_return;
    run.waiter.emplace(executor(), asio::steady_timer::time_point::max());
    if (within) run.waiter->expires_after(*within);
    boost::system::error_code ec;
    co_await run.waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Waits for a sign from the idle client; the transport's wake() (`watching_` says a wait is under way) ends it.
  asio::awaitable<ClientSign> watch_client() {
    watching_ = true;
    ClientSign sign = co_await transport_.watch_client();
    watching_ = false;
    co_return sign;
  }

  bool bytes_waiting() { return transport_.peek() == ClientSign::sending; }

  void set_waiting(bool waiting) {
    waiting_since_.store(waiting ? std::chrono::steady_clock::now().time_since_epoch().count() : 0,
                         std::memory_order_relaxed);
  }

  // Ends a connection whose client may still be sending bytes that were not read. Closing with unread bytes
  // makes the kernel reset the connection, which can destroy the reply before the client has read it: send
  // the end of our stream after the reply, then take in and drop what still comes, within a small bound of
  // bytes and time, before closing (RFC 9112 section 9.6).
  asio::awaitable<void> linger() {
    if constexpr (Transport::has_clock) {
      // Only the client's bytes are awaited: when descriptors run short the linger is cut, as a slow head is.
      set_waiting(true);
      transport_.shutdown_send();
      transport_.expires_after(limits_.linger_timeout);
      std::array<char, 4096> scratch;
      std::uint64_t left = limits_.linger_bytes;
      boost::system::error_code ec;
      while (left > 0 && !closed_ && !shed_) {
        std::size_t n = co_await transport_.stream().async_read_some(
            asio::buffer(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()))),
            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        left -= n;
      }
    }
  }

  // A long body to a slow reader: the deadline restarts whenever some bytes went out, so only a client that
  // stops reading for the whole stall limit is cut off.
  asio::awaitable<void> write_with_progress(asio::const_buffer data, boost::system::error_code& ec) {
    while (data.size() > 0) {
      transport_.expires_after(limits_.body_stall_timeout);
      std::size_t n =
          co_await transport_.stream().async_write_some(data, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      data += n;
    }
  }

  // A refusal of a request whose framing is not known: the connection ends after it.
  asio::awaitable<void> write_plain(http::status status, unsigned version) {
    http::response<http::empty_body> response{status, version};
    response.keep_alive(false);
    response.content_length(0);
    boost::system::error_code ec;
    transport_.expires_after(limits_.write_timeout);
    co_await http::async_write(transport_.stream(), response, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) linger_ = true;
  }

  Transport transport_;
  Handler handler_;
  ConnectionLimits limits_;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::optional<std::list<std::weak_ptr<TcpConnection>>::iterator> registered_;
  asio::ip::address peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Body body_ = Body::none;
  std::optional<asio::steady_timer> body_waiter_;    // wakes the dispatch when the body has been read
  std::optional<asio::steady_timer> body_deadline_;  // see arm_body_deadline()
  std::uint64_t body_deadline_armed_ = 0;
  bool body_too_slow_ = false;  // the body fell behind its own deadline
  RequestPtr current_;
  std::atomic<std::int64_t> waiting_since_ = 0;
  bool idle_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool shed_ = false;          // closed to free its descriptor
  bool client_ended_ = false;  // the client's stream has ended; it may still read
  bool linger_ = false;        // the client may still be sending: see linger()
  bool watching_ = false;
};

}  // namespace

std::size_t ConnectionRegistry::close_waiting(std::size_t most) {
  std::vector<std::pair<std::int64_t, std::shared_ptr<TcpConnection>>> waiting;
  {
    std::lock_guard lock(mutex_);
    for (auto& weak : connections_) {
      auto connection = weak.lock();
      if (!connection) continue;
      if (auto since = connection->waiting_since(); since != 0) waiting.emplace_back(since, std::move(connection));
    }
  }
  most = std::min(most, waiting.size());
  std::partial_sort(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(most), waiting.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < most; ++i) {
    auto connection = waiting[i].second;
    asio::dispatch(connection->executor(), [connection] { connection->close_if_waiting(); });
  }
  return most;
}

HttpServer::HttpServer(tcp::acceptor acceptor, Handler handler, ConnectionLimits limits)
    : acceptor_(std::move(acceptor)),
      handler_(std::move(handler)),
      limits_(limits),
      registry_(std::make_shared<ConnectionRegistry>()) {}

HttpServer::~HttpServer() = default;

tcp::endpoint HttpServer::local_endpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

bool HttpServer::connection_pending() {
  pollfd listening{acceptor_.native_handle(), POLLIN, 0};
  return ::poll(&listening, 1, 0) > 0;
}

asio::awaitable<void> HttpServer::run(std::stop_token shutdown) {
  auto executor = co_await asio::this_coro::executor;
  async::JoinSet connections;
  std::optional<std::chrono::steady_clock::time_point> last_descriptor_warning;
  {
    std::stop_callback on_shutdown(shutdown, [this, executor] {
      asio::post(executor, [this] {
        boost::system::error_code ec;
        acceptor_.close(ec);
      });
    });
    while (!shutdown.stop_requested()) {
      boost::system::error_code ec;
      tcp::socket socket(asio::make_strand(acceptor_.get_executor()));
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (shutdown.stop_requested() || !acceptor_.is_open()) break;
      if (ec) {
        auto pause_for = std::chrono::milliseconds(100);
        if ((ec == boost::system::errc::too_many_files_open ||
             ec == boost::system::errc::too_many_files_open_in_system) &&
            !connection_pending()) {
          // accept() fails so whenever the table is full, whether a client waits or not: with none waiting, the
          // connections closed now could be the one just accepted. Wait for a client instead.
          co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        if (ec == boost::system::errc::too_many_files_open ||
            ec == boost::system::errc::too_many_files_open_in_system) {
          // Clients that hold a connection without sending a whole request (idle, or trickling a head or a body),
          // and requests queued for a permit behind them, must not lock everyone else out: those that have waited
          // longest give their descriptors back, and the new connection is accepted as soon as they are closed.
          auto now = std::chrono::steady_clock::now();
          if (!last_descriptor_warning || now - *last_descriptor_warning >= descriptor_warning_interval) {
            last_descriptor_warning = now;
            QB_WARN(log::api, "out of file descriptors; closing connections that wait for a request",
                    {"error", ec.message()}, {"open_connections", connections.size()});
          }
          if (registry_->close_waiting(waiting_closed_per_shortage) > 0) pause_for = std::chrono::milliseconds(10);
        } else {
          // Out of memory or buffers: wait a moment instead of spinning, then go on accepting.
          QB_WARN(server_target, "accept failed", {"error", ec.message()});
        }
        co_await async::sleep_for(pause_for, {});
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<TcpConnection>(TcpTransport(std::move(socket)), handler_, limits_, registry_);
      connection->register_self();
      auto token = connections.stop_token();
      connections.spawn(
          connection->executor(), [connection, token] { return connection->run(token); }, server_target,
          "http connection");
    }
  }
  connections.abort();
  co_await connections.join();
}

asio::awaitable<void> HttpServer::close_all() {
  // Each on its own strand; done once every one has run, so that nothing is left to close after a forced stop.
  async::JoinSet closing;
  for (auto& connection : registry_->live()) {
    closing.spawn(
        connection->executor(),
        [connection]() -> asio::awaitable<void> {
          connection->close_now();
          co_return;
        },
        server_target, "closing a connection");
  }
  co_await closing.join();
}

asio::awaitable<void> serve_test_stream(beast::test::stream& stream, Handler handler, ConnectionLimits limits) {
  auto connection = std::make_shared<Connection<TestStreamTransport>>(TestStreamTransport(stream), std::move(handler),
                                                                      limits, nullptr);
  co_await connection->run(std::stop_token());
}

}  // namespace qb::api::detail
