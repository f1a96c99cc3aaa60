/*
 * Runs the downloading side of one peer conversation without touching a socket: feed appends
 * received bytes to in_, cuts complete messages off its front and moves through three phases,
 * handshake, extension handshake and pieces. What the peer has to be sent gathers in out_, so the
 * driver must send take_output's bytes before it waits for more input. Pieces land at their own
 * offsets in metadata_, and the SHA-1 over the whole decides between done and failed. Both end
 * states are final, and later input is ignored.
 */
#include "metadata/metadata_exchange.hpp"

#include <algorithm>

#include "common/bencode.hpp"
#include "common/sha1.hpp"

namespace qb {

namespace {

// A message is at most 65536 bytes, so its dictionary cannot hold more than that many elements of any use.
constexpr bencode::Limits message_limits{32, 16384, peer_wire::max_message_bytes};

// Big-endian, as lengths travel on the peer wire: the bytes 0, 0, 1, 2 give 258. The caller must
// have at least four bytes. Going through unsigned char keeps bytes of 0x80 and above from being
// sign-extended into the higher bits.
std::uint32_t read_be32(std::string_view b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[3])};
}

}  // namespace

MetadataExchange::MetadataExchange(const InfoHash& info_hash, const peer_wire::PeerId& peer_id,
                                   std::uint64_t max_metadata_bytes)
    : info_hash_(info_hash), max_metadata_bytes_(max_metadata_bytes) {
  out_ = peer_wire::handshake(info_hash, peer_id);
}

const Error& MetadataExchange::error() const {
  QB_ASSERT(state_ == State::failed && error_.has_value());
  return *error_;
}

// Meant to be called once: the string is moved out while the state stays done.
std::string MetadataExchange::take_metadata() {
  QB_ASSERT(state_ == State::done);
  return std::move(metadata_);
}

// The swap leaves out_ empty, so each queued byte is handed out once.
std::string MetadataExchange::take_output() {
  std::string out;
  out.swap(out_);
  return out;
}

// Returns false so a handler can end with "return fail(...)" and thereby stop feed. Clearing in_
// invalidates the views that feed and the handlers hold into it, so they must not be read
// afterwards.
bool MetadataExchange::fail(Error error) {
  state_ = State::failed;
  error_ = std::move(error);
  in_.clear();
  out_.clear();
  metadata_.clear();
  return false;
}

void MetadataExchange::feed(std::string_view bytes) {
  if (state_ != State::running) return;
  in_.append(bytes);
  std::size_t pos = 0;
  while (state_ == State::running) {
    // A view into in_ past the bytes already consumed. Nothing is erased inside the loop, so the
    // views passed to the handlers stay valid while they run.
    std::string_view rest = std::string_view(in_).substr(pos);
    if (phase_ == Phase::handshake) {
      if (rest.size() < peer_wire::handshake_size) break;
      if (auto checked = peer_wire::check_handshake_reply(rest.substr(0, peer_wire::handshake_size), info_hash_);
          !checked) {
        fail(std::move(checked).error());
        return;
      }
      pos += peer_wire::handshake_size;
      // Queued only after the peer's reply has passed, so a peer without the extension protocol is
      // never sent an extended message.
      out_ +=
          *peer_wire::extension_message(peer_wire::extension_handshake_id, peer_wire::extension_handshake_payload());
      phase_ = Phase::extension_handshake;
      continue;
    }
    if (rest.size() < 4) break;
    std::uint32_t length = read_be32(rest);
    if (length == 0) {  // keep-alive
      pos += 4;
      continue;
    }
    // Checked before the body is waited for, so a peer cannot make us buffer more than one message.
    if (length > peer_wire::max_message_bytes) {
      fail(Error("peer message exceeds safety limit"));
      return;
    }
    // The body is incomplete, so pos stays on the length prefix and the next feed reads it again:
    // with length 100 and 64 bytes buffered, 60 of them body, the loop waits for 40 more.
    if (rest.size() - 4 < length) break;
    pos += 4 + length;
    if (!on_message(rest.substr(4, length))) return;
  }
  // One erase for all messages consumed in this call; a partial message moves to the front for the
  // next one.
  if (state_ == State::running) in_.erase(0, pos);
}

void MetadataExchange::end_of_stream() {
  if (state_ != State::running) return;
  // A close between messages is an end of stream; inside the handshake or a message body it cuts a read short.
  bool inside = phase_ == Phase::handshake || (in_.size() >= 4 && read_be32(in_) != 0);
  // One to three bytes of a length prefix still count as being between messages.
  fail(Error(inside ? "early eof" : "unexpected end of stream"));
}

bool MetadataExchange::on_message(std::string_view body) {
  if (phase_ == Phase::extension_handshake) {
    ++messages_;
    if (body.size() >= 2 && static_cast<std::uint8_t>(body[0]) == peer_wire::extended_message_id &&
        static_cast<std::uint8_t>(body[1]) == peer_wire::extension_handshake_id)
      return on_extension_handshake(body.substr(2));
    // Tested after the match above, so the extension handshake may still be the 64th message; a
    // 64th message of another kind ends the exchange.
    if (messages_ >= max_messages_before_extension_handshake)
      return fail(Error("extension handshake was not received"));
    return true;
  }
  return on_piece_message(body);
}

bool MetadataExchange::on_extension_handshake(std::string_view payload) {
  auto decoded = bencode::decode_prefix(payload, message_limits);
  if (!decoded) return fail(std::move(decoded).error().context("invalid extension handshake"));
  const bencode::Value& top = decoded->value;
  const bencode::Value* m = top.find("m");
  if (m == nullptr) return fail(Error("missing extension map"));
  std::optional<std::int64_t> id = m->find_int("ut_metadata");
  // The id must fit the single byte of an extended message, and 0 is taken by the extension
  // handshake itself.
  if (!id || *id < 1 || *id > 255) return fail(Error("peer does not support ut_metadata"));
  std::optional<std::int64_t> size = top.find_int("metadata_size");
  if (!size || *size < 0) return fail(Error("peer omitted metadata size"));
  if (*size == 0 || static_cast<std::uint64_t>(*size) > max_metadata_bytes_)
    return fail(Error("peer metadata size is outside configured bounds"));

  peer_ut_metadata_id_ = static_cast<std::uint8_t>(*id);
  size_ = static_cast<std::uint64_t>(*size);
  // The size is only the peer's claim so far, so at most 64 KiB is set aside for it; the string
  // grows as pieces arrive. The count below rounds up: 40000 bytes make (40000 + 16383) / 16384 =
  // 3 pieces.
  metadata_.reserve(std::min<std::uint64_t>(*size_, 65536));
  // The size is at most max_metadata_bytes, so the count fits easily.
  piece_count_ =
      static_cast<std::int64_t>((*size_ + peer_wire::metadata_piece_bytes - 1) / peer_wire::metadata_piece_bytes);
  received_.assign(static_cast<std::size_t>(piece_count_), false);
  phase_ = Phase::pieces;
  messages_ = 0;
  request_pieces();
  return true;
}

// Tops the window up to max_requests_in_flight, in ascending piece order. It runs once after the
// extension handshake and again after each accepted piece, so next_request_ also marks which
// pieces have been asked for.
void MetadataExchange::request_pieces() {
  while (in_flight_ < max_requests_in_flight && next_request_ < piece_count_) {
    // Payloads of a few bytes always fit the length field.
    out_ += *peer_wire::extension_message(peer_ut_metadata_id_, peer_wire::metadata_request_payload(next_request_));
    ++next_request_;
    ++in_flight_;
  }
}

bool MetadataExchange::on_piece_message(std::string_view body) {
  ++messages_;
  // Unhelpful messages are tolerated up to a count that restarts with each accepted piece, so a
  // peer cannot hold the exchange open with chatter.
  auto dropped = [this] {
    if (messages_ >= max_messages_per_piece) return fail(Error("metadata piece was not received"));
    return true;
  };
  if (body.size() < 2 || static_cast<std::uint8_t>(body[0]) != peer_wire::extended_message_id ||
      static_cast<std::uint8_t>(body[1]) != peer_wire::our_ut_metadata_id)
    return dropped();
  // A piece message is a bencoded dictionary followed directly by the raw piece, so the decoder
  // stops at the end of the dictionary and leaves the data in rest.
  auto decoded = bencode::decode_prefix(body.substr(2), message_limits);
  if (!decoded) return fail(std::move(decoded).error().context("invalid metadata message"));
  const bencode::Value& dict = decoded->value;
  if (dict.as_dict() == nullptr || dict.as_dict()->empty()) return dropped();
  std::optional<std::int64_t> msg_type = dict.find_int("msg_type");
  if (!msg_type) return dropped();
  // Only a piece asked for and not yet received is awaited; anything about another piece is dropped.
  std::optional<std::int64_t> piece = dict.find_int("piece");
  if (!piece || *piece < 0 || *piece >= next_request_ || received_[static_cast<std::size_t>(*piece)]) return dropped();
  // Comes after the piece check, so a rejection naming a piece already received or never requested
  // does not end the download.
  if (*msg_type == 2) return fail(Error("peer rejected metadata request"));
  if (*msg_type != 1) return dropped();

  const std::uint64_t offset = static_cast<std::uint64_t>(*piece) * peer_wire::metadata_piece_bytes;
  // Every piece is full except perhaps the last: of 40000 bytes, piece 2 starts at 32768 and must
  // hold 7232.
  const std::uint64_t expected = std::min<std::uint64_t>(peer_wire::metadata_piece_bytes, *size_ - offset);
  if (decoded->rest.size() != expected) return fail(Error("peer returned an invalid metadata piece length"));
  // Pieces may arrive out of order. The string grows to the end of the furthest one, leaving zeros
  // in gaps that later pieces overwrite, and it is not shrunk when an earlier piece comes late.
  if (metadata_.size() < offset + expected) metadata_.resize(offset + expected);
  metadata_.replace(offset, expected, decoded->rest);
  received_[static_cast<std::size_t>(*piece)] = true;
  ++received_count_;
  --in_flight_;
  messages_ = 0;
  if (received_count_ == piece_count_) {
    finish();
    return state_ == State::running;  // never: finish ends the exchange
  }
  request_pieces();
  return true;
}

// The pieces carry no hash of their own, so a wrong one shows only here and the whole download is
// given up.
void MetadataExchange::finish() {
  if (sha1_digest(metadata_) != info_hash_.bytes) {
    fail(Error("metadata hash does not match info hash"));
    return;
  }
  state_ = State::done;
  in_.clear();
}

}  // namespace qb
