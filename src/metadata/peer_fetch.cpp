/*
 * Makes one attempt to get an info dictionary from one peer over TCP. run_exchange carries bytes
 * between the socket and a MetadataExchange, which holds all protocol decisions;
 * fetch_metadata_from_peer puts a deadline and a stop token around it and turns the verified bytes
 * into a record. Closing the socket is what interrupts a pending connect, read or write.
 */
#include "metadata/peer_fetch.hpp"

#include <array>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/asio_address.hpp"
#include "common/async/timeout.hpp"
#include "common/secure_random.hpp"
#include "metadata/info_dict.hpp"
#include "metadata/metadata_exchange.hpp"

namespace qb {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Operating system codes become Error::os; the others, such as those Asio defines itself, keep
// only their text.
Error stream_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::os(ec.value());
  return Error(ec.message());
}

// The exchange over a connected socket; answers the verified info dictionary.
asio::awaitable<Result<std::string>> run_exchange(tcp::socket& socket, const NetAddress& peer,
                                                  const InfoHash& info_hash, std::uint64_t max_metadata_bytes) {
  boost::system::error_code ec;
  co_await socket.async_connect(to_tcp(peer), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return stream_error(ec).context("peer connection failed");
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return stream_error(ec);

  MetadataExchange exchange(info_hash, secure_random_array<20>(), max_metadata_bytes);
  std::array<char, 16384> buffer;
  while (true) {
    // Output goes first because the peer answers only what it was sent: the first pass writes the
    // handshake queued by the constructor. The string lives until the write has completed, as
    // async_write does not copy the buffer.
    if (std::string out = exchange.take_output(); !out.empty()) {
      co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return stream_error(ec);
    }
    if (exchange.state() != MetadataExchange::State::running) break;
    std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      // Ends the exchange with its own error, which the state check stops on in the next pass.
      exchange.end_of_stream();
    } else if (ec) {
      co_return stream_error(ec);
    } else {
      exchange.feed(std::string_view(buffer.data(), n));
    }
  }
  // The loop is left only in an end state, so anything but failed is done, as take_metadata
  // requires.
  if (exchange.state() == MetadataExchange::State::failed) co_return exchange.error();
  co_return exchange.take_metadata();
}

}  // namespace

std::chrono::steady_clock::duration config_seconds(std::uint64_t seconds) {
  using Duration = std::chrono::steady_clock::duration;
  // Compared in seconds before converting, since the conversion multiplies and could overflow.
  // With a nanosecond clock the bound is 9223372036 seconds, and that value or more gives the
  // maximum.
  constexpr auto max_seconds = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count();
  if (seconds >= static_cast<std::uint64_t>(max_seconds)) return Duration::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

asio::awaitable<Result<FetchedMetadata>> fetch_metadata_from_peer(NetAddress peer, InfoHash info_hash,
                                                                  MetadataConfig config,
                                                                  std::shared_ptr<CrawlerStats> stats,
                                                                  std::stop_token stop) {
  CrawlerStats::add(stats->metadata_peer_attempts);
  auto executor = co_await asio::this_coro::executor;
  // run_exchange borrows the socket, peer and info_hash by reference, so this coroutine's frame
  // must outlast it.
  tcp::socket socket(executor);
  // Used both by the deadline and after the exchange; the error code is ignored because closing an
  // already closed socket changes nothing.
  auto close = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  // Named first: g++ 12 destroys some temporaries of a full-expression that holds a co_await twice.
  auto exchange = run_exchange(socket, peer, info_hash, config.max_metadata_bytes);
  auto timed = async::with_timeout(std::move(exchange),
                                   async::deadline_after(config_seconds(config.peer_timeout_seconds)), close, stop);
  std::optional<Result<std::string>> exchanged = co_await std::move(timed);
  close();
  // No result means that the deadline passed or a stop came first, and the token tells which.
  if (!exchanged) {
    if (stop.stop_requested()) co_return Error("peer attempt cancelled");
    co_return Error("peer metadata request timed out");
  }
  if (!*exchanged) co_return std::move(*exchanged).error();
  std::string info_bytes = std::move(**exchanged);
  Result<IngestRecord> record = record_from_info_dict(info_hash, info_bytes, config.max_files);
  // Passed on unchanged, so is_refused_metadata still recognises a refusal by its kind.
  if (!record) co_return std::move(record).error();
  // The bytes are moved only now, after the record has been read from them. The serving peer
  // starts the list, and fetch_from_peers adds the others.
  co_return FetchedMetadata{std::move(*record), std::move(info_bytes), {peer}};
}

}  // namespace qb
