#pragma once

// One peer's side of a metadata download as a state machine: bytes from the peer go in through feed(), bytes
// to send come out of take_output(). The connection is owned by whoever drives it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/info_hash.hpp"
#include "common/result.hpp"
#include "metadata/peer_wire.hpp"

namespace qb {

class MetadataExchange {
 public:
  enum class State { running, done, failed };

  // Messages read while waiting for the extension handshake, and for each requested piece; keep-alives
  // do not count.
  static constexpr int max_messages_before_extension_handshake = 64;
  static constexpr int max_messages_per_piece = 128;

  // The handshake is queued for sending at once.
  MetadataExchange(const InfoHash& info_hash, const peer_wire::PeerId& peer_id, std::uint64_t max_metadata_bytes);

  // Consumes bytes received from the peer, in order. Ignored once the exchange has ended.
  void feed(std::string_view bytes);
  // The peer closed its side.
  void end_of_stream();

  // Bytes to send now, in order; empty when nothing is due.
  std::string take_output();

  State state() const { return state_; }
  // The reason of a failed exchange.
  const Error& error() const;
  // The verified info dictionary of a finished exchange, moved out.
  std::string take_metadata();

  // What the peer announced; known once its extension handshake was read.
  std::optional<std::uint64_t> metadata_size() const { return size_; }

 private:
  enum class Phase { handshake, extension_handshake, pieces };

  // Handles one message body (id first); false when the exchange ended with it.
  bool on_message(std::string_view body);
  bool on_extension_handshake(std::string_view payload);
  bool on_piece_message(std::string_view body);
  void request_piece();
  void finish();
  bool fail(Error error);

  InfoHash info_hash_;
  std::uint64_t max_metadata_bytes_;
  State state_ = State::running;
  Phase phase_ = Phase::handshake;
  std::optional<Error> error_;

  std::string in_;  // received, not yet consumed
  std::string out_;

  int messages_ = 0;  // messages of the current wait
  std::uint8_t peer_ut_metadata_id_ = 0;
  std::optional<std::uint64_t> size_;
  std::int64_t piece_ = 0;
  std::string metadata_;
};

}  // namespace qb
