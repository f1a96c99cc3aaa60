#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace qb::preview::detail {

// An inclusive range of piece indexes.
struct PieceSpan {
  int first = 0;
  int last = 0;
  bool operator==(const PieceSpan&) const = default;
};

// How many streams want each piece of a torrent. The engine hears only of the changes that matter: a piece becomes
// wanted when its first stream claims it, and unwanted when its last stream lets go of it.
class PieceWants {
 public:
  // Claims every piece of `span`; answers the pieces no stream wanted before, in order.
  std::vector<int> want(PieceSpan span);
  // Lets go of every piece of `span`; answers the pieces no stream wants any more, in order. Pieces not claimed are
  // ignored.
  std::vector<int> unwant(PieceSpan span);
  // The number of streams that want `piece`.
  int count(int piece) const;
  bool empty() const { return counts_.empty(); }

 private:
  std::map<int, int> counts_;
};

// The pieces one stream holds: from the piece being read to the piece holding the last byte of its look-ahead
// window, never past the end of its range. As the read position moves on, the pieces behind it are let go and the
// pieces coming into the window are claimed.
class StreamWindow {
 public:
  // A range of the torrent's bytes ending at `end` (exclusive), keeping `window` bytes (at least one) ahead.
  StreamWindow(std::int64_t piece_length, std::int64_t end, std::int64_t window);

  struct Move {
    std::optional<PieceSpan> release;  // pieces to let go of
    std::optional<PieceSpan> claim;    // pieces to claim
  };
  // The change of the held pieces for a read at `position` (positions only grow).
  Move move_to(std::int64_t position);
  // The pieces held now, to be let go of when the stream ends.
  std::optional<PieceSpan> held() const;

 private:
  std::int64_t piece_length_;
  std::int64_t end_;
  std::int64_t window_;
  int first_ = -1;
  int last_ = -1;
};

}  // namespace qb::preview::detail
