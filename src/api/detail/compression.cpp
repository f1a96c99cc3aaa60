/*
 * Decides whether a response goes out gzip-compressed and rewrites it if so. compress_response
 * first lets through what is already encoded, partial, small or of an unlisted type, then marks
 * the reply as varying by Accept-Encoding, and only after that asks accepts_gzip. The body then
 * takes one of three ways: a stream is wrapped in GzipStream and compressed piece by piece, a
 * static body is compressed once and kept for the life of the process by gzip_once, and an
 * ordinary body is compressed whole by gzip.
 */
#include "api/detail/compression.hpp"

#include <zlib.h>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/ascii.hpp"
#include "common/assert.hpp"

namespace qb::api::detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "q=0", "q=0.5", "q=1.000": a quality in thousandths, or none when the text is not a valid q-value.
std::optional<int> parse_quality(std::string_view text) {
  // Three characters at least, so that one is left to read after "q=" is cut off.
  if (text.size() < 3 || ascii_lower(text[0]) != 'q' || text[1] != '=') return std::nullopt;
  text.remove_prefix(2);
  int value;
  if (text[0] == '0')
    value = 0;
  else if (text[0] == '1')
    value = 1000;
  else
    return std::nullopt;
  text.remove_prefix(1);
  if (text.empty()) return value;
  if (text[0] != '.') return std::nullopt;
  text.remove_prefix(1);
  if (text.size() > 3) return std::nullopt;
  // Each digit weighs a tenth of the one before it: "q=0.25" adds 200, then 50, and gives 250.
  int factor = 100;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value += factor * (c - '0');
    factor /= 10;
  }
  // Turns away "q=1.5", which adds up to 1500, while "q=1.000" stays at 1000.
  return value <= 1000 ? std::optional<int>(value) : std::nullopt;
}

// Compresses the pieces of another stream as they come, one sync-flushed block per piece.
class GzipStream final : public BodyStream {
 public:
  explicit GzipStream(std::shared_ptr<BodyStream> inner) : inner_(std::move(inner)) {
    zs_ = {};
    // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its
    // own.
    int rc = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    QB_ASSERT(rc == Z_OK);
  }
  ~GzipStream() override { deflateEnd(&zs_); }

  boost::asio::awaitable<Result<std::string>> next() override {
    while (!finished_) {
      auto piece = co_await inner_->next();
      if (!piece) co_return std::move(piece).error();
      // An empty piece is the inner stream's end and becomes the final flush; the bytes that
      // yields are returned as the last piece, and the next call returns the empty string. For
      // other pieces the sync flush lets the client decode all that was taken in so far, rather
      // than leaving it in zlib's buffers.
      std::string out = deflate_piece(*piece, piece->empty() ? Z_FINISH : Z_SYNC_FLUSH);
      if (piece->empty()) finished_ = true;
      // Empty output is not handed on, since the caller would take it for the end of the body.
      if (!out.empty()) co_return out;
    }
    co_return std::string();
  }

  void cancel() override { inner_->cancel(); }

 private:
  std::string deflate_piece(std::string_view in, int flush) {
    std::string out;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    char buffer[16384];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(buffer);
      zs_.avail_out = sizeof buffer;
      int rc = deflate(&zs_, flush);
      QB_ASSERT(rc != Z_STREAM_ERROR);
      out.append(buffer, sizeof buffer - zs_.avail_out);
      // A full buffer may mean that more output is pending, so a sync flush is over only when room
      // is left and the input is used up. A finish is over only at Z_STREAM_END.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_out != 0 && zs_.avail_in == 0)) break;
    }
    return out;
  }

  std::shared_ptr<BodyStream> inner_;
  z_stream zs_;
  bool finished_ = false;
};

}  // namespace

bool compress_when(http::status status, const http::fields& headers) {
  if (status != http::status::ok) return false;
  auto it = headers.find(http::field::content_type);
  if (it == headers.end()) return false;
  std::string_view type = to_std(it->value());
  // Five is the length of "text/", the shortest prefix below.
  if (type.size() < 5 || !is_field_value_text(type)) return false;
  for (std::string_view prefix :
       {"text/", "application/json", "application/javascript", "application/wasm", "image/svg+xml"}) {
    if (type.starts_with(prefix)) return true;
  }
  return false;
}

bool accepts_gzip(const HttpRequest& request) {
  bool gzip_chosen = false;  // identity when nothing usable is listed
  // Kept outside the lambda, so that several Accept-Encoding lines are weighed as one list.
  int best = -1;
  for_each_value(request, http::field::accept_encoding, [&](std::string_view value) {
    if (!is_field_value_text(value)) return;
    while (true) {
      auto comma = value.find(',');
      std::string_view entry = value.substr(0, comma);
      auto semicolon = entry.find(';');
      std::string_view coding = trim(entry.substr(0, semicolon));
      std::optional<int> quality = 1000;
      if (semicolon != std::string_view::npos) quality = parse_quality(trim(entry.substr(semicolon + 1)));
      bool gzip_coding = equals_ignoring_ascii_case(coding, "gzip") || equals_ignoring_ascii_case(coding, "x-gzip");
      // Entries with quality 0 or an invalid one are passed over. "gzip;q=0.5, identity;q=0.2"
      // chooses gzip (500 against 200); on a tie the later entry wins.
      if ((gzip_coding || equals_ignoring_ascii_case(coding, "identity")) && quality && *quality > 0 &&
          *quality >= best) {
        best = *quality;
        gzip_chosen = gzip_coding;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  });
  return gzip_chosen;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  int rc = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  QB_ASSERT(rc == Z_OK);
  // deflateBound gives the worst-case size, so one Z_FINISH call must reach the end of the stream;
  // total_out then trims the string to what was written.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&zs, Z_FINISH);
  QB_ASSERT(rc == Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const std::string& gzip_once(std::string_view static_bytes) {
  struct Compressed {
    std::once_flag made;
    std::string bytes;
  };
  // Keyed by where the bytes live: only embedded files come here, so the map stays as small as their table.
  static std::mutex mutex;
  static std::map<std::pair<const char*, std::size_t>, std::unique_ptr<Compressed>> made;
  Compressed* entry;
  {
    // The lock covers only the lookup. Entries are never erased, so `entry` stays valid after it
    // is released.
    std::lock_guard lock(mutex);
    auto& slot = made[{static_bytes.data(), static_bytes.size()}];
    if (!slot) slot = std::make_unique<Compressed>();
    entry = slot.get();
  }
  // Compressing outside the map's lock makes only callers for the same bytes wait for the first
  // one; other files are not held up.
  std::call_once(entry->made, [&] { entry->bytes = gzip(static_bytes); });
  return entry->bytes;
}

Response compress_response(const HttpRequest& request, Response response) {
  auto& head = response.message;
  if (head.find(http::field::content_encoding) != head.end() || head.find(http::field::content_range) != head.end())
    return response;
  // Stays empty when a stream declares no readable length; the 256-byte minimum is then not
  // applied.
  std::optional<std::uint64_t> size;
  if (!response.stream) {
    size = response.body().size();
  } else if (auto it = head.find(http::field::content_length); it != head.end()) {
    std::uint64_t n = 0;
    std::string_view text = to_std(it->value());
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) size = n;
  }
  if (size && *size < 256) return response;
  if (!compress_when(head.result(), head)) return response;

  bool vary_named = false;
  for_each_value(head, http::field::vary, [&](std::string_view value) {
    while (!vary_named) {
      auto comma = value.find(',');
      if (equals_ignoring_ascii_case(trim(value.substr(0, comma)), "accept-encoding")) vary_named = true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  });
  // Added even if this client gets the plain form, because a cache must not serve either form to a
  // client that asked for the other. insert keeps the Vary lines already there.
  if (!vary_named) head.insert(http::field::vary, "accept-encoding");

  if (!accepts_gzip(request)) return response;
  // Byte ranges and the length both refer to the uncompressed bytes, so neither may stay on the
  // compressed reply.
  head.erase(http::field::accept_ranges);
  head.erase(http::field::content_length);
  head.set(http::field::content_encoding, "gzip");
  if (response.stream) {
    response.stream = std::make_shared<GzipStream>(std::move(response.stream));
  } else {
    if (response.static_body)
      response.static_body = gzip_once(*response.static_body);
    else
      head.body() = gzip(head.body());
    head.chunked(true);  // the length is not announced, as for any body compressed on the way out
  }
  return response;
}

}  // namespace qb::api::detail
