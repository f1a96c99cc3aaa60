/*
 * Serves the preview routes: inspecting a torrent, reporting its status, streaming one of its
 * files and making links that stream without naming the torrent. A request's source is normalized
 * to a magnet and resolved to a lease, and the lease is held while the torrent is in use. Both
 * streaming routes end in stream_file, which settles the headers first, then takes a stream slot,
 * opens the engine stream under the session lock and hands stream, lease and slot to the response
 * body. From there the body's lifetime decides when they are given back, not the handler's.
 */
#include "preview/handlers.hpp"

#include <algorithm>
#include <chrono>

#include "common/async/run_blocking.hpp"
#include "common/async/timeout.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "preview/error_reply.hpp"
#include "preview/range.hpp"
#include "preview/status.hpp"

namespace qb::preview {

namespace asio = boost::asio;
namespace http = api::http;
using api::Response;

namespace {

// Counted per torrent entry, over concurrent bodies: with 32 running, the next GET is answered
// with 429.
constexpr std::uint64_t max_streams_per_torrent = 32;
constexpr std::size_t stream_chunk = 262144;
// Upper bound, 8 MiB, of the window asked of the engine; a shorter range asks for its own length
// instead.
constexpr std::uint64_t look_ahead = 8388608;

Response reply(const PreviewErrorReply& r) { return text_error_response(r); }
Response bad_request(std::string text) { return reply({400, std::move(text), std::nullopt}); }

// A browser fetch that another site started: with authentication off it would make the server download
// whatever that site chose.
bool cross_site(const api::HttpRequest& request) {
  // A request without this header passes, as do values such as "same-origin" and "none"; the
  // refusal needs an exact "cross-site".
  auto site = api::header_value(request, "sec-fetch-site");
  return site && *site == "cross-site";
}
Response cross_site_refusal() { return reply({403, "cross-site preview requests are refused", std::nullopt}); }

// Stops when the request is abandoned: its client went away.
std::stop_token abandon_token(const api::Request& request) {
  // Copies of a stop_source share one stop state, so the copy kept in the callback still reaches
  // the returned token after this local one is gone.
  std::stop_source source;
  request.abandon->on_abandon([source]() mutable { source.request_stop(); });
  return source.get_token();
}

// The reply to a PreviewError. A request whose client went away is answered to nobody, so its end is no failure.
Response error_reply(PreviewError error, const api::Request& request) {
  // Checked before the error is mapped, because preview_error_response logs upstream errors at
  // ERROR level and a departed client should leave a debug line instead.
  if (request.abandon->abandoned()) {
    QB_DEBUG(log::preview, "preview request abandoned", {"error", error.error.message()});
    return reply({503, "preview request abandoned", std::nullopt});
  }
  return reply(preview_error_response(std::move(error)));
}

// Resolves the torrent of a request; the resolve ends as soon as the client goes away.
asio::awaitable<PreviewResult<std::optional<PreviewLease>>> resolve_for(const PreviewState& state,
                                                                        const api::Request& request, std::string magnet,
                                                                        bool create) {
  co_return co_await resolve_preview_torrent(state.torrents, std::move(magnet), create, abandon_token(request));
}

// Steps shared by the routes that name a torrent: the query, the source and its normalization.
struct NamedSource {
  PreviewQuery query;
  std::string magnet;
};
// Callers must test for the Response alternative first and return it as it is. An unreadable query
// or a missing source gives 400, while a source that fails to normalize takes the logged 502 path.
std::variant<NamedSource, Response> named_source(const api::RequestPtr& request) {
  auto query = read_preview_query(request->query);
  if (!query) return bad_request(query.error().message());
  auto source = select_source(*query);
  if (!source) return bad_request("provide source, magnet, or id");
  auto magnet = normalize_source(*source);
  if (!magnet) return reply(upstream_error_response(magnet.error()));
  return NamedSource{std::move(*query), std::move(*magnet)};
}

// The file's path as text and its length, or the upstream reply.
std::variant<FileRecord, Response> file_of(const EngineTorrent& torrent, std::uint64_t index) {
  auto metadata = torrent.metadata();
  if (!metadata) return reply(upstream_error_response(Error("torrent is not resolved")));
  // Valid indexes run from 0 to size - 1: with 3 files, 2 passes and 3 is refused. The record is
  // returned as a copy, so it does not depend on the metadata staying alive.
  if (index >= metadata->files.size())
    return reply(upstream_error_response(Error("file index " + std::to_string(index) + " is out of range")));
  return metadata->files[index];
}

// Gives one stream slot back when dropped.
struct StreamSlot {
  explicit StreamSlot(std::shared_ptr<PreviewTorrent> e) : entry(std::move(e)) {}
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  ~StreamSlot() { entry->active_streams.fetch_sub(1); }
  std::shared_ptr<PreviewTorrent> entry;
};

// Reserves a slot without a lock. The count is raised before the StreamSlot exists, and the slot's
// destructor lowers it again, so each successful exchange must be paired with exactly one
// StreamSlot.
std::optional<std::unique_ptr<StreamSlot>> take_stream_slot(const std::shared_ptr<PreviewTorrent>& entry) {
  std::uint64_t current = entry->active_streams.load();
  // A failed exchange reloads `current`, so the limit is tested again on each round. If two
  // requests both see 31, one moves the count to 32 and the other then reads 32 and gets nothing.
  do {
    if (current >= max_streams_per_torrent) return std::nullopt;
  } while (!entry->active_streams.compare_exchange_weak(current, current + 1));
  return std::make_unique<StreamSlot>(entry);
}

// The body of a stream: sends each completed read of the engine's file stream as one chunk (up to 256 KiB, at most
// the rest of a piece), and fails when no data comes for the stall limit. Holds the lease and the stream slot until
// it is dropped.
class StalledStream final : public api::BodyStream {
 public:
  StalledStream(std::unique_ptr<FileStream> stream, std::uint64_t remaining, Clock::duration stall_limit,
                PreviewLease lease, std::unique_ptr<StreamSlot> slot)
      : stream_(std::move(stream)),
        remaining_(remaining),
        stall_limit_(stall_limit),
        lease_(std::move(lease)),
        slot_(std::move(slot)) {}

  ~StalledStream() override {
    // The body drops its hold on the engine stream before it gives up the lease, so the torrent is
    // still leased while the stream closes. The slot goes last, when the members are destroyed.
    stream_.reset();
    lease_.release();
  }

  void cancel() override {
    if (stream_) stream_->cancel();
  }

  asio::awaitable<Result<std::string>> next() override {
    // An empty string tells the sender that the body is over. Resetting the stream at every end or
    // failure makes later calls land here too, so next() can be called again without touching a
    // finished stream.
    if (!stream_ || remaining_ == 0) {
      stream_.reset();
      co_return std::string();
    }
    // One buffer for the stream's life: reads land in it without being zeroed first.
    if (!buffer_) {
      // The size is fixed by the first call: a range of 1000 bytes gets a 1000-byte buffer, a
      // longer one at most 262144.
      capacity_ = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, stream_chunk));
      buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    // Never asks past the range. With 600000 bytes left and full reads, the requests are 262144,
    // 262144 and then 75712 bytes.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, capacity_));
    // This copy and the one in `cancel` keep the stream alive for the pending read, even if the
    // member is reset meanwhile.
    std::shared_ptr<FileStream> reader = stream_;
    auto cancel = [reader] { reader->cancel(); };
    // The deadline is set anew for each read, so it limits the wait for the next data and not the
    // length of the whole stream; a slow but steady download goes on.
    auto read = co_await async::with_timeout(reader->read(std::span<char>(buffer_.get(), wanted)),
                                             async::deadline_after(stall_limit_), cancel);
    // Two layers are checked in turn: the outer one is empty when the deadline passed, the inner
    // one carries the engine's own read error.
    if (!read) {
      stream_.reset();
      co_return Error("preview stream stalled");
    }
    if (!*read) {
      stream_.reset();
      co_return std::move(*read).error();
    }
    if (**read == 0) {
      // The engine ended before the range did: the body ends short and the connection closes.
      stream_.reset();
      co_return std::string();
    }
    remaining_ -= **read;
    // The bytes are copied out because the next read reuses the buffer.
    co_return std::string(buffer_.get(), **read);
  }

 private:
  // Null once the body has ended or failed.
  std::shared_ptr<FileStream> stream_;
  // Bytes of the requested range not yet handed out; it falls by what each read returned, not by
  // what was asked.
  std::uint64_t remaining_;
  Clock::duration stall_limit_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  PreviewLease lease_;
  std::unique_ptr<StreamSlot> slot_;
};

// Opens the stream and starts a paused torrent. The engine's calls block, so they run on the blocking pool,
// where a hung engine holds a pool thread rather than the request's whole step.
asio::awaitable<Result<std::unique_ptr<FileStream>>> select_file(asio::any_io_executor blocking,
                                                                 std::shared_ptr<EngineTorrent> torrent,
                                                                 std::uint64_t index, std::uint64_t first,
                                                                 std::uint64_t end, std::uint64_t window) {
  // The job captures its arguments by value and shares ownership of the torrent, so it can still
  // finish on the pool after the waiting request has timed out.
  auto job = [torrent = std::move(torrent), index, first, end, window]() -> Result<std::unique_ptr<FileStream>> {
    auto opened = torrent->open_stream(index, first, end, window);
    if (!opened) return opened;
    // The state is read after opening, and a torrent in another state is left as it is. If the
    // start fails, the opened stream is destroyed on return and the caller sees just the error.
    if (torrent->stats().state == EngineState::paused) {
      auto started = torrent->start();
      if (!started) return std::move(started).error();
    }
    return opened;
  };
  co_return co_await async::run_blocking(blocking, std::move(job));
}

// A body of no bytes whose head keeps the Content-Length: the answer to HEAD.
class HeadOnly final : public api::BodyStream {
 public:
  // The empty string ends the body at once; the Content-Length set by stream_file stays that of
  // the range a GET would send.
  asio::awaitable<Result<std::string>> next() override { co_return std::string(); }
};

}  // namespace

void no_store_headers(Response& response) {
  response.message.set(http::field::cache_control, "no-store");
  response.message.set("referrer-policy", "no-referrer");
}

Result<Json> list_torrent_files(const EngineTorrent& torrent) {
  auto metadata = torrent.metadata();
  if (!metadata) return Error("torrent is not resolved");
  Json files = Json::array();
  for (std::size_t i = 0; i < metadata->files.size(); ++i) {
    const FileRecord& f = metadata->files[i];
    Json file = Json::object();
    // The id is the position in the metadata's file list, the same number that the `file` query
    // value uses as an index, so the order must not be changed here.
    file["id"] = static_cast<std::uint64_t>(i);
    // Paths come from the torrent and may hold arbitrary bytes, while JSON text must be valid
    // UTF-8. The type below is guessed from the unconverted path.
    file["path"] = to_valid_utf8(f.path);
    file["size"] = f.size;
    auto type = guess_media_type(f.path);
    file["content_type"] = type ? Json(*type) : Json(nullptr);
    files.push_back(std::move(file));
  }
  Json out = Json::object();
  out["name"] = metadata->name ? Json(*metadata->name) : Json(nullptr);
  out["info_hash"] = torrent.info_hash().to_hex();
  out["files"] = std::move(files);
  return out;
}

// `client` is a reference used across suspension points, so the caller must keep the request alive
// until this coroutine ends; both callers hold the RequestPtr in their own frame while they await
// it.
asio::awaitable<Response> stream_file(std::shared_ptr<PreviewState> state, PreviewQuery query,
                                      const api::Request& client) {
  const api::HttpRequest& request = client.message;
  auto source = select_source(query);
  if (!source) co_return bad_request("provide source, magnet, or id");
  auto magnet = normalize_source(*source);
  if (!magnet) co_return reply(upstream_error_response(magnet.error()));
  auto resolved = co_await resolve_for(*state, client, *magnet, true);
  if (!resolved) co_return error_reply(std::move(resolved.error()), client);
  // The optional is read without a test, which relies on resolution with `create` set yielding a
  // lease whenever it succeeds. The status route passes false and therefore tests it.
  PreviewLease lease = std::move(**resolved);

  // Without a file number the first file is streamed.
  const std::uint64_t index = query.file.value_or(0);
  auto file = file_of(lease.torrent(), index);
  if (auto* r = std::get_if<Response>(&file)) co_return std::move(*r);
  const FileRecord& record = std::get<FileRecord>(file);
  const std::string path = to_valid_utf8(record.path);

  auto range = parse_range(api::header_value(request, "range"), record.size);
  if (auto* r = std::get_if<PreviewErrorReply>(&range)) co_return reply(*r);
  const ByteRange bytes = std::get<ByteRange>(range);
  // Both ends of the range are inclusive: 100 to 199 is 100 bytes, and Content-Range shows the
  // same two numbers.
  const std::uint64_t length = bytes.end - bytes.start + 1;
  ContentHeaders content = content_headers(path);

  Response response;
  auto& head = response.message;
  head.result(bytes.partial ? http::status::partial_content : http::status::ok);
  head.set(http::field::accept_ranges, "bytes");
  head.set(http::field::content_length, std::to_string(length));
  head.set(http::field::content_type, content.content_type);
  if (content.disposition) head.set(http::field::content_disposition, *content.disposition);
  // The file's content is foreign to this site; opened as a document, it gets an opaque origin and
  // runs no scripts.
  head.set("content-security-policy", "sandbox");
  if (bytes.partial)
    head.set(http::field::content_range, "bytes " + std::to_string(bytes.start) + "-" + std::to_string(bytes.end) +
                                             "/" + std::to_string(record.size));
  // HEAD is answered once the headers are complete and before the budget, slot and engine steps,
  // so it opens no stream and does not count against the torrent's limit.
  if (request.method() == http::verb::head) {
    response.stream = std::make_shared<HeadOnly>();
    co_return response;
  }

  if (co_await disk_budget_exceeded(state->torrents)) co_return reply(capacity_reply());
  // From here the slot is held by a local, so each early return below gives it back.
  auto slot = take_stream_slot(lease.entry());
  if (!slot) co_return reply(capacity_reply());

  std::unique_ptr<FileStream> stream;
  {
    // The lock covers opening the file and starting the torrent, and ends with this block; a long
    // stream must not keep other requests for the same torrent waiting.
    auto guard = co_await lock_session(lease.entry(), state->torrents.limits.session_lock, abandon_token(client));
    if (!guard) co_return error_reply(std::move(guard.error()), client);
    // The engine takes an exclusive end, hence the + 1: bytes 100 to 199 are passed as 100 and
    // 200, with a window of 100.
    auto selected = co_await async::within(select_file(state->torrents.blocking, lease.shared_torrent(), index,
                                                       bytes.start, bytes.end + 1, std::min(length, look_ahead)),
                                           state->torrents.limits.file_selection, log::preview, "preview step");
    // An empty outer value means that the step ran out of time and gives a 503 with a retry hint;
    // an error inside it came from the engine and gives 502.
    if (!selected) co_return reply(preview_error_response(PreviewError::timeout("file selection")));
    if (!*selected) co_return reply(upstream_error_response(selected->error()));
    stream = std::move(**selected);
  }
  // Ownership moves into the body, which outlives this coroutine: the lease and slot last as long
  // as the sending does.
  response.stream = std::make_shared<StalledStream>(std::move(stream), length, state->torrents.limits.stream_stall,
                                                    std::move(lease), std::move(*slot));
  co_return response;
}

asio::awaitable<Response> preview_healthz(api::RequestPtr) { co_return api::text_response(http::status::ok, "ok\n"); }

asio::awaitable<Response> preview_logo(api::RequestPtr) {
  Response response = api::make_response(http::status::ok, "image/svg+xml", std::string(logo_svg));
  // The logo is a constant of the program, so browsers and shared caches may keep it for a day
  // (86400 seconds).
  response.message.set(http::field::cache_control, "public, max-age=86400");
  co_return response;
}

asio::awaitable<Response> inspect_torrent(std::shared_ptr<PreviewState> state, api::RequestPtr request) {
  if (cross_site(request->message)) co_return cross_site_refusal();
  auto named = named_source(request);
  if (auto* r = std::get_if<Response>(&named)) co_return std::move(*r);
  auto& source = std::get<NamedSource>(named);
  auto resolved = co_await resolve_for(*state, *request, source.magnet, true);
  if (!resolved) co_return error_reply(std::move(resolved.error()), *request);
  PreviewLease lease = std::move(**resolved);
  auto listing = list_torrent_files(lease.torrent());
  if (!listing) co_return reply(upstream_error_response(listing.error()));
  Response response = api::json_response(http::status::ok, json_text(*listing, JsonStyle::compact));
  // The listing has already been copied into the response text, so the torrent is no longer
  // needed.
  lease.release();
  co_return response;
}

asio::awaitable<Response> preview_status(std::shared_ptr<PreviewState> state, api::RequestPtr request) {
  auto named = named_source(request);
  if (auto* r = std::get_if<Response>(&named)) co_return std::move(*r);
  auto& source = std::get<NamedSource>(named);
  // Passes false for `create`: a torrent that yields no lease is answered with 404 below rather
  // than being started by a status poll.
  auto resolved = co_await resolve_for(*state, *request, source.magnet, false);
  if (!resolved) co_return error_reply(std::move(resolved.error()), *request);
  if (!*resolved) co_return reply({404, "torrent is not active", std::nullopt});
  PreviewLease lease = std::move(**resolved);
  auto metadata = lease.torrent().metadata();
  if (!metadata) co_return reply(upstream_error_response(Error("torrent is not resolved")));
  // The engine's figures wait for its network thread: read them on the blocking pool.
  auto read_stats = [torrent = lease.shared_torrent()] { return torrent->stats(); };
  EngineStats stats = co_await async::run_blocking(state->torrents.blocking, std::move(read_stats));
  auto body = preview_status_json(*metadata, stats, source.query.file);
  if (!body) co_return reply(upstream_error_response(body.error()));
  lease.release();
  co_return api::json_response(http::status::ok, std::move(*body));
}

asio::awaitable<Response> preview_stream(std::shared_ptr<PreviewState> state, api::RequestPtr request) {
  if (cross_site(request->message)) co_return cross_site_refusal();
  auto query = read_preview_query(request->query);
  if (!query) co_return bad_request(query.error().message());
  co_return co_await stream_file(std::move(state), std::move(*query), *request);
}

asio::awaitable<Response> create_external_stream(std::shared_ptr<PreviewState> state, api::RequestPtr request) {
  if (cross_site(request->message)) co_return cross_site_refusal();
  auto named = named_source(request);
  if (auto* r = std::get_if<Response>(&named)) co_return std::move(*r);
  auto& source = std::get<NamedSource>(named);
  // Unlike the direct stream route, which falls back to file 0, a link must name its file. Range
  // and emptiness are checked before the link is made, so a bad choice is told to the caller as
  // 400 now and not to the player later.
  if (!source.query.file) co_return bad_request("provide file");
  const std::uint64_t index = *source.query.file;
  auto resolved = co_await resolve_for(*state, *request, source.magnet, true);
  if (!resolved) co_return error_reply(std::move(resolved.error()), *request);
  PreviewLease lease = std::move(**resolved);
  auto metadata = lease.torrent().metadata();
  if (!metadata) co_return reply(upstream_error_response(Error("torrent is not resolved")));
  if (index >= metadata->files.size()) co_return bad_request("file index is out of range");
  if (metadata->files[index].size == 0) co_return bad_request("cannot stream an empty file");
  std::string title = to_valid_utf8(metadata->files[index].path);

  auto wall = state->wall_now().time_since_epoch();
  if (wall.count() < 0) co_return reply(upstream_error_response(Error("system clock is before the Unix epoch")));
  // The wall clock serves just the time reported to the client, cut to whole seconds: 1000.7 s
  // plus a 60 s lifetime is reported as 1060. The link itself is created and looked up against
  // torrents.now().
  auto expires_at = std::chrono::duration_cast<std::chrono::seconds>(wall + state->link_ttl).count();
  auto created = state->links->create(source.magnet, index, state->link_ttl, state->torrents.now());
  if (!created) co_return reply({429, "too many active stream links; retry after existing links expire", std::nullopt});
  // The link stores the magnet and file index, not the lease, so opening it later resolves the
  // torrent again.
  lease.release();
  Json body = Json::object();
  body["path"] = "external-stream/" + created->token;
  body["title"] = std::move(title);
  body["expires_at"] = static_cast<std::uint64_t>(expires_at);
  Response response = api::json_response(http::status::ok, json_text(body, JsonStyle::compact));
  no_store_headers(response);
  co_return response;
}

asio::awaitable<Response> external_stream(std::shared_ptr<PreviewState> state, api::RequestPtr request) {
  // A route without a parameter gives an empty token, which goes through the same lookup as any
  // other.
  std::string_view token = request->params.empty() ? std::string_view() : std::string_view(request->params[0]);
  auto link = state->links->lookup(token, state->torrents.now());
  Response response;
  if (!link) {
    response = reply({403, "stream link is invalid or expired", std::nullopt});
  } else {
    PreviewQuery query;
    // The stored magnet passes through select_source and normalize_source once more, so
    // normalization must accept its own output.
    query.source = link->source;
    query.file = link->file;
    response = co_await stream_file(std::move(state), std::move(query), *request);
  }
  // Applied to refusals and streams alike, because the token is part of the URL: the answer should
  // not be cached, nor the address passed on as a referrer.
  no_store_headers(response);
  co_return response;
}

}  // namespace qb::preview
